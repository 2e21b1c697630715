/*
 * Turns a plaintext into the encrypted artifact file and hands it over as an owned, still-open
 * temporary file. The plaintext is first checked against the declared size and hash. A context
 * hash is built over every `ArtifactContext` field, and an AES-256-GCM key is derived by HKDF from
 * the key agreement with the device. The 56-byte header is written, then each chunk is sealed with
 * a nonce of the 8-byte prefix and the chunk index, and an AAD of the header and a chunk
 * transcript. The SHA-256 of every byte written becomes the file's ciphertext hash. Until the
 * final hand-over, any failure lets `TempFile` close the file and unlink it.
 */
#include "velmora/artifacts/artifact_format.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "velmora/common/file_io.hpp"
#include "velmora/remote_crypto/base64url.hpp"
#include "velmora/remote_crypto/crypto.hpp"
#include "velmora/remote_crypto/transcript.hpp"

namespace velmora::artifacts {
namespace {

// Failures report one of a few fixed texts and never the underlying cause.
constexpr const char* kPlaintextInvalid = "invalid Remote artifact plaintext";
constexpr const char* kEncryptFailed = "Remote artifact encryption failed";
constexpr const char* kWriteFailed = "could not write encrypted Remote artifact";

// Writes the low `bytes` bytes of `value`, most significant first: 65,536 in 4 bytes becomes 00 01
// 00 00.
void put_be(std::uint8_t* out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value & 0xff);
    value >>= 8;
  }
}

// File name and media type enter the context transcript as base64url of their bytes rather than
// raw text.
std::string b64_text(std::string_view text) { return remote::b64url_encode(remote::as_bytes(text)); }

// A new file nobody else can open: unnamed where the file system allows it,
// so even a crash leaves nothing; else created exclusively with mode 0600.
struct TempFile {
  file_io::UniqueFd fd;
  std::filesystem::path path;
  // Closes before unlinking. The path is empty for an unnamed file and after a hand-over, so only
  // a named file still owned here is removed.
  ~TempFile() {
    fd = file_io::UniqueFd();
    if (!path.empty()) ::unlink(path.c_str());
  }
};

bool create_temp_file(TempFile& out) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return false;
  // O_TMPFILE takes the directory itself and needs file-system support. Where the open fails, the
  // named fallback is used.
  out.fd = file_io::UniqueFd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (out.fd.valid()) return true;
  std::string name = (dir / ".tmpXXXXXX").string();
  // mkostemp replaces the XXXXXX in `name` in place, so afterwards `name` holds the real path.
  out.fd = file_io::UniqueFd(::mkostemp(name.data(), O_CLOEXEC));
  if (!out.fd.valid()) return false;
  // Recording the path is what makes the destructor unlink the named file.
  out.path = name;
  return true;
}

bool write_all(const file_io::UniqueFd& fd, const std::uint8_t* data, std::size_t size) {
  return file_io::write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(data), size)).ok();
}

}  // namespace

EncryptedArtifact::EncryptedArtifact(int fd, std::filesystem::path path, std::string ciphertext_sha256,
                                     std::uint64_t ciphertext_size)
    : fd_(fd),
      path_(std::move(path)),
      ciphertext_sha256_(std::move(ciphertext_sha256)),
      ciphertext_size_(ciphertext_size) {}

// Emptying the source's path keeps the moved-from object's destructor from unlinking the file now
// owned here.
EncryptedArtifact::EncryptedArtifact(EncryptedArtifact&& other) noexcept
    : fd_(std::move(other.fd_)),
      path_(std::exchange(other.path_, {})),
      ciphertext_sha256_(std::move(other.ciphertext_sha256_)),
      ciphertext_size_(other.ciphertext_size_) {}

EncryptedArtifact::~EncryptedArtifact() {
  fd_ = file_io::UniqueFd();
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<int> EncryptedArtifact::open_reader() const {
  // Through the descriptor, so an unnamed file can be opened a second time.
  const int fd = fd_.get();
  // Reopening through /proc gives a new open file with its own offset at 0. The writer's offset
  // sits at the end.
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  file_io::UniqueFd reader(fd < 0 ? -1 : ::open(proc.c_str(), O_RDONLY | O_CLOEXEC));
  // Without /proc: a duplicate, which shares the offset the writer no longer uses.
  if (!reader.valid() && fd >= 0) {
    reader = file_io::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    // A duplicate that cannot be rewound to 0 is closed and counts as a failure.
    if (reader.valid() && ::lseek(reader.get(), 0, SEEK_SET) != 0) reader = file_io::UniqueFd();
  }
  if (!reader.valid()) return fail("could not read encrypted Remote artifact");
  // Ownership of the new descriptor passes to the caller.
  return reader.release();
}

std::uint64_t artifact_ciphertext_size(std::uint64_t plaintext_size) {
  // The chunk count rounds up: 100,000 bytes give 2 chunks and 56 + 100,000 + 32 = 100,088 bytes.
  // An empty plaintext gives 0 chunks and a 56-byte file.
  const std::uint64_t chunks =
      plaintext_size / ARTIFACT_CHUNK_SIZE + (plaintext_size % ARTIFACT_CHUNK_SIZE ? 1 : 0);
  return ARTIFACT_HEADER_SIZE + plaintext_size + ARTIFACT_TAG_SIZE * chunks;
}

std::string artifact_chunk_aad(const ArtifactContext& context, std::span<const std::uint8_t> header,
                               std::span<const std::uint8_t> context_hash, std::uint32_t index,
                               std::size_t length) {
  std::string aad(reinterpret_cast<const char*>(header.data()), header.size());
  // Index and length are in the AAD, so a chunk at another position or of another length is sealed
  // under different associated data.
  aad += remote::join_transcript({labels::kChunk, context.route_id, context.artifact_id,
                                  remote::b64url_encode(context_hash), std::to_string(index),
                                  std::to_string(length)});
  return aad;
}

Result<EncryptedArtifact> encrypt_remote_artifact(const remote::DesktopKeys& keys,
                                                  const remote::PersistedDevice& device,
                                                  const ArtifactContext& context,
                                                  std::span<const std::uint8_t> plaintext,
                                                  std::optional<std::array<std::uint8_t, 8>> nonce_prefix) {
  const std::uint64_t n = plaintext.size();
  // The declared size and the local bound are checked before any hashing or key work.
  if (n != context.size || n > MAX_LOCAL_ARTIFACT_BYTES) return fail(kPlaintextInvalid);
  if (remote::b64url_encode(remote::sha256(plaintext)) != context.sha256) return fail(kPlaintextInvalid);

  const remote::Digest32 context_hash = remote::sha256(remote::join_transcript(
      {labels::kContext, context.route_id, context.artifact_id, context.remote_session_id, context.task_id,
       b64_text(context.file_name), b64_text(context.media_type), std::to_string(context.size),
       context.sha256, std::to_string(context.expires_at)}));

  // Tests may inject the prefix. Otherwise it is random, so each file uses fresh nonces.
  std::array<std::uint8_t, 8> prefix{};
  if (nonce_prefix) prefix = *nonce_prefix;
  else VELMORA_TRY(remote::random_bytes(prefix));

  // Layout: "VLA1", the chunk size in 4 bytes, the plaintext length in 8, the nonce prefix in 8
  // and the context hash in 32, for 56 bytes in all.
  std::array<std::uint8_t, ARTIFACT_HEADER_SIZE> header{};
  std::memcpy(header.data(), "VLA1", 4);
  put_be(header.data() + 4, ARTIFACT_CHUNK_SIZE, 4);
  put_be(header.data() + 8, n, 8);
  std::memcpy(header.data() + 16, prefix.data(), prefix.size());
  std::memcpy(header.data() + 24, context_hash.data(), context_hash.size());

  auto agreement = remote::artifact_key_agreement(keys, device);
  if (!agreement.ok()) return std::move(agreement).take_error();
  const remote::Digest32 salt =
      remote::sha256(remote::join_transcript({labels::kSalt, context.route_id, context.artifact_id}));
  const std::string info =
      remote::join_transcript({labels::kKey, context.route_id, agreement->local_identity_public_key,
                               agreement->peer_identity_public_key, agreement->local_exchange_public_key,
                               agreement->peer_exchange_public_key, remote::b64url_encode(context_hash)});
  // The info binds both sides' identity and exchange keys and the context hash. The shared secret
  // is wiped next, whether or not derivation succeeded.
  auto key = remote::hkdf_sha256(agreement->shared_secret, salt, remote::as_bytes(info), 32);
  remote::secure_wipe(agreement->shared_secret.data(), agreement->shared_secret.size());
  if (!key.ok()) return fail("Remote artifact key derivation failed");

  auto cipher = remote::GcmChunkSealer::create(*key);
  // The key is wiped as soon as the sealer exists, before its success is even checked.
  remote::secure_wipe(key->data(), key->size());
  if (!cipher) return fail(kEncryptFailed);

  // From here every early return destroys `file`, which closes the file and, if it is named,
  // removes it.
  TempFile file;
  if (!create_temp_file(file)) return fail("could not create encrypted Remote artifact");
  remote::Sha256Stream digest;
  if (!digest.ok()) return fail(kEncryptFailed);
  if (!write_all(file.fd, header.data(), header.size())) return fail(kWriteFailed);
  digest.update(header);

  // One buffer, sized for a full chunk plus its tag, is reused for every chunk.
  std::vector<std::uint8_t> sealed(ARTIFACT_CHUNK_SIZE + ARTIFACT_TAG_SIZE);
  std::array<std::uint8_t, 12> nonce{};
  std::memcpy(nonce.data(), prefix.data(), prefix.size());
  std::uint64_t offset = 0;
  // The loop runs while bytes remain, so an empty plaintext writes the header only.
  for (std::uint64_t i = 0; offset < n; ++i) {
    if (i > 0xffffffffULL) return fail("Remote artifact chunk index overflow");
    const auto index = static_cast<std::uint32_t>(i);
    // Every chunk is 65,536 bytes except the last: 100,000 bytes split into 65,536 and 34,464.
    const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(n - offset, ARTIFACT_CHUNK_SIZE));
    // Nonce bytes 8 to 11 carry the chunk index in big-endian.
    put_be(nonce.data() + 8, index, 4);
    const std::string aad = artifact_chunk_aad(context, header, context_hash, index, m);
    const std::span<std::uint8_t> chunk(sealed.data(), m + ARTIFACT_TAG_SIZE);
    if (!cipher->seal(nonce, remote::as_bytes(aad), plaintext.subspan(offset, m), chunk))
      return fail(kEncryptFailed);
    if (!write_all(file.fd, chunk.data(), chunk.size())) return fail(kWriteFailed);
    digest.update(chunk);
    offset += m;
  }

  struct stat info_stat {};
  if (::fstat(file.fd.get(), &info_stat) != 0) return fail("could not inspect encrypted Remote artifact");
  const auto length = static_cast<std::uint64_t>(info_stat.st_size);
  // The real file length must equal the computed one. At the 104,831,944-byte plaintext bound,
  // 1,600 chunks give 56 + 104,831,944 + 25,600 = 104,857,600 bytes, exactly the ciphertext bound.
  if (length != artifact_ciphertext_size(n) || length > MAX_ARTIFACT_CIPHERTEXT_BYTES)
    return fail("invalid Remote artifact ciphertext size");

  // The digest covers the header and every sealed chunk, that is, the whole file.
  auto file_hash = digest.finish();
  if (!file_hash) return fail(kEncryptFailed);
  // Releasing the descriptor and clearing the path leave `file`'s destructor nothing to close or
  // remove.
  EncryptedArtifact out(file.fd.release(), std::exchange(file.path, {}), remote::b64url_encode(*file_hash),
                        length);
  return out;
}

}  // namespace velmora::artifacts
