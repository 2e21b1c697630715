# The local agent server's event reader with the bounds its fields pass.
velmora_fuzz_target(task_bridge_local_event_fuzz LIBS velmora_local_agent_events)
