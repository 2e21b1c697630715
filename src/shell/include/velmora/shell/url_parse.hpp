// A WHATWG URL parser reduced to what the shell's link checks need: the
// scheme, whether the URL has a host, and its path. It follows the standard's
// basic parser without a base URL (so relative texts fail), including the
// special-scheme host rules (IPv4 and IPv6 forms, forbidden code points).
// Domain-to-ASCII is approximated: ASCII and full-width letters are folded;
// other non-ASCII code points are accepted unless disallowed outright.
// Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::shell {

struct ParsedUrl {
  std::string scheme;               // lower case, without ":"
  std::optional<std::string> host;  // serialized host; empty text for an empty host
  std::string path;                 // the path as written (opaque or hierarchical)
};

// Parses `input` as an absolute URL; nullopt when the standard's parser fails.
std::optional<ParsedUrl> parse_absolute_url(std::string_view input);

}  // namespace velmora::shell
