// Serving the largest embedded file (lookup, brotli decoding into a new
// buffer, content type) against a plain memcpy of its plain bytes. The
// counter x_memcpy is the serve time over the memcpy time of the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "velmora/app_context/asset_protocol.hpp"

namespace {

using velmora::app_context::embedded_frontend_assets;

const velmora::app_context::FrontendAsset& largest() {
  const velmora::app_context::FrontendAsset* best = nullptr;
  for (const auto& a : embedded_frontend_assets().list_assets())
    if (!best || a.plain_size > best->plain_size) best = &a;
  return *best;
}

double memcpy_ns(const std::vector<std::uint8_t>& plain) {
  std::vector<std::uint8_t> out(plain.size());
  constexpr int kRounds = 200;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    std::vector<std::uint8_t> copy(plain.size());
    std::memcpy(copy.data(), plain.data(), plain.size());
    benchmark::DoNotOptimize(copy.data());
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kRounds;
}

void BM_ServeLargestAsset(benchmark::State& state) {
  const auto& asset = largest();
  const auto plain = *embedded_frontend_assets().lookup_asset(asset.asset_path);
  const double reference_ns = memcpy_ns(plain);
  const std::string path(asset.asset_path);
  std::size_t served_bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto served = velmora::app_context::serve_asset(embedded_frontend_assets(), path);
    benchmark::DoNotOptimize(served);
    served_bytes += served->body.size();
  }
  const double serve_ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(served_bytes));
  state.counters["plain_bytes"] = static_cast<double>(asset.plain_size);
  state.counters["x_memcpy"] = serve_ns / reference_ns;
  state.SetLabel(path);
}
BENCHMARK(BM_ServeLargestAsset)->Unit(benchmark::kMicrosecond);

void BM_MemcpyLargestAsset(benchmark::State& state) {
  const auto plain = *embedded_frontend_assets().lookup_asset(largest().asset_path);
  for (auto _ : state) {
    std::vector<std::uint8_t> copy(plain.size());
    std::memcpy(copy.data(), plain.data(), plain.size());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}
BENCHMARK(BM_MemcpyLargestAsset)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
