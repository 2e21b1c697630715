// Any bytes as a relay frame: the reader answers with a frame or an error
// text, never crashes; what it reads and the desktop may write writes back
// and reads again to the same frame.
#include <cstdint>
#include <string_view>

#include "velmora/remote_protocol/relay_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::remote_protocol;
  auto frame = decode_relay_frame(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!frame.ok()) return 0;
  auto text = encode_relay_frame(*frame);
  if (!text.ok()) {
    if (text.error() != "server-only Relay frame") __builtin_trap();
    return 0;
  }
  auto again = decode_relay_frame(*text);
  if (!again.ok() || !(*again == *frame)) __builtin_trap();
  return 0;
}
