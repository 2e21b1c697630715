/*
 * Checks that a Result carries either a value or a message, and that VELMORA_TRY hands a failed
 * Result straight back so the step after it never runs.
 */
#include "velmora/common/result.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

Result<int> half(int n) {
  if (n % 2) return fail("odd: " + std::to_string(n));
  return n / 2;
}

Result<int> quarter(int n) {
  auto h = half(n);
  VELMORA_TRY(h);
  return half(*h);
}

TEST(Result, CarriesValueOrMessageThroughTry) {
  EXPECT_EQ(quarter(8).value(), 2);
  // 6 halves to 3, which is odd, so the second half fails with the message for 3.
  EXPECT_EQ(quarter(6).error(), "odd: 3");
  EXPECT_EQ(quarter(5).error(), "odd: 5");
  Status s = fail("nope");
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "nope");
  EXPECT_TRUE(success().ok());
}

}  // namespace
}  // namespace velmora
