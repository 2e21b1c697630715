/*
 * Turns a webview request path into a stored front-end file and its content type. serve_asset
 * normalises the path, tries up to four stored keys in a fixed order through
 * FrontendAssets::lookup_asset, repairs the UTF-8 of HTML pages, then asks content_type_for for
 * the type. content_type_for sniffs the leading bytes first and falls back to the extension table,
 * except for paths ending in ".svg", which only go by extension.
 */
#include "velmora/app_context/asset_protocol.hpp"

#include <array>
#include <cctype>

#include "velmora/common/encoding.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::app_context {
namespace {

// Longer requests cannot name a stored file; they go straight to the entry page.
constexpr std::size_t kMaxAssetPathBytes = 4096;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Compares from offset `at`, upper-casing each body byte, so the patterns must be written in upper
// case; `at` never exceeds the body size here, so the subtraction cannot wrap.
bool starts_with_ci(std::span<const std::uint8_t> body, std::size_t at, std::string_view pattern) {
  if (body.size() - at < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i)
    if (std::toupper(body[at + i]) != static_cast<unsigned char>(pattern[i])) return false;
  return true;
}

bool starts_with(std::span<const std::uint8_t> body, std::string_view magic) {
  if (body.size() < magic.size()) return false;
  for (std::size_t i = 0; i < magic.size(); ++i)
    if (body[i] != static_cast<unsigned char>(magic[i])) return false;
  return true;
}

// Recognises a type from the leading bytes; empty when nothing matches.
std::string sniff(std::span<const std::uint8_t> body) {
  using namespace std::string_view_literals;
  if (starts_with(body, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with(body, "wOFF"sv) || starts_with(body, "wOF2"sv)) return "application/font-woff";
  if (starts_with(body, "GIF87a"sv) || starts_with(body, "GIF89a"sv)) return "image/gif";
  if (starts_with(body, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  // WebP needs the RIFF header plus "WEBP" at offsets 8 to 11, so bodies shorter than 12 bytes are
  // ruled out before indexing.
  if (body.size() >= 12 && starts_with(body, "RIFF"sv) && body[8] == 'W' && body[9] == 'E' &&
      body[10] == 'B' && body[11] == 'P')
    return "image/webp";
  if (starts_with(body, "%PDF-"sv)) return "application/pdf";
  if (starts_with(body, "\0asm"sv)) return "application/wasm";
  // HTML: after leading white space, one of these tags followed by a byte
  // that ends a tag, ignoring case (as browsers sniff it).
  static constexpr std::array<std::string_view, 17> kHtml = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  std::size_t at = 0;
  while (at < body.size() &&
         (body[at] == ' ' || body[at] == '\t' || body[at] == '\n' || body[at] == '\r' || body[at] == '\f'))
    ++at;
  for (auto tag : kHtml) {
    if (!starts_with_ci(body, at, tag)) continue;
    const std::size_t end = at + tag.size();
    // "<!--" matches on its own; every other tag needs a following space or '>', so "<Bold" or a
    // body that ends right after "<B" is not taken as HTML.
    if (tag == "<!--" || (end < body.size() && (body[end] == ' ' || body[end] == '>'))) return "text/html";
  }
  return {};
}

std::string by_extension(std::string_view path) {
  const auto dot = path.rfind('.');
  // The extension is everything after the last dot of the whole path, so "/a/main.js" gives "js";
  // a path without a dot or with an unknown extension is labelled "text/html".
  const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css" || ext == "less" || ext == "sass" || ext == "styl") return "text/css";
  if (ext == "html") return "text/html";
  if (ext == "json") return "application/json";
  if (ext == "jsonld") return "application/ld+json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "csv") return "text/csv";
  if (ext == "mp4") return "video/mp4";
  if (ext == "rtf") return "application/rtf";
  if (ext == "txt") return "text/plain";
  if (ext == "bin") return "application/octet-stream";
  return "text/html";
}

}  // namespace

std::string percent_decode(std::string_view text) { return utf8::to_valid(velmora::percent_decode(text)); }

std::string content_type_for(std::string_view requested_path, std::span<const std::uint8_t> body) {
  // Paths ending in ".svg" skip sniffing, so an SVG that opens with an HTML-looking tag keeps
  // image/svg+xml.
  if (!ends_with(requested_path, ".svg")) {
    std::string sniffed = sniff(body);
    if (!sniffed.empty() && sniffed != "text/plain") return sniffed;
  }
  return by_extension(requested_path);
}

Result<ServedAsset> serve_asset(const FrontendAssets& assets, std::string_view url_path) {
  // One trailing slash is dropped before decoding, so "/docs/" and "/docs" try the same keys:
  // "/docs", "/docs.html", "/docs/index.html", then "/index.html".
  if (!url_path.empty() && url_path.back() == '/') url_path.remove_suffix(1);
  std::string path = percent_decode(url_path);
  // An empty request (or just "/") becomes "index.html"; otherwise one leading slash is removed,
  // since each candidate adds its own.
  if (path.empty()) path = "index.html";
  else if (path.front() == '/') path.erase(0, 1);

  std::array<std::string, 4> candidates = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                           "/index.html"};
  // A decoded path over 4096 bytes starts at index 3, so only the entry page is tried; for
  // example, a 5000-byte path is answered with "/index.html".
  const std::size_t first = path.size() > kMaxAssetPathBytes ? 3 : 0;
  for (std::size_t i = first; i < candidates.size(); ++i) {
    auto bytes = assets.lookup_asset(candidates[i]);
    if (!bytes) continue;  // missing, or a stream that does not decode
    ServedAsset served;
    // Invalid UTF-8 in an HTML page becomes U+FFFD; no policy is inserted.
    if (ends_with(candidates[i], ".html")) {
      std::string text =
          utf8::to_valid(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
      bytes->assign(text.begin(), text.end());
    }
    // The type comes from the requested path, not the key that answered, and from the body after
    // UTF-8 repair; a fallback to the entry page for "/app" sniffs the page bytes, and if they do
    // not look like HTML, the dotless path still gives "text/html".
    served.content_type = content_type_for(path, *bytes);
    served.body = std::move(*bytes);
    served.asset_key = candidates[i];
    return served;
  }
  // Reached only when even "/index.html" is missing or fails to decode; the message carries the
  // decoded path.
  return fail("asset not found: " + path);
}

}  // namespace velmora::app_context
