// A paired phone for tests, with its own envelope crypto written directly
// against OpenSSL EVP from the wire format (not the desktop's code), so a
// misreading on either side shows up as a failure to open.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "relay_test_crypto.hpp"

namespace velmora::relay::fakes {

class FakePhone {
 public:
  // `desktop_identity_key` and `desktop_exchange_key`: the desktop's public
  // keys as base64url texts, as pairing hands them to the phone.
  FakePhone(std::string route_id, std::string desktop_identity_key, std::string desktop_exchange_key);

  const std::string& identity_key() const { return identity_text_; }  // base64url Ed25519 public key
  const std::string& key_id() const { return key_id_; }
  const std::string& exchange_key() const { return exchange_text_; }

  // The relay.ciphertext frame text carrying `event_json` with the given
  // sequence and acknowledgement.
  std::string seal(const std::string& event_json, const std::string& session_id, const std::string& type,
                   std::uint64_t sequence, std::uint64_t ack) const;
  // The event JSON of a desktop frame, or nothing when any check fails.
  std::optional<std::string> open(const std::string& frame_text) const;

 private:
  std::array<std::uint8_t, 32> link_key() const;
  std::string route_id_;
  std::string desktop_identity_;
  std::string desktop_exchange_;
  std::array<std::uint8_t, 32> identity_seed_{};
  std::array<std::uint8_t, 32> exchange_secret_{};
  std::string identity_text_;
  std::string exchange_text_;
  std::string key_id_;
};

}  // namespace velmora::relay::fakes
