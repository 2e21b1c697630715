# Relay codecs (against a bare parse or write of the same text) and the
# end-to-end loopback path (against a TLS WebSocket round trip to the same
# relay), each measured side by side in the same run.
find_package(benchmark REQUIRED)
add_executable(relay_codec_bench ${CMAKE_CURRENT_LIST_DIR}/relay_codec_bench.cpp)
target_compile_options(relay_codec_bench PRIVATE ${VELMORA_WARNINGS})
target_link_libraries(relay_codec_bench PRIVATE velmora_remote_protocol benchmark::benchmark)

# The loopback run needs the test doubles, which exist when tests are built.
if(TARGET velmora_relay_fakes)
  # The floor's TLS WebSocket client, compiled once for every bench using it.
  add_library(velmora_bench_floor_client STATIC ${CMAKE_CURRENT_LIST_DIR}/relay_floor_client.cpp)
  target_compile_options(velmora_bench_floor_client PRIVATE ${VELMORA_WARNINGS})
  target_include_directories(velmora_bench_floor_client PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(velmora_bench_floor_client PUBLIC velmora_relay)

  add_executable(relay_loopback_bench ${CMAKE_CURRENT_LIST_DIR}/relay_loopback_bench.cpp)
  target_compile_options(relay_loopback_bench PRIVATE ${VELMORA_WARNINGS})
  target_include_directories(relay_loopback_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/fakes)
  target_link_libraries(relay_loopback_bench PRIVATE velmora_bench_floor_client velmora_relay velmora_relay_fakes
                                                     benchmark::benchmark)
endif()
