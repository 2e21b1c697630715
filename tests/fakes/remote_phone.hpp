// A phone's end of a Remote route for tests: seals envelopes to the desktop
// and opens the desktop's, written directly against OpenSSL EVP so a shared
// misreading with the desktop's envelope code cannot hide. It uses the same
// protocol labels (velmora/remote_state/transcript.hpp), which both ends must share.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::remote::fakes {

class TestPhone {
 public:
  using Key = std::array<std::uint8_t, 32>;
  // The phone's identity seed and exchange secret; the route and the desktop's
  // public key texts as paired.
  TestPhone(const Key& identity_seed, const Key& exchange_secret, std::string route_id,
            std::string desktop_identity_key, std::string desktop_exchange_key);

  const std::string& identity_key() const { return identity_key_; }  // base64url, 43 chars
  const std::string& exchange_key() const { return exchange_key_; }
  const std::string& key_id() const { return key_id_; }

  struct Sealed {
    std::string nonce;       // frame nonce text
    std::string ciphertext;  // frame ciphertext text (the envelope)
  };
  // Seals `event_json` (whose session and type are given) for `sequence`.
  Sealed seal(std::uint64_t sequence, std::string_view event_json, std::string_view session_id,
              std::string_view type) const;
  // Opens a desktop envelope; the event JSON, or nothing when any check fails.
  std::optional<std::string> open(std::uint64_t sequence, std::string_view nonce,
                                  std::string_view ciphertext) const;

 private:
  std::vector<std::uint8_t> link_key() const;

  Key identity_seed_, exchange_secret_;
  std::string route_id_, desktop_identity_key_, desktop_exchange_key_;
  std::string identity_key_, exchange_key_, key_id_, desktop_key_id_;
};

}  // namespace velmora::remote::fakes
