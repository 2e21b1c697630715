# Fakes for the shell's services: a recording sleep inhibitor and a stand-in
# for the local agent server that records how it was started.
add_library(velmora_services_fakes INTERFACE)
target_include_directories(velmora_services_fakes INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(velmora_services_fakes INTERFACE velmora_platform)

add_executable(services_sidecar_standin services_sidecar_standin.cpp)
target_compile_options(services_sidecar_standin PRIVATE ${VELMORA_WARNINGS})

pkg_check_modules(SERVICES_GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
add_library(velmora_services_fake_logind STATIC services_fake_logind.cpp)
target_include_directories(velmora_services_fake_logind PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(velmora_services_fake_logind PRIVATE ${VELMORA_WARNINGS})
target_link_libraries(velmora_services_fake_logind PRIVATE PkgConfig::SERVICES_GIO Threads::Threads)
