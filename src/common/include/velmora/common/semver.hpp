// The program's one semantic-version parser (major.minor.patch[-pre][+build])
// and precedence.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/common/result.hpp"

namespace velmora {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // identifiers between "-" and "+"
  std::vector<std::string> build;        // ignored for precedence

  // Strict: no leading "v", no leading zeros in numbers, no empty identifiers.
  static std::optional<SemVer> parse(std::string_view text);
  std::string to_string() const;
};

// -1, 0 or 1 by semantic-version precedence (build metadata ignored).
int compare(const SemVer& a, const SemVer& b);

// The configuration's names: the same parse failing with
// "invalid semantic version: <text>", and the text form.
using SemanticVersion = SemVer;
Result<SemanticVersion> parse_semantic_version(std::string_view text);
std::string to_string(const SemanticVersion& version);

}  // namespace velmora
