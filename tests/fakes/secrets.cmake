# A Secret Service that owns its bus name and never answers, for proving that
# the Secret Service store gives up within its bound.
pkg_check_modules(SECRETS_GIO REQUIRED IMPORTED_TARGET gio-2.0)
add_executable(secrets_silent_service secrets_silent_service.cpp)
target_compile_options(secrets_silent_service PRIVATE ${VELMORA_WARNINGS})
target_link_libraries(secrets_silent_service PRIVATE PkgConfig::SECRETS_GIO)
