# The async dictation rows of the command table, with the model download's
# stand-in site on 127.0.0.1.
find_package(OpenSSL 3 REQUIRED)
velmora_test(shell_dictation_rows_test
  SOURCES model_dictation_rows_test.cpp
  LIBS velmora_shell velmora_dictation velmora_fake_extras_http OpenSSL::Crypto
  LABELS net)
