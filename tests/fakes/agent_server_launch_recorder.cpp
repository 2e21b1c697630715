// Stands in for the local agent server in the sidecar tests. It records its
// arguments, the FENWHIST_* environment, a marker variable and where its
// standard input points into $STANDIN_RECORD, writes one line to stdout and
// one to stderr, then by $STANDIN_MODE: "exit" ends at once, "flood" writes
// $STANDIN_FLOOD_BYTES to stdout and ends, anything else sleeps (bounded)
// until it is killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  const char* record = std::getenv("STANDIN_RECORD");
  const char* tag = std::getenv("STANDIN_TAG");
  if (record) {
    std::string tmp = std::string(record) + ".tmp";
    {
      std::ofstream out(tmp);
      for (int i = 1; i < argc; ++i) out << "arg=" << argv[i] << "\n";
      for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "FENWHIST_", 9) == 0 || std::strncmp(*e, "STANDIN_INHERITED=", 18) == 0)
          out << "env=" << *e << "\n";
      }
      char target[256] = {};
      ssize_t n = readlink("/proc/self/fd/0", target, sizeof target - 1);
      out << "stdin=" << (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?") << "\n";
    }
    std::rename(tmp.c_str(), record);  // readers never see a half-written record
  }
  std::printf("stdout %s\n", tag ? tag : "");
  std::fflush(stdout);
  std::fprintf(stderr, "stderr %s\n", tag ? tag : "");

  const char* mode = std::getenv("STANDIN_MODE");
  if (mode && std::strcmp(mode, "exit") == 0) return 0;
  if (mode && std::strcmp(mode, "flood") == 0) {
    const char* bytes_text = std::getenv("STANDIN_FLOOD_BYTES");
    long long remaining = bytes_text ? std::atoll(bytes_text) : 0;
    static char block[65536];
    std::memset(block, 'x', sizeof block);
    while (remaining > 0) {
      const std::size_t chunk = remaining < static_cast<long long>(sizeof block)
                                    ? static_cast<std::size_t>(remaining)
                                    : sizeof block;
      if (std::fwrite(block, 1, chunk, stdout) != chunk) return 1;
      remaining -= static_cast<long long>(chunk);
    }
    return 0;
  }
  sleep(60);  // the tests kill it long before
  return 0;
}
