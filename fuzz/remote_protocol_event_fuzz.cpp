// Any bytes as envelope plaintext: the event reader answers with a validated
// event or an error text, never crashes; a read event writes back and reads
// again to the same record.
#include <cstdint>
#include <string_view>

#include "velmora/remote_protocol/remote_event.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::remote_protocol;
  auto event = decode_remote_event(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!event.ok()) return 0;
  auto text = encode_remote_event(*event);
  if (!text.ok()) {
    // A read event may only be refused for size: its JSON escapes can grow.
    if (text.error() != "Remote event is too large") __builtin_trap();
    return 0;
  }
  auto again = decode_remote_event(*text);
  if (!again.ok() || !(*again == *event)) __builtin_trap();
  return 0;
}
