/*
 * Parses, prints and orders semantic versions of the form major.minor.patch, with optional
 * dot-separated pre-release and build identifiers. SemVer::parse splits off the build part first,
 * then the pre-release part, then reads the three numbers. parse_semantic_version turns a failed
 * parse into an error that quotes the text. compare ranks two versions and ignores build
 * identifiers.
 */
#include "velmora/common/semver.hpp"

#include <algorithm>

#include "velmora/common/encoding.hpp"

namespace velmora {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
  // Leading zeros are rejected ("01" fails, "0" passes), and at most 19 digits are allowed, which
  // always fit in 64 bits.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  return parse_decimal<std::uint64_t>(s);
}

std::optional<std::vector<std::string>> parse_identifiers(std::string_view s, bool numeric_rules) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    // An empty identifier fails, so "1.2.3-" and "1.2.3-a..b" are rejected.
    if (id.empty()) return std::nullopt;
    for (char c : id)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
        return std::nullopt;
    // Only pre-release identifiers are parsed with numeric_rules, so "01" fails there but is
    // accepted as a build identifier.
    if (numeric_rules && all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  // "+" is split off before "-" because build identifiers may contain hyphens:
  // "1.2.3-rc.1+build-7" gives build ["build-7"] and pre-release ["rc", "1"].
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    auto build = parse_identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = parse_identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre_release = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::size_t d1 = text.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  std::size_t d2 = text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  auto major = parse_number(text.substr(0, d1));
  auto minor = parse_number(text.substr(d1 + 1, d2 - d1 - 1));
  auto patch = parse_number(text.substr(d2 + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string SemVer::to_string() const {
  // Each list writes its own separator before its first identifier and empty lists add nothing, so
  // "1.2.3-rc.1+b" prints back as it was read.
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre_release.size(); ++i) s += (i ? "." : "-") + pre_release[i];
  for (std::size_t i = 0; i < build.size(); ++i) s += (i ? "." : "+") + build[i];
  return s;
}

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  auto version = SemVer::parse(text);
  if (!version) return fail("invalid semantic version: " + std::string(text));
  return std::move(*version);
}

std::string to_string(const SemanticVersion& version) { return version.to_string(); }

int compare(const SemVer& a, const SemVer& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A version with a pre-release ranks below the same version without one.
  if (a.pre_release.empty() || b.pre_release.empty())
    return a.pre_release.empty() == b.pre_release.empty() ? 0 : a.pre_release.empty() ? 1 : -1;
  for (std::size_t i = 0; i < std::min(a.pre_release.size(), b.pre_release.size()); ++i) {
    const std::string& x = a.pre_release[i];
    const std::string& y = b.pre_release[i];
    bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      if (int c = cmp(x.size(), y.size())) return c;  // no leading zeros: longer is larger
      if (int c = cmp(x, y)) return c;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (int c = cmp(x, y)) {
      return c;
    }
  }
  // When one pre-release list is a prefix of the other, the longer ranks higher: "1.0.0-alpha" is
  // below "1.0.0-alpha.1".
  return cmp(a.pre_release.size(), b.pre_release.size());
}

}  // namespace velmora
