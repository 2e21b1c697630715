// A paired phone for tests: seals envelopes to the desktop and opens the
// desktop's, with its own crypto written directly against OpenSSL EVP from
// the wire format and its own copy of the protocol labels (never the
// desktop's code), so a misreading on either side shows up as a failure to
// open.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "relay_test_crypto.hpp"

namespace velmora::fakes {

class TestPhone {
 public:
  using Key = std::array<std::uint8_t, 32>;

  // `desktop_identity_key` and `desktop_exchange_key`: the desktop's public
  // keys as base64url texts, as pairing hands them to the phone. Without
  // keys of its own the phone makes random ones.
  TestPhone(std::string route_id, std::string desktop_identity_key, std::string desktop_exchange_key);
  TestPhone(const Key& identity_seed, const Key& exchange_secret, std::string route_id,
            std::string desktop_identity_key, std::string desktop_exchange_key);

  const std::string& identity_key() const { return identity_key_; }  // base64url Ed25519 public key
  const std::string& exchange_key() const { return exchange_key_; }  // base64url X25519 public key
  const std::string& key_id() const { return key_id_; }

  struct Sealed {
    std::string nonce;       // frame nonce text
    std::string ciphertext;  // frame ciphertext text (the envelope)
  };
  // Seals `event_json` (whose session and type are given) for `sequence`.
  Sealed seal(std::uint64_t sequence, std::string_view event_json, std::string_view session_id,
              std::string_view type) const;
  // Opens a desktop envelope: the event JSON, or nothing when the envelope,
  // its signature or its encryption does not check out. The caller checks the
  // event itself.
  std::optional<std::string> open(std::uint64_t sequence, std::string_view nonce,
                                  std::string_view ciphertext) const;

  // The whole relay.ciphertext frame text carrying `event_json`.
  std::string seal_frame(const std::string& event_json, const std::string& session_id,
                         const std::string& type, std::uint64_t sequence, std::uint64_t ack) const;
  // The event JSON of a desktop frame, or nothing when any check fails,
  // including the envelope's session and type hashes against the event's.
  std::optional<std::string> open_frame(const std::string& frame_text) const;

  // What the phone reads from an `artifact.created` event.
  struct ArtifactNotice {
    std::string session_id, task_id, artifact_id, file_name, media_type, sha256;
    std::uint64_t size = 0;
    std::uint64_t expires_at = 0;
  };
  // The plaintext of a downloaded encrypted artifact, or nothing when the
  // header, a chunk, the sizes or the digest do not check out.
  std::optional<std::string> open_artifact(std::string_view file, const ArtifactNotice& notice) const;

 private:
  struct Opened {
    std::string plain;
    relay::fakes::TestBytes session_hash, type_hash;
  };
  std::optional<Opened> open_envelope(std::uint64_t sequence, std::string_view nonce,
                                      std::string_view ciphertext) const;
  Key link_key() const;

  Key identity_seed_{}, exchange_secret_{};
  std::string route_id_, desktop_identity_key_, desktop_exchange_key_;
  std::string identity_key_, exchange_key_, key_id_, desktop_key_id_;
};

}  // namespace velmora::fakes
