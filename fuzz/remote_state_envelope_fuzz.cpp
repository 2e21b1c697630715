// Any frame fields and envelope bytes: opening must fail with a text or open,
// never crash. The first bytes pick the sequence and whether a key is pinned.
#include <cstdint>
#include <string>

#include "velmora/remote_crypto/base64url.hpp"
#include "velmora/remote_state/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::remote;
  if (size < 21) return 0;
  DesktopKeys keys;
  keys.identity_seed.fill(1);
  keys.exchange_secret.fill(2);
  PersistedDevice device;
  device.route_id = std::string(43, 'A');
  Key32 phone{};
  phone.fill(3);
  device.peer_identity_public_key = b64url_encode(*ed25519_public_key_from_seed(phone));
  device.peer_key_id = key_id_from_public_key(*ed25519_public_key_from_seed(phone));
  if (data[0] & 1)
    device.peer_exchange_public_key =
        b64url_encode(std::span<const std::uint8_t>(data + 1, 32 <= size - 1 ? 32 : 0));
  velmora::remote_protocol::RelayCiphertext frame;
  frame.message_id = std::string(22, 'A');
  frame.sequence = (std::uint64_t{data[1]} << 8 | data[2]) + 1;
  frame.sent_at = 1;
  frame.nonce = b64url_encode(std::span<const std::uint8_t>(data + 3, 12));
  frame.ciphertext = b64url_encode(std::span<const std::uint8_t>(data + 15, size - 15));
  (void)open_envelope(keys, device, frame);
  // The texts as given, not re-encoded, reach the frame check as well.
  frame.ciphertext.assign(reinterpret_cast<const char*>(data + 15), size - 15);
  (void)open_envelope(keys, device, frame);
  return 0;
}
