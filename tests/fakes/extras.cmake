# A stand-in HTTP server on 127.0.0.1 for the sites the shell downloads from:
# the update endpoint and the voice model's download site.
add_library(velmora_fake_extras_http STATIC ${CMAKE_CURRENT_LIST_DIR}/extras_http_server.cpp)
target_include_directories(velmora_fake_extras_http PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(velmora_fake_extras_http PRIVATE ${VELMORA_WARNINGS})
target_link_libraries(velmora_fake_extras_http PUBLIC Threads::Threads)
