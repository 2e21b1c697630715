// The encrypted artifact file ("VLA1"): a 56-byte header, then the plaintext
// in chunks of 65,536 bytes, each sealed with AES-256-GCM under a key only
// the desktop and one paired phone can derive. The file is written into a
// temporary file that disappears with its owner. Pure apart from the random
// source and the temporary file; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "velmora/common/file_io.hpp"
#include "velmora/common/result.hpp"
#include "velmora/remote_state/keys.hpp"
#include "velmora/remote_state/records.hpp"

namespace velmora::artifacts {

inline constexpr std::size_t ARTIFACT_CHUNK_SIZE = 65'536;
inline constexpr std::size_t ARTIFACT_HEADER_SIZE = 56;
inline constexpr std::size_t ARTIFACT_TAG_SIZE = 16;
inline constexpr std::uint64_t MAX_LOCAL_ARTIFACT_BYTES = 104'831'944;
inline constexpr std::uint64_t MAX_ARTIFACT_CIPHERTEXT_BYTES = 104'857'600;

namespace labels {
inline constexpr std::string_view kContext = "velmora-remote-artifact-context-v1";
inline constexpr std::string_view kSalt = "velmora-remote-artifact-salt-v1";
inline constexpr std::string_view kKey = "velmora-remote-artifact-key-v1";
inline constexpr std::string_view kChunk = "velmora-remote-artifact-chunk-v1";
}  // namespace labels

// What the file is bound to; every text is the caller's, borrowed for the call.
struct ArtifactContext {
  std::string_view route_id;
  std::string_view artifact_id;
  std::string_view remote_session_id;
  std::string_view task_id;
  std::string_view file_name;
  std::string_view media_type;
  std::string_view sha256;  // base64url of the plaintext's SHA-256
  std::uint64_t size = 0;
  std::uint64_t expires_at = 0;  // ms since the Unix epoch
};

// The encrypted file, open and owned: closing and removing it is the
// destructor's job, so no path out of a caller leaves it behind.
class EncryptedArtifact {
 public:
  EncryptedArtifact(int fd, std::filesystem::path path, std::string ciphertext_sha256,
                    std::uint64_t ciphertext_size);
  EncryptedArtifact(EncryptedArtifact&& other) noexcept;
  EncryptedArtifact& operator=(EncryptedArtifact&&) = delete;
  EncryptedArtifact(const EncryptedArtifact&) = delete;
  ~EncryptedArtifact();

  const std::string& ciphertext_sha256() const { return ciphertext_sha256_; }
  std::uint64_t ciphertext_size() const { return ciphertext_size_; }
  // A second read handle at the file's start (the caller closes it), or
  // "could not read encrypted Remote artifact".
  Result<int> open_reader() const;

 private:
  file_io::UniqueFd fd_;
  std::filesystem::path path_;  // empty for an unnamed file
  std::string ciphertext_sha256_;
  std::uint64_t ciphertext_size_ = 0;
};

// 56 + n + 16 per chunk.
std::uint64_t artifact_ciphertext_size(std::uint64_t plaintext_size);

// The header bytes followed by the chunk transcript of `index` and `length`.
std::string artifact_chunk_aad(const ArtifactContext& context, std::span<const std::uint8_t> header,
                               std::span<const std::uint8_t> context_hash, std::uint32_t index,
                               std::size_t length);

// Encrypts `plaintext` for the phone of `device` into a new temporary file in
// the system's temporary folder. `nonce_prefix` replaces the random one
// (tests only). Fails with one fixed text and leaves no file behind.
Result<EncryptedArtifact> encrypt_remote_artifact(
    const remote::DesktopKeys& keys, const remote::PersistedDevice& device, const ArtifactContext& context,
    std::span<const std::uint8_t> plaintext,
    std::optional<std::array<std::uint8_t, 8>> nonce_prefix = std::nullopt);

}  // namespace velmora::artifacts
