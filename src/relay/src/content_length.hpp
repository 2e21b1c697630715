// The declared body length of an HTTP reply, read from one header line as
// libcurl hands it over, so a too-large body can be refused before it arrives.
#pragma once

#include <cctype>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::relay {

// The value of a "Content-Length:" line (any case), saturating at the largest
// value; nothing for any other line or one without digits.
inline std::optional<std::uint64_t> declared_content_length(std::string_view line) {
  constexpr std::string_view kLength = "content-length:";
  if (line.size() < kLength.size() ||
      !std::equal(kLength.begin(), kLength.end(), line.begin(),
                  [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
    return std::nullopt;
  std::string_view value = line.substr(kLength.size());
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  std::uint64_t length = 0;
  bool digits = false;
  for (char c : value) {
    if (c < '0' || c > '9') break;
    digits = true;
    length = length > UINT64_MAX / 10 ? UINT64_MAX : length * 10 + static_cast<unsigned>(c - '0');
  }
  if (!digits) return std::nullopt;
  return length;
}

}  // namespace velmora::relay
