// The embedded front end: every file of the page, brotli-compressed at build
// time and linked into the executable. Nothing of the page is read from disk
// at run time. Immutable; any thread may read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::app_context {

// One stored file: its path ("/index.html"), one complete brotli stream of its
// bytes (window <= 22 bits) and the size those bytes decode to.
struct FrontendAsset {
  std::string_view asset_path;
  std::span<const std::uint8_t> compressed_bytes;
  std::size_t plain_size = 0;
};

enum class HashKind { script };

struct ScriptHash {
  HashKind hash_kind = HashKind::script;
  // "'sha256-" + Base64(SHA-256 of the plain file) + "'", 53 characters.
  std::string_view source_expression;
};

class FrontendAssets {
 public:
  // `files` must be sorted by path (the generator writes them so).
  FrontendAssets(std::span<const FrontendAsset> files, std::span<const ScriptHash> script_hashes);

  // Exact, case-sensitive lookup, then decompression into a new buffer.
  // Nothing when the path is unknown or its stream does not decode.
  std::optional<std::vector<std::uint8_t>> lookup_asset(std::string_view path) const;
  // The stored entry for an exact path, without decompression.
  const FrontendAsset* find(std::string_view path) const;
  // Every stored file, as stored.
  std::span<const FrontendAsset> list_assets() const { return files_; }
  // The script hashes of a page: the common list (no page has its own).
  std::vector<ScriptHash> script_hashes_for_page(std::string_view page_path) const;

 private:
  std::span<const FrontendAsset> files_;
  std::span<const ScriptHash> script_hashes_;
};

// The set generated from frontend/ when the program was built.
const FrontendAssets& embedded_frontend_assets();

// Decodes one brotli stream; nothing when it is not one complete valid stream
// or does not decode to exactly `expected_size` bytes.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream,
                                                       std::size_t expected_size);

}  // namespace velmora::app_context
