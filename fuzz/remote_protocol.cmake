# The relay frame reader and the Remote event reader. Crashes found are kept
# as cases in tests/data/remote_protocol/frames/ and events/.
velmora_fuzz_target(remote_protocol_frame_fuzz LIBS velmora_remote_protocol)
velmora_fuzz_target(remote_protocol_event_fuzz LIBS velmora_remote_protocol)
