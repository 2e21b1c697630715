// The encrypted artifact file against an independent reference (Node's
// crypto, vectors under tests/data/artifacts) and the test phone's own
// OpenSSL reader.
#include "velmora/artifacts/artifact_format.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "temp_dir.hpp"
#include "test_phone.hpp"
#include "velmora/common/json.hpp"
#include "velmora/remote_crypto/base64url.hpp"
#include "velmora/remote_crypto/crypto.hpp"

namespace velmora::artifacts {
namespace {

// Reads two hex digits per byte. The loop needs i + 1 < size, so an odd last digit is skipped.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

remote::Key32 key_from_hex(std::string_view hex) {
  // The key is value-initialised, so hex shorter than 32 bytes leaves the tail zero.
  remote::Key32 key{};
  const auto bytes = from_hex(hex);
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// The pattern is byte i = (31 i + 7) mod 256, for example 7, 38, 69. The same size always gives
// the same bytes, which the per-vector sha256 check relies on.
std::vector<std::uint8_t> plaintext(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((31 * i + 7) & 0xff);
  return out;
}

// Reads from the file's own descriptor in 64 KiB pieces until read returns 0 or -1. The descriptor
// is closed here, so the caller owns nothing afterwards.
std::string read_all(const EncryptedArtifact& file) {
  auto fd = file.open_reader();
  EXPECT_TRUE(fd.ok());
  std::string out;
  char buffer[65'536];
  ssize_t n = 0;
  while ((n = ::read(*fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  ::close(*fd);
  return out;
}

class ArtifactFormatTest : public ::testing::Test {
 protected:
  // Loads the shared vector file, the desktop's two secrets, the peer device's route and public
  // keys, and the 8-byte nonce prefix that makes encryption repeatable.
  ArtifactFormatTest() {
    std::ifstream in(std::string(VELMORA_TESTDATA_DIR) + "/artifacts/artifact_vectors.json");
    std::stringstream ss;
    ss << in.rdbuf();
    v = *json::parse(ss.str());
    keys.identity_seed = key_from_hex(text("desktop_identity_seed"));
    keys.exchange_secret = key_from_hex(text("desktop_exchange_secret"));
    device.route_id = text("route_id");
    device.peer_identity_public_key = text("phone_identity_key");
    device.peer_exchange_public_key = text("phone_exchange_key");
    const auto prefix_bytes = from_hex(text("nonce_prefix"));
    std::copy(prefix_bytes.begin(), prefix_bytes.end(), prefix.begin());
    // Every temporary file of these tests goes to a folder of their own.
    old_tmpdir = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    // The redirection happens before any encryption, so tmp_empty can show that no temporary file
    // outlives its artifact. The destructor unsets TMPDIR when it was unset or empty before.
    setenv("TMPDIR", tmp.path().c_str(), 1);
  }
  ~ArtifactFormatTest() override {
    if (old_tmpdir.empty()) unsetenv("TMPDIR");
    else setenv("TMPDIR", old_tmpdir.c_str(), 1);
  }

  // Looks up a string field at the top level of the vector file.
  const std::string& text(std::string_view key) const { return v.find(key)->as_string(); }

  // The phone gets its own secrets plus the desktop's public keys, derived from the same keys the
  // desktop encrypts with.
  fakes::TestPhone phone() const {
    return fakes::TestPhone(key_from_hex(text("phone_identity_seed")),
                            key_from_hex(text("phone_exchange_secret")), text("route_id"),
                            remote::b64url_encode(remote::ed25519_public_key(keys)),
                            remote::b64url_encode(remote::x25519_public_key(keys)));
  }

  // The size comes from the plaintext and the digest from the caller. Tests change either one to
  // make the context disagree with the bytes.
  ArtifactContext context(std::span<const std::uint8_t> plain, const std::string& sha) const {
    std::uint64_t expires = 0;
    v.find("expires_at")->get_u64(expires);
    return ArtifactContext{text("route_id"),
                           text("artifact_id"),
                           text("remote_session_id"),
                           text("task_id"),
                           text("file_name"),
                           text("media_type"),
                           sha,
                           plain.size(),
                           expires};
  }

  // Mirrors the context as the phone receives it in the event; the route id is not among these
  // fields.
  fakes::TestPhone::ArtifactNotice notice(const ArtifactContext& c) const {
    return {std::string(c.remote_session_id),
            std::string(c.task_id),
            std::string(c.artifact_id),
            std::string(c.file_name),
            std::string(c.media_type),
            std::string(c.sha256),
            c.size,
            c.expires_at};
  }

  bool tmp_empty() const { return std::filesystem::is_empty(tmp.path()); }

  test::TempDir tmp;
  std::string old_tmpdir;
  json::Value v;
  remote::DesktopKeys keys;
  remote::PersistedDevice device;
  std::array<std::uint8_t, 8> prefix{};
};

TEST_F(ArtifactFormatTest, MatchesTheReferenceByteForByteAndOpensOnThePhone) {
  const auto reader = phone();
  for (const auto& vector : v.find("vectors")->as_array()) {
    std::uint64_t size = 0;
    vector.find("size")->get_u64(size);
    SCOPED_TRACE("plaintext of " + std::to_string(size) + " bytes");
    const auto plain = plaintext(size);
    const std::string sha = remote::b64url_encode(remote::sha256(plain));
    ASSERT_EQ(sha, vector.find("sha256")->as_string());
    const auto ctx = context(plain, sha);
    // With the fixed prefix the output is repeatable, so it can be compared with the reference
    // bytes.
    auto file = encrypt_remote_artifact(keys, device, ctx, plain, prefix);
    ASSERT_TRUE(file.ok()) << file.error();

    std::uint64_t expected_size = 0;
    vector.find("ciphertext_size")->get_u64(expected_size);
    EXPECT_EQ(file->ciphertext_size(), expected_size);
    EXPECT_EQ(file->ciphertext_size(), artifact_ciphertext_size(size));
    EXPECT_EQ(file->ciphertext_sha256(), vector.find("ciphertext_sha256")->as_string());
    const std::string bytes = read_all(*file);
    ASSERT_EQ(bytes.size(), expected_size);
    EXPECT_EQ(from_hex(vector.find("header")->as_string()),
              std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + ARTIFACT_HEADER_SIZE));
    // Walks the file as a header followed by records, each holding up to one chunk of ciphertext
    // and a 16-byte tag. The last record holds whatever plaintext remains.
    std::size_t at = ARTIFACT_HEADER_SIZE;
    std::size_t remaining = size;
    for (const auto& tag : vector.find("tags")->as_array()) {
      const std::size_t m = std::min<std::size_t>(remaining, ARTIFACT_CHUNK_SIZE);
      at += m;
      EXPECT_EQ(from_hex(tag.as_string()),
                std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                          bytes.begin() + static_cast<std::ptrdiff_t>(at + 16)));
      at += 16;
      remaining -= m;
    }
    // The tags listed in the vector account for the whole file, with no bytes after the last tag.
    EXPECT_EQ(at, bytes.size());
    EXPECT_EQ(reader.open_artifact(bytes, notice(ctx)), std::string(plain.begin(), plain.end()));
  }
}

// Every byte of a one-chunk file, and of a four-chunk file every header and
// tag byte plus a stride through the ciphertext; cut and extended files too.
TEST_F(ArtifactFormatTest, ThePhoneRefusesEveryTamperedByte) {
  const auto reader = phone();
  for (std::size_t size : {std::size_t{1}, std::size_t{3 * 65'536 + 5}}) {
    SCOPED_TRACE(size);
    const auto plain = plaintext(size);
    const std::string sha = remote::b64url_encode(remote::sha256(plain));
    const auto ctx = context(plain, sha);
    auto file = encrypt_remote_artifact(keys, device, ctx, plain, prefix);
    ASSERT_TRUE(file.ok()) << file.error();
    const std::string good = read_all(*file);
    ASSERT_TRUE(reader.open_artifact(good, notice(ctx)));
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < good.size(); ++i) {
      // Gives the offset inside a chunk-plus-tag record counted from the end of the header. The
      // min keeps the subtraction from wrapping for header bytes.
      const std::size_t in_chunk = (i - std::min(i, ARTIFACT_HEADER_SIZE)) % (ARTIFACT_CHUNK_SIZE + 16);
      const bool tag =
          i >= ARTIFACT_HEADER_SIZE && (in_chunk >= ARTIFACT_CHUNK_SIZE || i + 16 >= good.size());
      // A small file has every byte flipped. A large one has every header and tag byte flipped,
      // plus every 251st byte.
      if (size < 100 || i < ARTIFACT_HEADER_SIZE || tag || i % 251 == 0) positions.push_back(i);
    }
    for (std::size_t i : positions) {
      std::string bad = good;
      bad[i] = static_cast<char>(bad[i] ^ 0x01);
      EXPECT_FALSE(reader.open_artifact(bad, notice(ctx))) << "byte " << i;
    }
    // A file cut by one byte and one extended by one byte are both refused.
    EXPECT_FALSE(reader.open_artifact(good.substr(0, good.size() - 1), notice(ctx)));
    EXPECT_FALSE(reader.open_artifact(good + '\0', notice(ctx)));
    // The event's fields are bound as well.
    auto other = notice(ctx);
    // The file name never appears in the file, yet changing it in the notice makes opening fail.
    other.file_name = "other.pdf";
    EXPECT_FALSE(reader.open_artifact(good, other));
  }
}

TEST_F(ArtifactFormatTest, FreshIdsGiveFreshFilesAndTheFileGoesWithItsOwner) {
  const auto plain = plaintext(65'537);
  const std::string sha = remote::b64url_encode(remote::sha256(plain));
  auto ctx = context(plain, sha);
  std::string first;
  {
    auto file = encrypt_remote_artifact(keys, device, ctx, plain, prefix);
    ASSERT_TRUE(file.ok());
    first = read_all(*file);
  }
  // An id of sixteen bytes, each 10, encoded the same way as the other ids.
  const std::string other_id = remote::b64url_encode(std::vector<std::uint8_t>(16, 10));
  ctx.artifact_id = other_id;
  auto second = encrypt_remote_artifact(keys, device, ctx, plain, prefix);
  ASSERT_TRUE(second.ok());
  const std::string again = read_all(*second);
  // With the same keys and prefix, changing only the artifact id changes the bytes from offset 24
  // onward, both in the header and in the body.
  EXPECT_NE(first.substr(24, 32), again.substr(24, 32));
  EXPECT_NE(first.substr(56), again.substr(56));
  EXPECT_TRUE(phone().open_artifact(again, notice(ctx)));
  // Without a given prefix each file draws its own.
  auto random_a = encrypt_remote_artifact(keys, device, ctx, plain);
  auto random_b = encrypt_remote_artifact(keys, device, ctx, plain);
  ASSERT_TRUE(random_a.ok() && random_b.ok());
  // Without a prefix the eight bytes at offset 16, as many as the prefix, differ between two
  // calls.
  EXPECT_NE(read_all(*random_a).substr(16, 8), read_all(*random_b).substr(16, 8));
  EXPECT_TRUE(phone().open_artifact(read_all(*random_a), notice(ctx)));
  // Every file made here has been released by now, and none is left in the test folder.
  EXPECT_TRUE(tmp_empty());
}

TEST_F(ArtifactFormatTest, RefusesBadInputsWithoutLeavingAFile) {
  const auto plain = plaintext(10);
  const std::string sha = remote::b64url_encode(remote::sha256(plain));
  remote::PersistedDevice no_exchange = device;
  // One device has no exchange key at all, and the next has one that is not a key.
  no_exchange.peer_exchange_public_key.reset();
  remote::PersistedDevice bad_exchange = device;
  bad_exchange.peer_exchange_public_key = "not-a-key";
  auto wrong_size = context(plain, sha);
  wrong_size.size = 11;
  const std::string other_sha = remote::b64url_encode(remote::sha256(plaintext(9)));
  auto wrong_sha = context(plain, other_sha);
  struct Row {
    const char* name;
    ArtifactContext ctx;
    const remote::PersistedDevice* dev;
    const char* error;
  };
  const Row rows[] = {
      {"size differs", wrong_size, &device, "invalid Remote artifact plaintext"},
      {"digest differs", wrong_sha, &device, "invalid Remote artifact plaintext"},
      {"no exchange key", context(plain, sha), &no_exchange, "peer exchange key is not established"},
      {"bad exchange key", context(plain, sha), &bad_exchange, "invalid peer exchange key"},
  };
  for (const auto& row : rows) {
    // No prefix is given here; the failure has to come before any output is written.
    auto file = encrypt_remote_artifact(keys, *row.dev, row.ctx, plain);
    ASSERT_FALSE(file.ok()) << row.name;
    EXPECT_EQ(file.error(), row.error) << row.name;
  }
  EXPECT_TRUE(tmp_empty());
}

// The largest plaintext fills the largest file exactly; one more byte is
// refused. Untouched anonymous pages keep this cheap in memory.
TEST_F(ArtifactFormatTest, SizeLimitIsExact) {
  // One byte more than the largest allowed plaintext.
  const std::size_t span = MAX_LOCAL_ARTIFACT_BYTES + 1;
  // A read-only anonymous mapping, so every byte reads as zero.
  void* pages = ::mmap(nullptr, span, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  const std::span<const std::uint8_t> zeros(static_cast<const std::uint8_t*>(pages), span);
  const auto largest = zeros.first(MAX_LOCAL_ARTIFACT_BYTES);
  const std::string sha = remote::b64url_encode(remote::sha256(largest));
  {
    auto file = encrypt_remote_artifact(keys, device, context(largest, sha), largest, prefix);
    ASSERT_TRUE(file.ok()) << file.error();
    // The largest plaintext produces exactly the largest ciphertext.
    EXPECT_EQ(file->ciphertext_size(), MAX_ARTIFACT_CIPHERTEXT_BYTES);
  }
  // This passes the whole mapping, one byte past the limit, with the digest of the smaller span.
  auto over = encrypt_remote_artifact(keys, device, context(zeros, sha), zeros, prefix);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "invalid Remote artifact plaintext");
  ::munmap(pages, span);
  // Neither the accepted nor the refused case leaves a file behind.
  EXPECT_TRUE(tmp_empty());
}

}  // namespace
}  // namespace velmora::artifacts
