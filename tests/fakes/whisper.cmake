# A generator of tiny whisper model files (random weights) for running the
# real whisper.cpp in tests without the 148 MB model.
add_library(velmora_whisper_fakes STATIC ${CMAKE_CURRENT_LIST_DIR}/whisper_tiny_model.cpp)
target_include_directories(velmora_whisper_fakes PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(velmora_whisper_fakes PRIVATE ${VELMORA_WARNINGS})
