# Dictation's transcription path, each figure next to a reference measured
# side by side in the same run: the resampler against a plain strided copy,
# and a transcription over the tests' tiny model against whisper.cpp called
# bare with the same parameters.
find_package(benchmark REQUIRED)
if(TARGET velmora_whisper_fakes)
  add_executable(dictation_transcribe_bench ${CMAKE_CURRENT_LIST_DIR}/dictation_transcribe_bench.cpp)
  target_compile_options(dictation_transcribe_bench PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(dictation_transcribe_bench PRIVATE velmora_dictation velmora_whisper_fakes whisper
    benchmark::benchmark)
endif()
