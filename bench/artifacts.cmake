# Encrypting the largest artifact (temporary file written, digest computed
# while writing) against OpenSSL's AES-256-GCM plus SHA-256 over the same
# bytes in memory, and the resident memory it needs beyond the plaintext.
find_package(benchmark REQUIRED)
find_package(OpenSSL 3 REQUIRED)
if(TARGET velmora_artifacts)
  add_executable(artifacts_bench ${CMAKE_CURRENT_LIST_DIR}/artifacts_bench.cpp)
  target_compile_options(artifacts_bench PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(artifacts_bench PRIVATE velmora_artifacts velmora_remote_state OpenSSL::Crypto
    benchmark::benchmark)
endif()
