// Remote event decode+validate and encode per second for a small and a
// maximal event, and the relay frame decoder, each reported next to the bare
// strict JSON parse of the same text (the floor any reader pays), measured in
// the same run. Compare the items_per_second of the pairs.
#include <benchmark/benchmark.h>

#include "velmora/common/json.hpp"
#include "velmora/remote_protocol/relay_frame.hpp"
#include "velmora/remote_protocol/remote_event.hpp"

namespace velmora::relay {
namespace {

RemoteEvent small_event() {
  return RemoteEvent{"evt_1", "device-1", "session-1", 1'700'000'000'000, event::TaskCancel{"task-1"}};
}

// The largest text the codec takes: a message.completed of 49,152 characters
// whose JSON is just under 64 KiB.
RemoteEvent maximal_event() {
  std::string content;
  while (content.size() < 49'152) content += "Lorem ipsum dolor sit amet, \"quoted\" and \u00e9 ";
  content.resize(49'152);
  RemoteEvent e{"evt_1", "device-1", "session-1", 1'700'000'000'000, event::MessageCompleted{"t", "s", content}};
  return e;
}

void run_decode(benchmark::State& state, const RemoteEvent& event) {
  const std::string text = *encode_remote_event(event);
  for (auto _ : state) benchmark::DoNotOptimize(decode_remote_event(text));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void run_parse_floor(benchmark::State& state, const RemoteEvent& event) {
  const std::string text = *encode_remote_event(event);
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void run_encode(benchmark::State& state, const RemoteEvent& event) {
  for (auto _ : state) benchmark::DoNotOptimize(encode_remote_event(event));
  state.SetItemsProcessed(state.iterations());
}

void run_write_floor(benchmark::State& state, const RemoteEvent& event) {
  const auto value = *json::parse(*encode_remote_event(event));
  for (auto _ : state) benchmark::DoNotOptimize(json::write(value));
  state.SetItemsProcessed(state.iterations());
}

void BM_EventDecodeSmall(benchmark::State& s) { run_decode(s, small_event()); }
void BM_EventParseFloorSmall(benchmark::State& s) { run_parse_floor(s, small_event()); }
void BM_EventDecodeMaximal(benchmark::State& s) { run_decode(s, maximal_event()); }
void BM_EventParseFloorMaximal(benchmark::State& s) { run_parse_floor(s, maximal_event()); }
void BM_EventEncodeSmall(benchmark::State& s) { run_encode(s, small_event()); }
void BM_EventWriteFloorSmall(benchmark::State& s) { run_write_floor(s, small_event()); }
void BM_EventEncodeMaximal(benchmark::State& s) { run_encode(s, maximal_event()); }
void BM_EventWriteFloorMaximal(benchmark::State& s) { run_write_floor(s, maximal_event()); }

void BM_FrameDecodeMaximal(benchmark::State& state) {
  const std::string cipher(349'000, 'A');
  const std::string text = *encode_relay_frame(
      RelayFrame(RelayCiphertext{"AAAAAAAAAAAAAAAAAAAAAA", 1, 0, 1, "AAAAAAAAAAAAAAAA", cipher}));
  for (auto _ : state) benchmark::DoNotOptimize(decode_relay_frame(text));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
void BM_FrameParseFloorMaximal(benchmark::State& state) {
  const std::string cipher(349'000, 'A');
  const std::string text = *encode_relay_frame(
      RelayFrame(RelayCiphertext{"AAAAAAAAAAAAAAAAAAAAAA", 1, 0, 1, "AAAAAAAAAAAAAAAA", cipher}));
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

BENCHMARK(BM_EventDecodeSmall);
BENCHMARK(BM_EventParseFloorSmall);
BENCHMARK(BM_EventDecodeMaximal);
BENCHMARK(BM_EventParseFloorMaximal);
BENCHMARK(BM_EventEncodeSmall);
BENCHMARK(BM_EventWriteFloorSmall);
BENCHMARK(BM_EventEncodeMaximal);
BENCHMARK(BM_EventWriteFloorMaximal);
BENCHMARK(BM_FrameDecodeMaximal);
BENCHMARK(BM_FrameParseFloorMaximal);

}  // namespace
}  // namespace velmora::relay

BENCHMARK_MAIN();
