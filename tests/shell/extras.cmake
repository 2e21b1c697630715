# Shell commands, tray, single instance, permission set and updates.
velmora_test(extras_url_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/extras_url_test.cpp
  LIBS velmora_shell LABELS unit)
velmora_test(extras_autostart_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/extras_autostart_test.cpp
  LIBS velmora_shell LABELS unit)
velmora_test(extras_tray_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/extras_tray_test.cpp
  LIBS velmora_shell LABELS unit)
velmora_test(extras_permissions_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/extras_permissions_test.cpp
  LIBS velmora_app_context LABELS unit)
# Needs the minisign tool (scripts/setup installs it) to sign packages at test time.
velmora_test(extras_updates_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/extras_updates_test.cpp
  LIBS velmora_shell velmora_fake_extras_http LABELS net TIMEOUT 120)
add_executable(extras_instance_helper ${CMAKE_CURRENT_LIST_DIR}/extras_instance_helper.cpp)
target_compile_options(extras_instance_helper PRIVATE ${VELMORA_WARNINGS})
target_link_libraries(extras_instance_helper PRIVATE velmora_linux_instance)
velmora_test(extras_instance_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/extras_instance_test.cpp
  LIBS velmora_linux_instance LABELS unit)
add_dependencies(extras_instance_test extras_instance_helper)
if(VELMORA_GUI)
  # Links go to a recording handler in a private XDG folder; the tray cases
  # need an X display (Xvfb in CI) and skip without one.
  pkg_check_modules(VELMORA_EXTRAS_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
  velmora_test(extras_desktop_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/extras_desktop_test.cpp
    LIBS velmora_shell velmora_linux_desktop PkgConfig::VELMORA_EXTRAS_GTK LABELS gui)
endif()
velmora_test(extras_wiring_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/extras_wiring_test.cpp
  LIBS velmora_shell velmora_fake_extras_http LABELS unit)
target_include_directories(extras_wiring_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/fakes)
