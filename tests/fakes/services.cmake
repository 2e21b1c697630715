# Fakes for the shell's services: a recording sleep inhibitor and a stand-in
# for the local agent server that records how it was started.
add_library(velmora_services_fakes INTERFACE)
target_include_directories(velmora_services_fakes INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(velmora_services_fakes INTERFACE velmora_platform)

add_executable(services_sidecar_standin services_sidecar_standin.cpp)
target_compile_options(services_sidecar_standin PRIVATE ${VELMORA_WARNINGS})
