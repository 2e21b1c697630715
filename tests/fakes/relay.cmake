# Test doubles of the relay and the phone, with their own OpenSSL code.
find_package(OpenSSL 3 REQUIRED)
add_library(velmora_relay_fakes STATIC
  ${CMAKE_CURRENT_LIST_DIR}/relay_test_crypto.cpp
  ${CMAKE_CURRENT_LIST_DIR}/relay_fake_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/relay_fake_phone.cpp)
target_include_directories(velmora_relay_fakes PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(velmora_relay_fakes PRIVATE ${VELMORA_WARNINGS})
target_link_libraries(velmora_relay_fakes PUBLIC OpenSSL::Crypto OpenSSL::SSL velmora_remote_protocol velmora_remote_crypto velmora_common)
target_include_directories(velmora_relay_fakes PRIVATE ${PROJECT_SOURCE_DIR}/src/relay/include)
