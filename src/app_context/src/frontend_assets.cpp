/*
 * Serves the embedded files. find does a binary search over the path-sorted table, lookup_asset
 * decodes the entry it finds with brotli_decode, and embedded_frontend_assets wraps the generated
 * tables in one process-wide instance. The set holds spans over the generated arrays, so copies of
 * it share the same data.
 */
#include "velmora/app_context/frontend_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace velmora::app_context {

namespace generated {
extern const FrontendAsset k_files[];
extern const std::size_t k_file_count;
extern const ScriptHash k_script_hashes[];
extern const std::size_t k_script_hash_count;
}  // namespace generated

FrontendAssets::FrontendAssets(std::span<const FrontendAsset> files,
                               std::span<const ScriptHash> script_hashes)
    : files_(files), script_hashes_(script_hashes) {}

const FrontendAsset* FrontendAssets::find(std::string_view path) const {
  // lower_bound compares paths as plain byte strings, so the table must be sorted in that same
  // order; in an unsorted table, entries that are present can be missed.
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const FrontendAsset& a, std::string_view p) { return a.asset_path < p; });
  if (it == files_.end() || it->asset_path != path) return nullptr;
  return &*it;
}

std::optional<std::vector<std::uint8_t>> FrontendAssets::lookup_asset(std::string_view path) const {
  const FrontendAsset* asset = find(path);
  if (!asset) return std::nullopt;
  return brotli_decode(asset->compressed_bytes, asset->plain_size);
}

// The page path is ignored; every page gets the same full list.
std::vector<ScriptHash> FrontendAssets::script_hashes_for_page(std::string_view) const {
  return {script_hashes_.begin(), script_hashes_.end()};
}

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream,
                                                       std::size_t expected_size) {
  // The decoder is created with default allocators and released by the deleter on every return
  // path.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  // One byte of slack shows a stream that decodes to more than it should.
  std::vector<std::uint8_t> out(expected_size + 1);
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  std::size_t available_out = out.size();
  std::uint8_t* next_out = out.data();
  // One call gets all the input and the whole output buffer, so success means the stream ended
  // within expected_size + 1 bytes. Example: with 100 expected bytes, a stream decoding to 101 or
  // more fills the buffer and does not succeed, one decoding to 99 fails the size check, and bytes
  // after the stream's end leave available_in nonzero.
  const auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out,
                                                    &next_out, nullptr);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  const std::size_t produced = out.size() - available_out;
  if (produced != expected_size) return std::nullopt;
  out.resize(produced);
  return out;
}

const FrontendAssets& embedded_frontend_assets() {
  // A function-local static, so the tables are wrapped once on the first call, even with
  // concurrent callers.
  static const FrontendAssets assets(
      std::span<const FrontendAsset>(generated::k_files, generated::k_file_count),
      std::span<const ScriptHash>(generated::k_script_hashes, generated::k_script_hash_count));
  return assets;
}

}  // namespace velmora::app_context
