/*
 * Parses an absolute URL with no base into a lower-cased scheme, an optional host, an optional
 * port and a path; userinfo, query and fragment are read past and dropped. parse_absolute_url
 * trims the input, reads the scheme, then takes one of three authority paths: file, special
 * schemes or other schemes. Hosts go through parse_host, which chooses IPv6, opaque or domain
 * handling and rewrites a domain ending in a number as dotted IPv4. The result also carries text
 * rebuilt from those parts, and parse_url_with_host additionally demands a non-empty host.
 */
#include "velmora/common/url.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "velmora/common/encoding.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return hex_digit_value(c) >= 0; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_special(std::string_view scheme) {
  return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" || scheme == "ws" ||
         scheme == "wss";
}

std::uint32_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  // No parsed port exceeds 65535, so this value never matches and no written port is dropped as a
  // default.
  return 0x10000;  // no default: any written port is kept
}

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Decodes one UTF-8 sequence at `i`; false on a malformed or overlong one.
bool next_code_point(std::string_view s, std::size_t& i, char32_t& cp) {
  if (utf8::sequence_length(s, i) == 0) return false;
  cp = utf8::decode_next(s, i);
  return true;
}

// Non-ASCII code points that domain-to-ASCII rejects whatever the mapping
// table says: controls, the replacement character, noncharacters and
// private use.
bool is_disallowed_in_domain(char32_t cp) {
  if (cp >= 0x80 && cp <= 0x9F) return true;
  if (cp == 0xFFFD || cp == 0xFFFC) return true;
  if ((cp & 0xFFFE) == 0xFFFE || (cp >= 0xFDD0 && cp <= 0xFDEF)) return true;
  if (cp >= 0xE000 && cp <= 0xF8FF) return true;
  if (cp >= 0xF0000) return true;
  return false;
}

// Approximate domain-to-ASCII: lower-cases ASCII, folds full-width ASCII and
// the ideographic full stops, keeps other code points (a real IDNA encoder
// would punycode them, which cannot introduce a forbidden ASCII character).
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::string out;
  std::size_t i = 0;
  while (i < domain.size()) {
    char32_t cp;
    std::size_t start = i;
    if (!next_code_point(domain, i, cp)) return std::nullopt;
    if (cp < 0x80) {
      out.push_back(lower(static_cast<char>(cp)));
    } else if (cp >= 0xFF01 && cp <= 0xFF5E) {
      // The full-width block sits at a fixed offset from ASCII, so subtracting it gives the ASCII
      // character, which is then lower-cased.
      out.push_back(lower(static_cast<char>(cp - 0xFEE0)));
    } else if (cp == 0x3002 || cp == 0xFF61) {
      out.push_back('.');
    } else if (cp == 0x00AD || cp == 0x200B || cp == 0x2060 || cp == 0xFEFF ||
               (cp >= 0xFE00 && cp <= 0xFE0F)) {
      // Mapped to nothing by the IDNA table.
    } else if (is_disallowed_in_domain(cp)) {
      return std::nullopt;
    } else {
      out.append(domain.substr(start, i - start));
    }
  }
  // A host made only of code points mapped to nothing, such as a lone soft hyphen, ends up empty
  // and fails.
  if (out.empty()) return std::nullopt;
  return out;
}

// Parses one IPv4 part; nullopt when it is not a number in its radix.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // "0x" selects hex and a leading "0" selects octal: "0x10" is 16, "010" is 8, "08" fails, a lone
  // "0" stays decimal, and a bare "0x" leaves no digits and counts as zero.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_digit_value(c);
    else if (radix == 10 && is_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    v = v * radix + d;
    if (v > 0xFFFFFFFFFFull) v = 0xFFFFFFFFFFull;  // saturate: anything this large already fails
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Always yields at least one part, so callers may call back(): "" gives [""] and "a..b" gives
  // ["a", "", "b"].
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool ends_in_a_number(std::string_view s) {
  auto parts = split_dots(s);
  // One trailing dot is ignored, as in "10.0.0.1."; an empty text has no number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  // Non-decimal forms also count, so "example.0x7f" is sent to the IPv4 parser and then fails
  // there as a whole host.
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t k = 0; k + 1 < numbers.size(); ++k)
    if (numbers[k] > 255) return std::nullopt;
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t k = 0; k + 1 < numbers.size(); ++k) ipv4 += numbers[k] << (8 * (3 - k));
  std::string out;
  for (int k = 3; k >= 0; --k) {
    out += std::to_string((ipv4 >> (8 * k)) & 0xFF);
    if (k) out.push_back('.');
  }
  return out;
}

// The standard's IPv6 parser; only validity matters here.
bool parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t k) -> char { return k < in.size() ? in[k] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return false;
    p += 2;
    // compress records the piece index after "::"; once it is set, any piece count up to eight is
    // valid at the end, otherwise exactly eight are needed.
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return false;
    // A piece's trailing colon is consumed below, so a colon seen here is the second of a "::",
    // and a second "::" fails.
    if (at(p) == ':') {
      if (compress != -1) return false;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits per piece: in "12345::" the fifth digit is neither "." nor ":" and
    // fails below.
    while (length < 4 && p < in.size() && is_hex(in[p])) {
      value = value * 16 + hex_digit_value(in[p]);
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return false;
      // Rewinds over the digits just read so they are reparsed as the first decimal part; piece
      // must be at most 6 so two pieces remain for the four bytes.
      p -= length;
      if (piece > 6) return false;
      int numbers_seen = 0;
      while (p < in.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (in[p] == '.' && numbers_seen < 4) ++p;
          else return false;
        }
        if (!is_digit(at(p))) return false;
        while (is_digit(at(p))) {
          int n = in[p] - '0';
          // A part starting with 0 cannot take more digits, so "01" fails, and each part must stay
          // at most 255.
          if (ipv4_piece == -1) ipv4_piece = n;
          else if (ipv4_piece == 0) return false;
          else ipv4_piece = ipv4_piece * 10 + n;
          if (ipv4_piece > 255) return false;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return false;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (p >= in.size()) return false;
    } else if (p < in.size()) {
      return false;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) return true;
  return piece == 8;
}

// Percent-encodes what the parser would strip from a serialised URL: C0
// controls anywhere and a space at the end (before a query or fragment).
std::string encode_for_text(std::string_view s) {
  const auto controls = [](unsigned char c) { return c >= 0x20; };
  if (s.empty() || s.back() != ' ') return percent_encode(s, controls);
  return percent_encode(s.substr(0, s.size() - 1), controls) + "%20";
}

// The host parser; nullopt on failure.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    // A bracketed host is checked as IPv6 but returned as written, brackets included, not
    // re-serialised.
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    if (!parse_ipv6(input.substr(1, input.size() - 2))) return std::nullopt;
    return std::string(input);
  }
  if (is_opaque) {
    for (char c : input)
      if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return std::nullopt;
    // Non-special schemes keep an opaque host: a forbidden character fails, and the rest is
    // returned encoded, neither decoded nor lower-cased.
    return encode_for_text(input);
  }
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return std::nullopt;
  // The check runs on the mapped output, so a full-width character that folds to, say, "/" still
  // fails.
  for (char c : *ascii)
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  // A failed IPv4 parse here fails the whole host; it does not fall back to a domain.
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

}  // namespace

std::optional<ParsedUrl> parse_absolute_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, then every tab and newline.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  input.reserve(raw.size());
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);

  // Without a base URL, a text that does not start with a scheme fails.
  if (input.empty() || !is_alpha(input[0])) return std::nullopt;
  std::size_t p = 1;
  while (p < input.size() &&
         (is_alpha(input[p]) || is_digit(input[p]) || input[p] == '+' || input[p] == '-' || input[p] == '.'))
    ++p;
  // A scheme is a letter followed by letters, digits, "+", "-" or "."; text with no ":" after it,
  // such as "example.com/x", fails.
  if (p >= input.size() || input[p] != ':') return std::nullopt;

  ParsedUrl url;
  for (std::size_t k = 0; k < p; ++k) url.scheme.push_back(lower(input[k]));
  const bool special = is_special(url.scheme);
  std::string_view rest = std::string_view(input).substr(p + 1);
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  bool has_authority = false;
  std::string_view path_prefix;
  if (url.scheme == "file") {
    if (!rest.empty() && is_slash(rest[0]) && rest.size() >= 2 && is_slash(rest[1])) {
      rest.remove_prefix(2);
      std::size_t end = 0;
      while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
      std::string_view buffer = rest.substr(0, end);
      if (is_windows_drive_letter(buffer) || buffer.empty()) {
        url.host = "";
      } else {
        auto host = parse_host(buffer, false);
        if (!host) return std::nullopt;
        url.host = *host == "localhost" ? "" : *host;
        rest.remove_prefix(end);
      }
    } else {
      url.host = "";
      // The path's first segment starts here: the serialisation writes a
      // "/" before it, or the text would read it back as a host.
      if (!rest.empty() && !is_slash(rest[0]) && rest[0] != '?' && rest[0] != '#') path_prefix = "/";
    }
  } else if (special) {
    while (!rest.empty() && is_slash(rest[0])) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    std::size_t at = authority.rfind('@');
    bool had_credentials = at != std::string_view::npos;
    std::string_view host_port = had_credentials ? authority.substr(at + 1) : authority;
    if (had_credentials && host_port.empty()) return std::nullopt;
    // The port separator is the first ":" outside brackets.
    std::size_t colon = std::string_view::npos;
    // Bracket tracking skips the colons of an IPv6 literal: in "[::1]:8080" the port separator is
    // at index 5.
    bool in_brackets = false;
    for (std::size_t k = 0; k < host_port.size(); ++k) {
      if (host_port[k] == '[') in_brackets = true;
      else if (host_port[k] == ']') in_brackets = false;
      else if (host_port[k] == ':' && !in_brackets) {
        colon = k;
        break;
      }
    }
    std::string_view host_text = host_port.substr(0, colon);
    if (colon != std::string_view::npos) {
      if (host_text.empty()) return std::nullopt;
      std::string_view port = host_port.substr(colon + 1);
      std::uint32_t value = 0;
      for (char c : port) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
      }
      if (!port.empty() && value != default_port(url.scheme)) url.port = static_cast<std::uint16_t>(value);
    }
    if (special && host_text.empty()) return std::nullopt;
    if (host_text.empty()) {
      url.host = "";
    } else {
      auto host = parse_host(host_text, !special);
      if (!host) return std::nullopt;
      url.host = *host;
    }
  }

  std::size_t path_end = 0;
  while (path_end < rest.size() && rest[path_end] != '?' && rest[path_end] != '#') ++path_end;
  url.path = std::string(path_prefix) + encode_for_text(rest.substr(0, path_end));
  if (special && url.path.empty()) url.path = "/";
  url.text = url.scheme + ":";
  if (url.host) url.text += "//" + *url.host + (url.port ? ":" + std::to_string(url.port) : "");
  url.text += url.path;
  return url;
}

Result<AbsoluteUrl> parse_url_with_host(std::string_view input) {
  auto url = parse_absolute_url(input);
  if (!url || !url->host || url->host->empty()) return fail("invalid absolute URL: " + std::string(input));
  return std::move(*url);
}

}  // namespace velmora
