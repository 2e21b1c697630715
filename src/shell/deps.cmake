# The development fallback of the sidecar program resolves from here to the
# source tree's .venv (three levels up, to the repository root).
target_compile_definitions(velmora_shell PRIVATE
  VELMORA_SHELL_PACKAGE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/src")
# The common HTTP client fetches the update manifest and packages; OpenSSL
# checks their minisign signatures (Ed25519, BLAKE2b-512).
find_package(OpenSSL REQUIRED)
target_link_libraries(velmora_shell PRIVATE velmora_http_client OpenSSL::Crypto)
