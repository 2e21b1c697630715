# The page inside its window (GUI builds; run by hand under an X server):
# first paint to interactive, the whole process tree's memory after load and
# its CPU time and wake-ups while idle, velmora against a bare WebKitGTK
# window loading the same embedded page.
# Needs the tests' stand-in for the local agent server.
if(VELMORA_GUI AND TARGET velmora_linux_wiring AND TARGET agent_server_standin)
  pkg_check_modules(E2E_PAGE_BENCH_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  add_executable(e2e_page_bench ${CMAKE_CURRENT_LIST_DIR}/e2e_page_bench.cpp)
  target_compile_options(e2e_page_bench PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(e2e_page_bench PRIVATE velmora_linux_wiring velmora_allocator_policy velmora_app_context velmora_common
    PkgConfig::E2E_PAGE_BENCH_GTK)
  target_include_directories(e2e_page_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  add_dependencies(e2e_page_bench agent_server_standin)
  target_compile_definitions(e2e_page_bench PRIVATE E2E_PAGE_STANDIN="$<TARGET_FILE:agent_server_standin>")
endif()
