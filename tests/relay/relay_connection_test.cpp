// The connection loop's small rules: close-code names and the back-off sequence.
#include <gtest/gtest.h>

#include "relay_connection.hpp"
#include "relay_live.hpp"

namespace velmora::relay::detail {
namespace {

TEST(RelayLoopRules, CloseCodeNames) {
  const std::pair<std::uint16_t, std::string> cases[] = {
      {1000, "Normal"},        {1001, "Away"},          {1002, "Protocol"},
      {1003, "Unsupported"},   {1005, "Status"},        {1006, "Abnormal"},
      {1007, "Invalid"},       {1008, "Policy"},        {1009, "Size"},
      {1010, "Extension"},     {1011, "Error"},         {1012, "Restart"},
      {1013, "Again"},         {1015, "Tls"},           {3000, "Iana(3000)"},
      {4003, "Library(4003)"}, {4999, "Library(4999)"}, {1004, "Reserved(1004)"},
      {999, "Bad(999)"},       {5000, "Bad(5000)"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(close_code_name(code), name) << code;
}

TEST(RelayLoopRules, BackoffDoublesToThirtyAndResetsWhenHealthy) {
  RelayBackoff backoff;
  std::vector<unsigned> waits;
  for (int i = 0; i < 7; ++i) waits.push_back(backoff.after_failed_attempt());
  EXPECT_EQ(waits, (std::vector<unsigned>{1, 2, 4, 8, 16, 30, 30}));
  EXPECT_EQ(backoff.after_connection(true), 1u);
  EXPECT_EQ(backoff.current(), 1u);
  EXPECT_EQ(backoff.after_connection(false), 1u);
  EXPECT_EQ(backoff.after_connection(false), 2u);
}

}  // namespace
}  // namespace velmora::relay::detail
