# The relay frame reader and the Remote event reader. Crashes found are kept
# as cases in tests/data/relay/fuzz_regressions/.
velmora_fuzz_target(relay_frame_fuzz LIBS velmora_remote_events)
velmora_fuzz_target(relay_event_fuzz LIBS velmora_remote_events)
