// Any bytes as remote.json: the reader and the load checks must answer with
// a state, no state or an error text, never crash.
#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "velmora/remote_state/records.hpp"
#include "velmora/remote_state/validation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::remote;
  auto state = decode_remote_state_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!state.ok() || !state->has_value()) return 0;
  DesktopKeys keys;
  std::unordered_set<std::string> routes;
  for (const auto& device : (*state)->devices)
    if (validate_persisted_device(device, keys).ok()) routes.insert(device.route_id);
  for (const auto& task : (*state)->tasks) (void)validate_persisted_task(task, routes);
  // What was read must write back and read again to the same record.
  auto again = decode_remote_state_text(encode_remote_state_text(**state));
  if (!again.ok() || !again->has_value() || !(**again == **state)) __builtin_trap();
  return 0;
}
