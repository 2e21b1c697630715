// The voice model download's progress record, and the Windows `ver` check
// kept as a pure function (the Linux probe asks the kernel instead).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/common/json.hpp"
#include "velmora/dictation/speech_engine.hpp"

namespace velmora::dictation {

// The page event a running download sends after each step of progress.
inline constexpr std::string_view DOWNLOAD_PROGRESS_EVENT = "dictation-download-progress";

// Bytes written to the partial file so far, of the model's exact size.
struct DictationDownloadProgress {
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = MODEL_BYTES;
};

// {"downloaded_bytes": …, "total_bytes": …}, keys in this order. Any thread.
json::Value write_download_progress(const DictationDownloadProgress& progress);

// The support record of a Linux host from its uname fields; `processor_ready`
// says whether the processor runs the speech code as built (x86-64-v3). Pure.
VoiceInputSupport linux_voice_input_support(std::string_view sysname, std::string_view release,
                                            std::string_view machine, bool processor_ready);

// `bytes` as UTF-8, each maximal invalid sequence replaced by U+FFFD. Pure.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace velmora::dictation
