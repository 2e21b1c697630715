# The remote.json reader and the envelope opener.
velmora_fuzz_target(remote_state_file_fuzz LIBS velmora_remote_state)
velmora_fuzz_target(remote_state_envelope_fuzz LIBS velmora_remote_state)
