# A scripted audio host for the dictation worker's tests.
add_library(velmora_audio_fakes STATIC ${CMAKE_CURRENT_LIST_DIR}/audio_fake_host.cpp)
target_include_directories(velmora_audio_fakes PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(velmora_audio_fakes PRIVATE ${VELMORA_WARNINGS})
target_link_libraries(velmora_audio_fakes PUBLIC velmora_platform)
