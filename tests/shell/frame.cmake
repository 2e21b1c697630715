# The frame: start-up values, the command table, the IPC bridge, the setup
# hook's rules and the run events, all without a display.
velmora_test(frame_startup_test
  SOURCES frame_startup_test.cpp
  LIBS velmora_shell
  LABELS unit)

velmora_test(frame_shell_test
  SOURCES frame_command_table_test.cpp frame_app_shell_test.cpp
  LIBS velmora_shell velmora_app_context velmora_remote_state velmora_dictation velmora_frame_fakes
  LABELS unit)
