# The task bridge's streaming throughput and idle cost, each against a
# reference measured in the same run. Needs the test doubles.
if(TARGET velmora_relay_fakes AND TARGET velmora_fake_agent_server)
  # The plain WebSocket peers of its references and floors (Beast) in a unit
  # of their own.
  add_executable(task_bridge_bench ${CMAKE_CURRENT_LIST_DIR}/task_bridge_bench.cpp
                                   ${CMAKE_CURRENT_LIST_DIR}/bare_websocket.cpp)
  target_compile_options(task_bridge_bench PRIVATE ${VELMORA_WARNINGS})
  target_include_directories(task_bridge_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/fakes)
  target_link_libraries(task_bridge_bench PRIVATE velmora_task_runner velmora_relay velmora_relay_fakes velmora_fake_agent_server
                                                  velmora_bench_floor_client)
endif()
