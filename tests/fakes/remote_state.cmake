# Test doubles of the Remote state: an in-memory secret store, a state store
# whose saves can be made to fail, and a recording application handle.
add_library(velmora_remote_fakes INTERFACE)
target_include_directories(velmora_remote_fakes INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(velmora_remote_fakes INTERFACE velmora_remote_state)
