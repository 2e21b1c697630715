// The shared semantic-version parser and precedence.
#include <gtest/gtest.h>

#include <iterator>

#include "velmora/common/semver.hpp"

namespace velmora {
namespace {

// Each adjacent pair must compare strictly lower, and strictly higher when swapped, so the list
// checks precedence as one chain. For example, alpha.1 comes before alpha.beta because a numeric
// identifier ranks below an alphanumeric one.
TEST(SemVerPrecedence, FollowsTheStandard) {
  const char* ordered[] = {"0.1.14",      "0.1.15-alpha",  "0.1.15-alpha.1", "0.1.15-alpha.beta",
                           "0.1.15-beta", "0.1.15-beta.2", "0.1.15-beta.11", "0.1.15-rc.1",
                           "0.1.15",      "0.1.16",        "0.2.0",          "1.0.0",
                           "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = SemVer::parse(ordered[i]), b = SemVer::parse(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i];
    EXPECT_LT(compare(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(compare(*b, *a), 0);
  }
  EXPECT_EQ(compare(*SemVer::parse("1.0.0+build.1"), *SemVer::parse("1.0.0+build.2")), 0);
  EXPECT_EQ(SemVer::parse("0.1.15")->to_string(), "0.1.15");
  EXPECT_EQ(SemVer::parse("1.2.3-rc.1+b.5")->to_string(), "1.2.3-rc.1+b.5");
  // Each rejected text breaks one rule: too few parts, a leading zero, an empty pre-release or
  // build, a prefix, an extra part, an empty part or identifier, or a trailing space.
  for (const char* bad : {"0.1", "01.1.1", "1.1.1-", "1.1.1-01", "1.1.1+", "v1.1.1", "1.1.1.1", "1..1", "",
                          "a.b.c", "1.1.1-a..b", "1.1.1 "})
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
}

}  // namespace
}  // namespace velmora
