# Resident memory of a task turn of large local tool proposals, with and
# without velmora's allocator policy, against the idle desktop process.
# Needs the stand-in for the local agent server and the app's policy.
if(TARGET velmora_allocator_policy AND TARGET velmora_fake_agent_server AND TARGET velmora_relay_fakes)
  add_executable(local_memory_bench ${CMAKE_CURRENT_LIST_DIR}/local_memory_bench.cpp)
  target_compile_options(local_memory_bench PRIVATE ${VELMORA_WARNINGS})
  target_include_directories(local_memory_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/fakes)
  target_link_libraries(local_memory_bench PRIVATE velmora_task_runner velmora_remote_state velmora_relay_fakes
                                                   velmora_fake_agent_server velmora_allocator_policy)
endif()
