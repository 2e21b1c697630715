// The strict reader of a session's artifact listing.
#include "velmora/local_agent/artifacts.hpp"

#include <gtest/gtest.h>

namespace velmora::local_agent {
namespace {

// Wraps one entry text, unparsed, in the top-level object, so each row changes a single entry
// while the outer shape stays valid.
std::string listing(const std::string& entry) { return R"({"artifacts":[)" + entry + "]}"; }

// Every field is present and the time has a fraction. This entry is the first accepted row and
// also the one whose values are checked after the table.
constexpr const char* kEntry =
    R"({"path":"out/a.txt","abs_path":"/w/out/a.txt","name":"a.txt","kind":"file",)"
    R"("size":3,"modified_at":1700000000.5})";

TEST(LocalArtifactListTest, ReaderIsStrict) {
  struct Row {
    std::string body;
    bool ok;
  };
  // Accepted rows differ only in allowed freedoms: a trailing newline, an absent or null abs_path,
  // an integer time, or an empty list. Each rejected row breaks one rule: a missing, unknown,
  // repeated or miscased key, a wrong value type, a negative or fractional size, trailing text, or
  // artifacts given as an object.
  const Row rows[] = {
      {listing(kEntry), true},
      {listing(kEntry) + "\n", true},
      {listing(R"({"path":"a","name":"a","kind":"f","size":1,"modified_at":5})"),
       true},  // no abs_path, integer time
      {listing(R"({"path":"a","abs_path":null,"name":"a","kind":"f","size":1,"modified_at":5})"), true},
      {R"({"artifacts":[]})", true},
      {listing(R"({"path":"a","name":"a","size":1,"modified_at":5})"), false},  // no kind
      {listing(R"({"path":"a","name":"a","kind":"f","size":1,"modified_at":5,"extra":1})"), false},
      {listing(R"({"path":"a","name":"a","kind":"f","size":-1,"modified_at":5})"), false},
      {listing(R"({"path":"a","name":"a","kind":"f","size":1.5,"modified_at":5})"), false},
      {listing(R"({"path":"a","name":"a","kind":"f","size":1,"modified_at":"5"})"), false},
      {listing(R"({"path":"a","path":"a","name":"a","kind":"f","size":1,"modified_at":5})"), false},
      {listing(R"({"path":1,"name":"a","kind":"f","size":1,"modified_at":5})"), false},
      {R"({"artifacts":[],"more":true})", false},
      {R"({"Artifacts":[]})", false},
      {R"({})", false},
      {R"({"artifacts":[]} {})", false},
      {R"({"artifacts":{}})", false},
  };
  for (const auto& row : rows) EXPECT_EQ(read_local_artifact_list(row.body).ok(), row.ok) << row.body;
  // The table rows check only ok(); this read checks the values carried over, including the half
  // second of modified_at.
  auto read = read_local_artifact_list(listing(kEntry));
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->artifacts.size(), 1u);
  EXPECT_EQ(read->artifacts[0].path, "out/a.txt");
  EXPECT_EQ(read->artifacts[0].abs_path, "/w/out/a.txt");
  EXPECT_EQ(read->artifacts[0].size, 3u);
  EXPECT_DOUBLE_EQ(read->artifacts[0].modified_at, 1700000000.5);
}

}  // namespace
}  // namespace velmora::local_agent
