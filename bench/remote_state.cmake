# Remote envelope and state-file costs, each against a reference measured in
# the same run (the primitives' own costs; a raw write+fsync; a bare parse).
find_package(benchmark REQUIRED)
if(TARGET velmora_remote_fakes)
  add_executable(remote_state_bench ${CMAKE_CURRENT_LIST_DIR}/remote_state_bench.cpp)
  target_compile_options(remote_state_bench PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(remote_state_bench PRIVATE velmora_remote_state velmora_remote_fakes benchmark::benchmark)
endif()
