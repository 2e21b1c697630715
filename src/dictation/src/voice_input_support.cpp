// Whether this device can run Voice Input. Linux asks the kernel; the
// Windows check of the `ver` output stays as a pure function.
#include <sys/utsname.h>

#include <string>

#include "velmora/dictation/model_files.hpp"
#include "velmora/dictation/speech_engine.hpp"

namespace velmora::dictation {
namespace {

constexpr std::string_view kSummarySuffix = " · x64";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Unicode White_Space, as a trim of decoded text removes it.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t sequence_length(unsigned char lead) {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  const auto lead = static_cast<unsigned char>(s[i]);
  char32_t cp = len == 1 ? lead : lead & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// Trims white space from both ends of valid UTF-8.
std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    const std::size_t len = sequence_length(static_cast<unsigned char>(s.front()));
    if (!is_white_space(decode_at(s, 0, len))) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(decode_at(s, start, s.size() - start))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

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

std::string decode_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) {
      out += s[i++];
      continue;
    }
    // Lead bytes and the range their second byte must fall in (no overlong
    // forms, no surrogates, nothing past U+10FFFF).
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (in(lead, 0xC2, 0xDF)) len = 2;
    else if (lead == 0xE0) len = 3, lo = 0xA0;
    else if (in(lead, 0xE1, 0xEC) || in(lead, 0xEE, 0xEF)) len = 3;
    else if (lead == 0xED) len = 3, hi = 0x9F;
    else if (lead == 0xF0) len = 4, lo = 0x90;
    else if (in(lead, 0xF1, 0xF3)) len = 4;
    else if (lead == 0xF4) len = 4, hi = 0x8F;
    std::size_t j = i + 1;
    for (std::size_t k = 1; k < len && j < s.size(); ++k, ++j) {
      if (!in(static_cast<unsigned char>(s[j]), k == 1 ? lo : 0x80, k == 1 ? hi : 0xBF)) break;
    }
    if (len != 0 && j - i == len) {
      out.append(s.substr(i, len));
    } else {
      out += kReplacement;  // one for the longest start of a sequence that went wrong
    }
    i = j;
  }
  return out;
}

VoiceInputSupport windows_voice_input_support(std::optional<std::string_view> ver_output) {
  const std::string decoded = ver_output ? decode_utf8_lossy(*ver_output) : std::string();
  const std::string_view version = ver_output ? trim(decoded) : std::string_view("Windows (unknown version)");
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
