// The shared text forms: where each rule draws its line.
#include "velmora/common/encoding.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace velmora {
namespace {

TEST(Encoding, HexAndPercentEscapes) {
  const std::array<std::uint8_t, 4> bytes{0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa5ff");
  EXPECT_EQ(to_hex(bytes, HexCase::upper), "000FA5FF");
  std::string out = "x";
  append_hex(out, std::span<const std::uint8_t>());
  EXPECT_EQ(out, "x");
  const auto letters = [](unsigned char c) { return c >= 'a' && c <= 'z'; };
  EXPECT_EQ(percent_encode("ab c/\xff", letters), "ab%20c%2F%FF");
  EXPECT_EQ(percent_encode("ab c", letters, /*space_as_plus=*/true), "ab+c");
}

TEST(Encoding, DecimalsFitTheirTypeOrFail) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  for (const Case& c :
       {Case{"0", 0}, Case{"+42", 42}, Case{"007", 7}, Case{"18446744073709551615", UINT64_MAX},
        Case{"18446744073709551616", std::nullopt}, Case{"", std::nullopt}, Case{"+", std::nullopt},
        Case{"-1", std::nullopt}, Case{"1 ", std::nullopt}, Case{"++1", std::nullopt}})
    EXPECT_EQ(parse_decimal<std::uint64_t>(c.text), c.value) << '"' << c.text << '"';
  EXPECT_EQ(parse_decimal<std::uint8_t>("255"), 255);
  EXPECT_EQ(parse_decimal<std::uint8_t>("256"), std::nullopt);
}

TEST(Encoding, HeaderNamesAndTheTwoValueRules) {
  EXPECT_TRUE(is_header_name("X-Velmora_1!#$%&'*+.^`|~"));
  for (const char* bad : {"", "a b", "a:b", "a\"b", "(a)"}) EXPECT_FALSE(is_header_name(bad)) << bad;
  // Tabs and visible bytes pass both; bytes above ASCII only the wider rule.
  EXPECT_TRUE(is_header_value("a\tb ~"));
  EXPECT_TRUE(is_ascii_header_value("a\tb ~"));
  EXPECT_TRUE(is_header_value("caf\xc3\xa9"));
  EXPECT_FALSE(is_ascii_header_value("caf\xc3\xa9"));
  for (const char* bad : {"a\rb", "a\nb", "a\x7f", "a\x01"}) {
    EXPECT_FALSE(is_header_value(bad)) << bad;
    EXPECT_FALSE(is_ascii_header_value(bad)) << bad;
  }
}

}  // namespace
}  // namespace velmora
