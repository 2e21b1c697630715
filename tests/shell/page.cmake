# Browser tests of the embedded page: headless Chromium, driven by
# playwright-core (installed by scripts/setup.d/page-deps), against a scripted
# IPC object and a stand-in local agent server. They test no C++, so the
# sanitizer build leaves them out.
if(NOT VELMORA_SANITIZE)
  find_program(VELMORA_NODE node)
  if(VELMORA_NODE)
    add_test(NAME page_tests
      COMMAND ${VELMORA_NODE} --test --test-concurrency=2 --test-reporter=tap
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/page)
    # Without Chromium every case reports "# SKIP no Chromium ..."; ctest then
    # shows the test as skipped instead of passed.
    set_tests_properties(page_tests PROPERTIES
      LABELS page
      TIMEOUT 600
      SKIP_REGULAR_EXPRESSION "# SKIP no Chromium at")
  else()
    message(STATUS "node not found: page tests are not registered")
  endif()
endif()
