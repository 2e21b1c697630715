// The shared text forms: where each rule draws its line.
#include "velmora/common/encoding.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora {
namespace {

// Hex output has two digits per byte, lower case unless HexCase::upper is passed. Appending an
// empty span leaves the string as it was. The percent_encode predicate picks the bytes that stay
// as they are: here only a–z. So space, '/' and the high byte become %20, %2F and %FF with
// upper-case digits. A space becomes '+' only when space_as_plus is set.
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

TEST(Encoding, HexDigitsAndPercentDecoding) {
  EXPECT_EQ(hex_digit_value('0'), 0);
  EXPECT_EQ(hex_digit_value('a'), 10);
  EXPECT_EQ(hex_digit_value('F'), 15);
  // Each character sits just outside a digit range ('/' before '0', ':' after '9', '@' before 'A',
  // '`' before 'a'), or is a letter past F, and must give -1.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' '}) EXPECT_EQ(hex_digit_value(c), -1) << c;
  struct Case {
    const char* text;
    std::string decoded;
  };
  // Hex digits decode in either case. A '%' without two hex digits after it is kept as text: the
  // trailing "%", "%4", "%4g" and the first '%' of "%%41". The second '%' there still decodes. '+'
  // stays '+'. A decoded zero byte is kept, so that expected string is built with length 2.
  for (const Case& c :
       {Case{"a%20b%2fc", "a b/c"}, Case{"%C3%a9", "\xC3\xA9"}, Case{"%ff%00", std::string("\xFF\0", 2)},
        Case{"100%", "100%"}, Case{"%4", "%4"}, Case{"%4g%%41", "%4g%A"}, Case{"a+b", "a+b"}})
    EXPECT_EQ(percent_decode(c.text), c.decoded) << c.text;
}

// Each case decodes with its form, and nullopt means the text must be refused. The standard form
// needs '=' padding to a multiple of four, and the padding may appear only at the end. Unused bits
// must be zero, so "Zh==" fails where "Zg==" passes. The standard form refuses '-', '_' and
// whitespace. The url form takes '-' and '_' in place of '+' and '/', and refuses any padding.
TEST(Encoding, Base64FormsDecodeOnlyTheirCanonicalText) {
  struct Case {
    const char* text;
    Base64 form;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", Base64::standard, ""},
      {"Zg==", Base64::standard, "f"},
      {"Zm8=", Base64::standard, "fo"},
      {"Zm9v", Base64::standard, "foo"},
      {"+/+/", Base64::standard, "\xfb\xff\xbf"},
      {"Zg", Base64::standard, std::nullopt},    // padding left out
      {"Zg=", Base64::standard, std::nullopt},   // padding cut short
      {"Zh==", Base64::standard, std::nullopt},  // stray bits
      {"Zm9=", Base64::standard, std::nullopt},
      {"Z===", Base64::standard, std::nullopt},
      {"====", Base64::standard, std::nullopt},
      {"Zg==Zm9v", Base64::standard, std::nullopt},  // padding inside
      {"Z=g=", Base64::standard, std::nullopt},
      {"-_-_", Base64::standard, std::nullopt},
      {"Zm9v\n", Base64::standard, std::nullopt},
      {"-_-_", Base64::url, "\xfb\xff\xbf"},
      {"Zg", Base64::url, "f"},
      {"Zg==", Base64::url, std::nullopt},
      {"+/+/", Base64::url, std::nullopt},
  };
  // base64_decoded_size must agree with decoding on both refusal and length. Every accepted text
  // must be exactly what base64_encode writes for its bytes, so each form has one text per byte
  // string.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto decoded = base64_decode(c.text, c.form);
    EXPECT_EQ(decoded.has_value(), c.bytes.has_value());
    EXPECT_EQ(base64_decoded_size(c.text, c.form), c.bytes ? std::optional(c.bytes->size()) : std::nullopt);
    if (!decoded || !c.bytes) continue;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.bytes);
    EXPECT_EQ(base64_encode(*decoded, c.form), c.text);
  }
}

// Lengths 0–5 cover the empty input and each remainder modulo 3, and 3000 covers a long run.
TEST(Encoding, Base64EncodesInPlaceAsItAppends) {
  for (const Base64 form : {Base64::standard, Base64::url}) {
    for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 3000u}) {
      std::vector<std::uint8_t> bytes(n);
      // i*37+11 cut to a byte gives a varied pattern that is the same on every run.
      for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
      std::string appended = "x";
      base64_append(appended, bytes, form);
      std::string buffer = "x";
      buffer.append(bytes.begin(), bytes.end());
      // The raw bytes after position 1 are encoded where they lie, growing the string. The result
      // must match base64_append from the same "x" prefix.
      base64_encode_tail(buffer, 1, form);
      EXPECT_EQ(buffer, appended) << n;
      // Decoding into the text's own storage gives the bytes back.
      std::string text = appended.substr(1);
      // The text is decoded into its own storage, since no byte is written ahead of the text still
      // to be read. written must equal n before the bytes are compared.
      const auto written = base64_decode_to(text, reinterpret_cast<std::uint8_t*>(text.data()), form);
      ASSERT_EQ(written, n);
      EXPECT_EQ(std::vector<std::uint8_t>(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n)),
                bytes);
    }
  }
}

// One leading '+' and any leading zeros are accepted. Empty text, a lone sign, '-', trailing space
// and a doubled sign are refused. UINT64_MAX parses, and one more gives nullopt rather than
// wrapping.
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
  // The bound is the requested type's: 255 fits std::uint8_t, 256 does not.
  EXPECT_EQ(parse_decimal<std::uint8_t>("255"), 255);
  EXPECT_EQ(parse_decimal<std::uint8_t>("256"), std::nullopt);
}

TEST(Encoding, HeaderNamesAndTheTwoValueRules) {
  // Letters, digits and the listed punctuation make a name. Empty text, space, colon, double quote
  // and parentheses do not.
  EXPECT_TRUE(is_header_name("X-Velmora_1!#$%&'*+.^`|~"));
  for (const char* bad : {"", "a b", "a:b", "a\"b", "(a)"}) EXPECT_FALSE(is_header_name(bad)) << bad;
  // Tabs and visible bytes pass both; bytes above ASCII only the wider rule.
  EXPECT_TRUE(is_header_value("a\tb ~"));
  EXPECT_TRUE(is_ascii_header_value("a\tb ~"));
  EXPECT_TRUE(is_header_value("caf\xc3\xa9"));
  EXPECT_FALSE(is_ascii_header_value("caf\xc3\xa9"));
  // CR, LF, DEL and other control bytes fail both value rules.
  for (const char* bad : {"a\rb", "a\nb", "a\x7f", "a\x01"}) {
    EXPECT_FALSE(is_header_value(bad)) << bad;
    EXPECT_FALSE(is_ascii_header_value(bad)) << bad;
  }
}

}  // namespace
}  // namespace velmora
