// How the shell's custom scheme answers one request of the webview from the
// embedded front end: path fallbacks, percent-decoding and content types.
// Plain C++ (no GTK), any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/app_context/frontend_assets.hpp"
#include "velmora/common/result.hpp"

namespace velmora::app_context {

struct ServedAsset {
  std::vector<std::uint8_t> body;
  std::string content_type;
  std::string asset_key;  // the stored path that answered ("/index.html")
};

// Answers the request for `url_path` (the path part of the URL, still
// percent-encoded). Fails with "asset not found: " + path when even the entry
// page is missing.
Result<ServedAsset> serve_asset(const FrontendAssets& assets, std::string_view url_path);

// Percent-decodes `text`; invalid UTF-8 in the result becomes U+FFFD.
std::string percent_decode(std::string_view text);

// The content type for bytes served under `requested_path`: sniffed from the
// leading bytes (never for ".svg"), else by the path's extension.
std::string content_type_for(std::string_view requested_path, std::span<const std::uint8_t> body);

}  // namespace velmora::app_context
