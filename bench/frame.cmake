# The frame's costs, each against a reference measured in the same run:
# serving the largest embedded file against a bare brotli decoding of the same
# bytes, and (GUI builds) start-up to page loaded against a bare WebKitGTK
# window loading the same page, and the IPC round trip against a raw WebKit
# message round trip.
find_package(benchmark REQUIRED)
add_executable(frame_asset_bench ${CMAKE_CURRENT_LIST_DIR}/frame_asset_bench.cpp)
target_compile_options(frame_asset_bench PRIVATE ${VELMORA_WARNINGS})
pkg_check_modules(FRAME_BENCH_BROTLI REQUIRED IMPORTED_TARGET libbrotlidec)
target_link_libraries(frame_asset_bench PRIVATE velmora_app_context PkgConfig::FRAME_BENCH_BROTLI
  benchmark::benchmark)

if(VELMORA_GUI AND TARGET velmora_linux_wiring)
  pkg_check_modules(FRAME_BENCH_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 x11)
  add_executable(frame_gui_bench ${CMAKE_CURRENT_LIST_DIR}/frame_gui_bench.cpp)
  target_compile_options(frame_gui_bench PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(frame_gui_bench PRIVATE velmora_linux_wiring velmora_app_context
    PkgConfig::FRAME_BENCH_GTK)
  target_include_directories(frame_gui_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  # The start-up floor links what a bare window needs and no more.
  add_executable(frame_bare_window ${CMAKE_CURRENT_LIST_DIR}/frame_bare_window.cpp)
  target_compile_options(frame_bare_window PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(frame_bare_window PRIVATE velmora_app_context PkgConfig::FRAME_BENCH_GTK)
  # The keyring that never answers is the tests' stand-in Secret Service.
  add_dependencies(frame_gui_bench silent_secret_service frame_bare_window)
  target_compile_definitions(frame_gui_bench PRIVATE
    FRAME_BENCH_SILENT_SECRET_SERVICE="$<TARGET_FILE:silent_secret_service>"
    FRAME_BENCH_BARE_WINDOW="$<TARGET_FILE:frame_bare_window>")
endif()
