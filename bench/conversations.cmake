# The conversation paths' cost: listing and snapshots against bare GETs, and
# idle responders against their ideal polling. Needs the test doubles.
if(TARGET velmora_relay_fakes AND TARGET velmora_fake_agent_server)
  add_executable(conversations_bench ${CMAKE_CURRENT_LIST_DIR}/conversations_bench.cpp)
  target_compile_options(conversations_bench PRIVATE ${VELMORA_WARNINGS})
  target_include_directories(conversations_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/fakes)
  target_link_libraries(conversations_bench PRIVATE velmora_task_runner velmora_http_client velmora_relay_fakes
                                                    velmora_fake_agent_server)
endif()
