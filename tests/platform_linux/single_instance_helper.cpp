// A process that claims the single instance through the instance layer only.
//   extras_instance_helper <runtime_dir> <identifier> [args...]
// Primary: prints "primary", then "second|<working dir>|<args>" for each later
// start (with "|token=<token>" when it brought $XDG_ACTIVATION_TOKEN), until
// its standard input closes ($INSTANCE_HELPER_PEER_TIMEOUT_MS sets how long
// it holds a stalled peer). Secondary: prints "secondary" (", N dropped"
// when arguments were left out) and exits 0. Failure: prints "error: <text>" and exits 1.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "velmora/platform_linux/single_instance.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  velmora::platform::InstanceOptions options;
  options.runtime_dir = argv[1];
  options.identifier = argv[2];
  options.handover_timeout_ms = 3000;
  if (const char* ms = std::getenv("INSTANCE_HELPER_PEER_TIMEOUT_MS"))
    options.peer_timeout_ms = std::atoi(ms);
  velmora::platform::SecondStart self;
  for (int i = 3; i < argc; ++i) self.args.push_back(argv[i]);
  char cwd[4096];
  self.working_dir = getcwd(cwd, sizeof cwd) ? cwd : "";
  if (const char* token = std::getenv("XDG_ACTIVATION_TOKEN")) self.activation_token = token;
  auto claim =
      velmora::platform_linux::claim_single_instance(options, self, [](velmora::platform::SecondStart s) {
        std::string line = "second|" + s.working_dir + "|";
        for (std::size_t i = 0; i < s.args.size(); ++i) line += (i ? " " : "") + s.args[i];
        if (!s.activation_token.empty()) line += "|token=" + s.activation_token;
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
      });
  if (!claim) {
    std::printf("error: %s\n", claim.error().c_str());
    return 1;
  }
  if (claim->role == velmora::platform::InstanceRole::secondary) {
    if (claim->dropped_args) std::printf("secondary, %zu dropped\n", claim->dropped_args);
    else std::printf("secondary\n");
    return 0;
  }
  std::printf("primary\n");
  std::fflush(stdout);
  char buf[64];
  while (read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
