# The frame's fakes: a window system without a display. (The end-to-end
# runs' stand-in local agent server is built in tests/e2e.)
add_library(velmora_frame_fakes INTERFACE)
target_include_directories(velmora_frame_fakes INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(velmora_frame_fakes INTERFACE velmora_platform)
