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
