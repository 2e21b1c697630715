# Dictation's capture side, each figure next to a reference measured side by
# side in the same run: the input callbacks against a bare conversion loop,
# and the level meter against a bare sum of squares over the same window.
find_package(benchmark REQUIRED)
add_executable(dictation_capture_bench ${CMAKE_CURRENT_LIST_DIR}/dictation_capture_bench.cpp)
target_compile_options(dictation_capture_bench PRIVATE ${VELMORA_WARNINGS})
target_link_libraries(dictation_capture_bench PRIVATE velmora_dictation benchmark::benchmark)
