# Fails when the velmora executable loads, at exec, a library that only a
# later feature needs (HTTP, the microphone, the tray, pairing codes): those
# are opened on first use. ldd lists the whole closure the loader maps.
#   cmake -DEXECUTABLE=<path> -P exec_libraries.cmake
execute_process(COMMAND ldd ${EXECUTABLE} OUTPUT_VARIABLE mapped RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ldd ${EXECUTABLE} failed")
endif()
set(late libcurl libpulse libsndfile libayatana-appindicator3 libdbusmenu libqrencode)
set(found "")
foreach(name IN LISTS late)
  if(mapped MATCHES "[\t ](${name}[^ ]*) =>")
    list(APPEND found ${CMAKE_MATCH_1})
  endif()
endforeach()
if(found)
  message(FATAL_ERROR "loaded at exec, needed only later: ${found}")
endif()
