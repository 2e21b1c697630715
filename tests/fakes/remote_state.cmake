# Test doubles of the Remote state: an in-memory secret store, a state store
# whose saves can be made to fail, a recording application handle, and a
# phone's end of a route with its own OpenSSL code.
find_package(OpenSSL 3 REQUIRED)
add_library(velmora_remote_fakes STATIC ${CMAKE_CURRENT_LIST_DIR}/remote_phone.cpp)
target_include_directories(velmora_remote_fakes PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(velmora_remote_fakes PRIVATE ${VELMORA_WARNINGS})
target_link_libraries(velmora_remote_fakes PUBLIC velmora_remote_state PRIVATE OpenSSL::Crypto)
