// The program's one URL parser: a WHATWG URL parser reduced to what the
// shell's link checks and the configuration need: the scheme, whether the
// URL has a host, its port and its path. It follows the standard's
// basic parser without a base URL (so relative texts fail), including the
// special-scheme host rules (IPv4 and IPv6 forms, forbidden code points).
// Domain-to-ASCII is approximated: ASCII and full-width letters are folded;
// other non-ASCII code points are accepted unless disallowed outright.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/common/result.hpp"

namespace velmora {

struct ParsedUrl {
  std::string scheme;               // lower case, without ":"
  std::optional<std::string> host;  // serialized host; empty text for an empty host
  std::uint16_t port = 0;           // 0 when none is written or it is the scheme's default
  // The path as written (opaque or hierarchical); in it and in an opaque
  // host, C0 controls and a final space are percent-encoded. A file URL's
  // path written straight after "file:" gets the "/" its text needs.
  std::string path;
  // Scheme, host, port and path serialised; user, query and fragment left
  // out. It parses back to the same URL.
  std::string text;
};
// The configuration's name for a parsed URL.
using AbsoluteUrl = ParsedUrl;

// Parses `input` as an absolute URL; nullopt when the standard's parser fails.
std::optional<ParsedUrl> parse_absolute_url(std::string_view input);

// The same parse for fixed settings that need a host ("http://localhost:1420/");
// fails with "invalid absolute URL: <input>".
Result<AbsoluteUrl> parse_url_with_host(std::string_view input);

}  // namespace velmora
