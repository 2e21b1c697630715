// Whether this device can run Voice Input: the kernel and the processor say.
#include <sys/utsname.h>

#include <string>

#include "velmora/common/utf8.hpp"
#include "velmora/dictation/model_files.hpp"
#include "velmora/dictation/speech_engine.hpp"

namespace velmora::dictation {

std::string decode_utf8_lossy(std::string_view s) { return utf8::to_valid(s); }

VoiceInputSupport linux_voice_input_support(std::string_view sysname, std::string_view release,
                                            std::string_view machine, bool processor_ready) {
  VoiceInputSupport support;
  const bool x86_64 = machine == "x86_64";
  // The kernel's names are bytes, not necessarily UTF-8; the page gets text.
  support.device_summary = decode_utf8_lossy(sysname) + " " + decode_utf8_lossy(release) + " · " +
                           (x86_64 ? std::string("x64") : decode_utf8_lossy(machine));
  if (sysname != "Linux" || !x86_64) {
    support.compatibility_reason = "Voice Input requires Linux on x86-64; not supported on this device.";
  } else if (!processor_ready) {
    support.compatibility_reason =
        "Voice Input requires a processor with AVX2 (x86-64-v3); not supported on this device.";
  } else {
    support.supported = true;
  }
  return support;
}

namespace {

// The speech code is built for x86-64-v3; on an older processor it would stop
// the program with an illegal instruction, so voice input is refused there.
bool processor_runs_speech_code() {
#if defined(VELMORA_WHISPER_X86_64_V3) && defined(__x86_64__)
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c") &&
         __builtin_cpu_supports("bmi2");
#else
  return true;
#endif
}

}  // namespace

// The kernel and the processor answer directly; no process is started on the
// calling thread.
VoiceInputSupport check_voice_input_support() {
  utsname info{};
  if (::uname(&info) != 0) {
    VoiceInputSupport support;
    support.device_summary = "Linux (unknown version) · x64";
    support.compatibility_reason = "Voice Input requires Linux on x86-64; not supported on this device.";
    return support;
  }
  return linux_voice_input_support(info.sysname, info.release, info.machine, processor_runs_speech_code());
}

}  // namespace velmora::dictation
