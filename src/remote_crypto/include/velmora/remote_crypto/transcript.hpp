// Transcripts: text parts joined by single line feeds (none before the first
// or after the last part), opened by a fixed ASCII label. They are what Remote
// hashes, signs, authenticates and feeds to key derivation. The labels are
// defined once here; the phone must use the same values. Pure; any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace velmora::remote {

namespace labels {
inline constexpr std::string_view kSessionHash = "velmora-remote-session-hash-v1";
inline constexpr std::string_view kTypeHash = "velmora-remote-type-hash-v1";
inline constexpr std::string_view kEnvelopeSignature = "velmora-remote-envelope-signature-v1";
inline constexpr std::string_view kEnvelopeAad = "velmora-remote-aad-v1";
inline constexpr std::string_view kLinkKeySalt = "velmora-remote-link-salt-v1";
inline constexpr std::string_view kLinkKeyInfo = "velmora-remote-link-key-v1";
inline constexpr std::string_view kConsumedResponse = "velmora-remote-consumed-response-v1";
static_assert(kSessionHash.size() == 30 && kTypeHash.size() == 27 && kEnvelopeSignature.size() == 36 &&
              kEnvelopeAad.size() == 21 && kLinkKeySalt.size() == 27 && kLinkKeyInfo.size() == 26);
}  // namespace labels

inline std::string join_transcript(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (auto part : parts) {
    if (!first) out += '\n';
    out.append(part);
    first = false;
  }
  return out;
}

}  // namespace velmora::remote
