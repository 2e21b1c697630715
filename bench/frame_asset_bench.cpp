// Serving the largest embedded file (lookup, brotli decoding into a new
// buffer, content type) against the baseline that does the same decoding:
// libbrotlidec's one-call BrotliDecoderDecompress of the same compressed bytes
// into a new buffer of the plain size. The counter x_baseline is the median of
// per-block time ratios (serve / baseline), measured interleaved in one run.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <vector>

#include "interleaved_ratio.hpp"
#include "velmora/app_context/asset_protocol.hpp"

namespace {

using velmora::app_context::embedded_frontend_assets;

const velmora::app_context::FrontendAsset& largest() {
  const velmora::app_context::FrontendAsset* best = nullptr;
  for (const auto& a : embedded_frontend_assets().list_assets())
    if (!best || a.plain_size > best->plain_size) best = &a;
  return *best;
}

std::vector<std::uint8_t> bare_decode(const velmora::app_context::FrontendAsset& asset) {
  std::vector<std::uint8_t> out(asset.plain_size);
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(asset.compressed_bytes.size(), asset.compressed_bytes.data(), &size,
                              out.data()) != BROTLI_DECODER_RESULT_SUCCESS)
    out.clear();
  return out;
}

void BM_ServeLargestAsset(benchmark::State& state) {
  const auto& asset = largest();
  const std::string path(asset.asset_path);
  auto first = velmora::app_context::serve_asset(embedded_frontend_assets(), path);
  if (!first.ok() || first->body != bare_decode(asset))
    return state.SkipWithError("serve and baseline differ");
  auto serve = [&] {
    benchmark::DoNotOptimize(velmora::app_context::serve_asset(embedded_frontend_assets(), path));
  };
  auto baseline = [&] { benchmark::DoNotOptimize(bare_decode(asset)); };
  for (auto _ : state) serve();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * asset.plain_size));
  state.counters["plain_bytes"] = static_cast<double>(asset.plain_size);
  state.counters["x_baseline"] = velmora::bench::interleaved_ratio(serve, baseline, 31, 10);
  state.SetLabel(path);
}
BENCHMARK(BM_ServeLargestAsset)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
