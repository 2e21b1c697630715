# Fails when the velmora executable loads, at exec, a library that only a
# later feature needs (HTTP, the microphone, the tray, pairing codes): those
# are opened on first use. ldd lists the whole closure the loader maps.
# Fails too when the executable exports a function of one of those libraries:
# its stand-ins (lazy_library.hpp) must stay out of the dynamic symbol table,
# or the library itself and any other library in the process bind to them.
#   cmake -DEXECUTABLE=<path> -DNM=<nm> -P exec_libraries.cmake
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

execute_process(COMMAND ${NM} -D --defined-only ${EXECUTABLE} OUTPUT_VARIABLE exported RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} -D ${EXECUTABLE} failed")
endif()
string(REGEX MATCHALL "[ \t](curl_|pa_|app_indicator_|QRcode_)[A-Za-z0-9_]*" names "${exported}")
if(names)
  list(TRANSFORM names STRIP)
  message(FATAL_ERROR "exported, stand-ins of a library opened later: ${names}")
endif()
