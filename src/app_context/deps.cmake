# Run-time decoding of the embedded files (libbrotlidec stays private).
target_link_libraries(velmora_app_context PRIVATE PkgConfig::VELMORA_BROTLI)
