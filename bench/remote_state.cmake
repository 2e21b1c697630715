# Remote envelope and state-file costs, each against a baseline doing the
# same work in the same run: kept-key Ed25519 plus AES-256-GCM for sealing and
# opening; a raw write+fsync and a bare parse of the same bytes for remote.json.
find_package(benchmark REQUIRED)
find_package(OpenSSL 3 REQUIRED)
if(TARGET velmora_remote_fakes)
  add_executable(remote_state_bench ${CMAKE_CURRENT_LIST_DIR}/remote_state_bench.cpp)
  target_compile_options(remote_state_bench PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(remote_state_bench PRIVATE velmora_remote_state velmora_remote_fakes OpenSSL::Crypto
    benchmark::benchmark)
endif()
