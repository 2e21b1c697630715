// Whether this device can run Voice Input. Linux asks the kernel; the
// Windows check of the `ver` output stays as a pure function.
#include <sys/utsname.h>

#include <string>

#include "velmora/common/utf8.hpp"
#include "velmora/dictation/model_files.hpp"
#include "velmora/dictation/speech_engine.hpp"

namespace velmora::dictation {
namespace {

constexpr std::string_view kSummarySuffix = " · x64";

// An unsigned 32-bit decimal with at most one leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// The third field of the first run of digits and dots that holds two dots.
std::optional<std::uint32_t> windows_build_number(std::string_view version) {
  std::size_t i = 0;
  while (i < version.size()) {
    const auto is_part = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
    if (!is_part(version[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < version.size() && is_part(version[end])) ++end;
    const std::string_view run = version.substr(i, end - i);
    i = end;
    const std::size_t first_dot = run.find('.');
    if (first_dot == std::string_view::npos) continue;
    const std::size_t second_dot = run.find('.', first_dot + 1);
    if (second_dot == std::string_view::npos) continue;
    const std::size_t third_end = run.find('.', second_dot + 1);
    return parse_u32(run.substr(second_dot + 1, third_end == std::string_view::npos ? run.npos
                                                                                    : third_end - second_dot - 1));
  }
  return std::nullopt;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view s) { return utf8::to_valid(s); }

VoiceInputSupport windows_voice_input_support(std::optional<std::string_view> ver_output) {
  const std::string decoded = ver_output ? decode_utf8_lossy(*ver_output) : std::string();
  const std::string_view version = ver_output ? utf8::trim(decoded) : std::string_view("Windows (unknown version)");
  VoiceInputSupport support;
  support.device_summary = std::string(version) + std::string(kSummarySuffix);
  const std::optional<std::uint32_t> build = windows_build_number(version);
  support.supported = build && *build >= MIN_WINDOWS_BUILD;
  if (!support.supported) support.compatibility_reason = "Voice Input requires Windows 10 22H2 or Windows 11.";
  return support;
}

VoiceInputSupport linux_voice_input_support(std::string_view sysname, std::string_view release,
                                            std::string_view machine, bool processor_ready) {
  VoiceInputSupport support;
  const bool x86_64 = machine == "x86_64";
  support.device_summary = std::string(sysname) + " " + std::string(release) + " · " +
                           (x86_64 ? std::string("x64") : std::string(machine));
  if (sysname != "Linux" || !x86_64) {
    support.compatibility_reason = "Voice Input requires Linux on x86-64; not supported on this device.";
  } else if (!processor_ready) {
    support.compatibility_reason = "Voice Input requires a processor with AVX2 (x86-64-v3); not supported on this device.";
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
