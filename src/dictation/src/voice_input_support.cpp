#include <sys/utsname.h>

#include <string>

#include "velmora/dictation/speech_engine.hpp"

namespace velmora::dictation {

// The kernel answers directly; no process is started on the calling thread.
// Speech recognition is built for x86-64 Linux only.
VoiceInputSupport check_voice_input_support() {
  VoiceInputSupport support;
  utsname info{};
  if (::uname(&info) != 0) {
    support.device_summary = "Linux (unknown version) · x64";
    support.compatibility_reason = "Voice Input requires Linux on x86-64.";
    return support;
  }
  const std::string machine = info.machine;
  const bool x86_64 = machine == "x86_64";
  support.device_summary = std::string(info.sysname) + " " + info.release + " · " + (x86_64 ? "x64" : machine);
  support.supported = x86_64 && std::string(info.sysname) == "Linux";
  if (!support.supported) support.compatibility_reason = "Voice Input requires Linux on x86-64.";
  return support;
}

}  // namespace velmora::dictation
