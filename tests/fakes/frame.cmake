# The frame's fakes: a window system without a display, and a stand-in local
# agent server for the end-to-end run (answers /v1/health, records the page
# probe's report into the state directory).
add_library(velmora_frame_fakes INTERFACE)
target_include_directories(velmora_frame_fakes INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(velmora_frame_fakes INTERFACE velmora_platform)

add_executable(frame_sidecar_standin frame_sidecar_standin.cpp)
target_compile_options(frame_sidecar_standin PRIVATE ${VELMORA_WARNINGS})
