# Desktop settings, keep-awake and the local agent server sidecar.
velmora_test(services_settings_test
  SOURCES services_desktop_settings_test.cpp services_keep_awake_test.cpp
  LIBS velmora_shell velmora_linux_power velmora_services_fakes velmora_services_fake_logind
  LABELS unit)

velmora_test(services_sidecar_test
  SOURCES services_sidecar_test.cpp
  LIBS velmora_shell velmora_linux_process
  LABELS unit)
add_dependencies(services_sidecar_test services_sidecar_standin)
target_compile_definitions(services_sidecar_test PRIVATE
  SERVICES_STANDIN_PATH="$<TARGET_FILE:services_sidecar_standin>")
