// The Remote event codec and the relay frame decoder, each against a baseline
// doing the same work on the same text, measured interleaved in one run:
// - decoding an event (parse, exact member set, validation) and decoding the
//   largest relay.ciphertext frame the relay may send (parse, field checks)
//   against json::parse of the same text, the part every reader pays;
// - encoding an event (validation, compact JSON) against json::write of the
//   same event already held as a JSON tree.
// Events: a small task.cancel and a maximal message.completed (49,152
// characters, just under 64 KiB of JSON). The counter x_baseline is the median
// of per-block time ratios (ours / baseline); each case is checked to succeed
// before it is timed.
#include <benchmark/benchmark.h>

#include "interleaved_ratio.hpp"
#include "velmora/common/json.hpp"
#include "velmora/remote_protocol/relay_frame.hpp"
#include "velmora/remote_protocol/remote_event.hpp"

namespace velmora::remote_protocol {
namespace {

RemoteEvent small_event() {
  return RemoteEvent{"evt_1", "device-1", "session-1", 1'700'000'000'000, event::TaskCancel{"task-1"}};
}

RemoteEvent maximal_event() {
  std::string content;
  while (content.size() < 49'152) content += "Lorem ipsum dolor sit amet, \"quoted\" and \u00e9 ";
  content.resize(49'152);
  return RemoteEvent{"evt_1", "device-1", "session-1", 1'700'000'000'000,
                     event::MessageCompleted{"t", "s", content}};
}

// The largest relay.ciphertext frame text the relay may send: its ciphertext
// fills the frame up to the 262,144-byte limit (a multiple of four characters,
// so it stays canonical base64url).
std::string maximal_frame_text() {
  const RelayCiphertext empty{"AAAAAAAAAAAAAAAAAAAAAA", 1, 0, 1, "AAAAAAAAAAAAAAAA",
                              "AAAAAAAAAAAAAAAAAAAAAA"};
  const std::size_t overhead = encode_relay_frame(RelayFrame(empty))->size() - empty.ciphertext.size();
  RelayCiphertext full = empty;
  full.ciphertext.assign((MAX_RELAY_FRAME_BYTES - overhead) / 4 * 4, 'A');
  return *encode_relay_frame(RelayFrame(full));
}

// Runs `ours` in the benchmark loop, then the interleaved comparison.
template <class A, class B>
void measure(benchmark::State& state, A&& ours, B&& baseline, std::size_t bytes) {
  for (auto _ : state) ours();
  state.counters["x_baseline"] = bench::interleaved_ratio(ours, baseline, 31, 20);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void run_decode(benchmark::State& state, const RemoteEvent& event) {
  const std::string text = *encode_remote_event(event);
  if (auto first = decode_remote_event(text); !first.ok()) return state.SkipWithError(first.error().c_str());
  measure(
      state, [&] { benchmark::DoNotOptimize(decode_remote_event(text)); },
      [&] { benchmark::DoNotOptimize(json::parse(text)); }, text.size());
}

void run_encode(benchmark::State& state, const RemoteEvent& event) {
  auto text = encode_remote_event(event);
  if (!text.ok()) return state.SkipWithError(text.error().c_str());
  const auto tree = *json::parse(*text);
  measure(
      state, [&] { benchmark::DoNotOptimize(encode_remote_event(event)); },
      [&] { benchmark::DoNotOptimize(json::write(tree)); }, text->size());
}

void BM_EventDecodeSmall(benchmark::State& s) { run_decode(s, small_event()); }
void BM_EventDecodeMaximal(benchmark::State& s) { run_decode(s, maximal_event()); }
void BM_EventEncodeSmall(benchmark::State& s) { run_encode(s, small_event()); }
void BM_EventEncodeMaximal(benchmark::State& s) { run_encode(s, maximal_event()); }

void BM_FrameDecodeMaximal(benchmark::State& state) {
  const std::string text = maximal_frame_text();
  if (auto first = decode_relay_frame(text); !first.ok()) return state.SkipWithError(first.error().c_str());
  measure(
      state, [&] { benchmark::DoNotOptimize(decode_relay_frame(text)); },
      [&] { benchmark::DoNotOptimize(json::parse(text)); }, text.size());
  state.counters["frame_bytes"] = static_cast<double>(text.size());
}

BENCHMARK(BM_EventDecodeSmall);
BENCHMARK(BM_EventDecodeMaximal);
BENCHMARK(BM_EventEncodeSmall);
BENCHMARK(BM_EventEncodeMaximal);
BENCHMARK(BM_FrameDecodeMaximal);

}  // namespace
}  // namespace velmora::remote_protocol

BENCHMARK_MAIN();
