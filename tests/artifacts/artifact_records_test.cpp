// The strict readers of the relay's replies, the grant request's exact bytes,
// and the publishing rules.
#include "velmora/artifacts/artifact_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmora::artifacts {
namespace {

// The grant reply must carry exactly its six keys. A full 64-bit expires_at is read without loss.
// The stored reply may be followed by whitespace, but it must have exactly its two keys with
// string values.
TEST(ArtifactRecordsTest, RelayRepliesAreReadExactly) {
  const std::string grant =
      R"({"artifact_id":"a","upload_token":"t","upload_expires_at":5,"expires_at":18446744073709551615,)"
      R"("ciphertext_sha256":"h","ciphertext_size":56})";
  auto read = read_grant_response(grant);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->expires_at, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(read->ciphertext_size, 56u);
  // Dropping the closing brace and appending a member turns the valid reply into one with a
  // seventh key, and that alone makes it fail.
  EXPECT_FALSE(read_grant_response(grant.substr(0, grant.size() - 1) + R"(,"seventh":1})").ok());
  EXPECT_FALSE(read_grant_response(R"({"artifact_id":"a"})").ok());
  // Two valid objects back to back fail, so nothing may follow the object except whitespace.
  EXPECT_FALSE(read_grant_response(grant + grant).ok());

  // The trailing CR, LF, tab and space are JSON whitespace and are accepted after the object.
  EXPECT_TRUE(read_stored_response(R"({"status":"stored","artifact_id":"a"})"
                                   "\r\n\t ")
                  .ok());
  EXPECT_FALSE(read_stored_response(R"({"status":"stored"})").ok());
  EXPECT_FALSE(read_stored_response(R"({"status":"stored","artifact_id":"a","x":0})").ok());
  // A status that is a number fails even though the key set is right.
  EXPECT_FALSE(read_stored_response(R"({"status":1,"artifact_id":"a"})").ok());
}

TEST(ArtifactRecordsTest, GrantRequestIsCompactInFieldOrder) {
  std::string out = "prefix:";
  // The writer appends to `out` instead of replacing it, so the prefix survives. It writes the
  // fields in the order route_id, artifact_id, ciphertext_sha256, ciphertext_size, expires_at,
  // with no spaces. The largest 64-bit value is printed in full.
  ASSERT_TRUE(write_artifact_grant_request({"r", "a", "h", 65'608, 18446744073709551615ULL}, out).ok());
  EXPECT_EQ(out,
            R"(prefix:{"route_id":"r","artifact_id":"a","ciphertext_sha256":"h","ciphertext_size":65608,)"
            R"("expires_at":18446744073709551615})");
}

TEST(ArtifactRecordsTest, NamesAndMediaTypes) {
  const std::string c1 = "a\xC2\x85z";  // U+0085, a C1 control
  struct Row {
    std::string name;
    bool ok;
  };
  // Names of 255 'a' pass and 256 fail. Names that are empty or only whitespace fail, and
  // ideographic space counts as whitespace. "." and ".." fail while "..." passes. Slash,
  // backslash, tab, DEL and C1 controls fail anywhere in a name, yet a no-break space between
  // letters is accepted.
  const Row names[] = {
      {"report.pdf", true},
      {"résumé 2026.pdf", true},
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {"", false},
      {"   ", false},
      {"\xE3\x80\x80", false},  // ideographic space only
      {".", false},
      {"..", false},
      {"...", true},
      {"a/b", false},
      {"a\\b", false},
      {"a\tb", false},
      {"a\x7f", false},
      {c1, false},
      {"a\xC2\xA0z", true},
  };
  for (const auto& row : names) EXPECT_EQ(is_valid_artifact_name(row.name), row.ok) << row.name;

  // A media type needs exactly one slash with a non-empty type and subtype of at most 64
  // characters each. Token punctuation such as !#$&^_+-. is allowed, while parameters, spaces and
  // '@' fail.
  const Row types[] = {
      {"application/vnd.a-b+json", true},
      {"text/plain", true},
      {"a/b!#$&^_", true},
      {std::string(64, 't') + "/" + std::string(64, 's'), true},
      {std::string(65, 't') + "/s", false},
      {"t/" + std::string(65, 's'), false},
      {"/plain", false},
      {"text/", false},
      {"text", false},
      {"text/plain/x", false},
      {"text/plain; charset=utf-8", false},
      {" text/plain", false},
      {"text/pl@in", false},
  };
  for (const auto& row : types) EXPECT_EQ(is_valid_media_type(row.name), row.ok) << row.name;
}

TEST(ArtifactRecordsTest, PublishableEntries) {
  auto entry = [](std::string path, std::string name) {
    // The baseline entry passes the rules, and each row below changes one field of it.
    return LocalArtifact{std::move(path), std::nullopt, std::move(name), "file", 1, 1.0};
  };
  struct Row {
    const char* what;
    LocalArtifact a;
    bool ok;
  };
  // -0.0 compares equal to 0.0, so it passes as a time, while -0.001 fails. NaN and infinity fail
  // as well.
  LocalArtifact negative_zero = entry("a", "a");
  negative_zero.modified_at = -0.0;
  LocalArtifact negative = entry("a", "a");
  negative.modified_at = -0.001;
  LocalArtifact nan = entry("a", "a");
  nan.modified_at = std::nan("");
  LocalArtifact infinite = entry("a", "a");
  infinite.modified_at = std::numeric_limits<double>::infinity();
  // 104'831'944 is the largest size accepted, and one byte more fails.
  LocalArtifact largest = entry("a", "a");
  largest.size = 104'831'944;
  LocalArtifact too_large = entry("a", "a");
  too_large.size = 104'831'945;
  // A path must be relative, with no empty, "." or ".." segments, no backslash and no control
  // characters. The name must equal its last segment exactly, including case. 4'090 characters
  // plus "/a.txt" make 4'096, which passes, and one more fails.
  const Row rows[] = {
      {"two segments", entry("out/a.txt", "a.txt"), true},
      {"name differs in case", entry("out/a.txt", "A.txt"), false},
      {"dot-dot segment", entry("out/../a.txt", "a.txt"), false},
      {"dot segment", entry("./a.txt", "a.txt"), false},
      {"empty segment", entry("out//a.txt", "a.txt"), false},
      {"leading slash", entry("/out/a.txt", "a.txt"), false},
      {"trailing slash", entry("out/", ""), false},
      {"backslash", entry("out\\a.txt", "out\\a.txt"), false},
      {"control in path", entry("o\nut/a.txt", "a.txt"), false},
      {"empty path", entry("", ""), false},
      {"long path", entry(std::string(4'091, 'd') + "/a.txt", "a.txt"), false},
      {"longest path", entry(std::string(4'090, 'd') + "/a.txt", "a.txt"), true},
      {"negative zero time", negative_zero, true},
      {"negative time", negative, false},
      {"NaN time", nan, false},
      {"infinite time", infinite, false},
      {"largest size", largest, true},
      {"size over the cap", too_large, false},
  };
  for (const auto& row : rows) EXPECT_EQ(is_publishable_local_artifact(row.a), row.ok) << row.what;
}

TEST(ArtifactRecordsTest, CollectKeepsTheFirstQualifyingOccurrenceInOrder) {
  auto entry = [](std::string path, double at, std::string kind = "file") {
    const auto slash = path.rfind('/');
    // The name is taken from the text after the last slash, so every entry is consistent except
    // "bad/", whose name is empty.
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return LocalArtifact{std::move(path), std::nullopt, std::move(name), std::move(kind), 1, at};
  };
  std::vector<LocalArtifact> list = {
      entry("old.txt", 97.9), entry("b.txt", 100.0, "first"),
      entry("a.txt", 99.0),   entry("b.txt", 101.0, "second"),
      entry("c.txt", 50.0),   entry("c.txt", 120.0, "late"),
      entry("bad/", 120.0),
  };
  // With a cutoff of 98.0, old.txt (97.9) and the first c.txt (50.0) are dropped as too old. The
  // second b.txt is dropped as a repeat even though it is newer. bad/ is not publishable. The
  // survivors b, a and the later c keep their original order, and the list is changed in place.
  collect_publishable_artifact(list, 98.0);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].path, "b.txt");
  EXPECT_EQ(list[0].kind, "first");
  EXPECT_EQ(list[1].path, "a.txt");
  EXPECT_EQ(list[2].kind, "late");  // the first c.txt was too old, so the second is kept
}

}  // namespace
}  // namespace velmora::artifacts
