// Shared fixtures of the Remote state tests: a temporary folder and a valid
// paired device for given desktop keys.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include "temp_dir.hpp"
#include "velmora/remote_crypto/base64url.hpp"
#include "velmora/remote_state/keys.hpp"
#include "velmora/remote_state/records.hpp"

namespace velmora::remote::testing {

using TempDir = velmora::test::TempDir;

inline Key32 filled(std::uint8_t byte) {
  Key32 k{};
  k.fill(byte);
  return k;
}

inline DesktopKeys fixed_desktop_keys(std::uint8_t byte = 1) {
  DesktopKeys keys;
  keys.identity_seed = filled(byte);
  keys.exchange_secret = filled(static_cast<std::uint8_t>(byte + 100));
  return keys;
}

// A phone paired with `desktop`, its identity made from a seed of `byte`s.
inline PersistedDevice paired_device(const DesktopKeys& desktop, std::uint8_t byte) {
  PersistedDevice d;
  d.route_id = b64url_encode(filled(static_cast<std::uint8_t>(byte + 50)));
  const Key32 phone_identity = *ed25519_public_key_from_seed(filled(byte));
  d.peer_identity_public_key = b64url_encode(phone_identity);
  d.peer_key_id = key_id_from_public_key(phone_identity);
  d.local_capability_key_id = key_id_from_public_key(ed25519_public_key(desktop));
  d.paired_at_ms = 1'700'000'000'000;
  return d;
}

}  // namespace velmora::remote::testing
