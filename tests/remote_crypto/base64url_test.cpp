/*
 * Tests the base64url codec: plain encoding and decoding, the decoded-size query, decoding into
 * the text's own storage, encoding a byte tail in place, appending, and the fixed-length id, key
 * and nonce decoders. Decoding is held to one canonical form. Padding, '+' and '/', whitespace,
 * non-ASCII bytes, impossible lengths and nonzero leftover bits are all refused. Because of that,
 * every text the decoder accepts must encode back to exactly itself.
 */
#include "velmora/remote_crypto/base64url.hpp"

#include <gtest/gtest.h>

namespace velmora::remote {
namespace {

TEST(Base64Url, EncodesWithUrlAlphabetAndNoPadding) {
  // Three bytes fill exactly one four-character group, so nothing partial or padded follows; these
  // byte values produce the two characters where base64url differs from standard base64.
  const std::vector<std::uint8_t> bytes{0xfb, 0xff, 0xbf};
  EXPECT_EQ(b64url_encode(bytes), "-_-_");
  // Partial groups are cut short rather than padded: one byte (8 bits) needs ceil(8/6) = 2
  // characters and two bytes (16 bits) need 3.
  EXPECT_EQ(b64url_encode(std::vector<std::uint8_t>{'f'}), "Zg");
  EXPECT_EQ(b64url_encode(std::vector<std::uint8_t>{'f', 'o'}), "Zm8");
  EXPECT_EQ(b64url_encode(std::vector<std::uint8_t>{}), "");
}

struct DecodeCase {
  const char* text;
  bool accepted;
};

TEST(Base64Url, DecodesOnlyCanonicalText) {
  const DecodeCase cases[] = {
      {"", true},      {"Zg", true},     {"Zm8", true},     {"Zm9v", true},
      {"-_-_", true},  {"Zh", false},   // stray bits in the last character
      {"Zm9", false},                   // stray bits after two bytes
      {"Zg==", false}, {"Zg=", false},  // padding
      {"Z", false},                     // length 1 mod 4
      {"+/+/", false}, {"Zm 9v", false}, {"Zm9v\n", false}, {"Zm\xc3\xa9", false},
  };
  // The same table is used both ways: the accepted flag is checked, and each accepted text is then
  // re-encoded.
  for (const auto& c : cases) {
    auto out = b64url_decode(c.text);
    EXPECT_EQ(out.has_value(), c.accepted) << c.text;
    if (out) {
      // Re-encoding to the identical text proves that the decoder accepted only the one spelling
      // the encoder would write for those bytes.
      EXPECT_EQ(b64url_encode(*out), c.text);
    }
  }
}

TEST(Base64Url, SizeAndInPlaceDecodeAgreeWithDecode) {
  const DecodeCase cases[] = {
      {"", true},        {"Zg", true},       {"Zm8", true},       {"Zm9vYmFy", true},
      {"-_-_Zm8", true}, {"Zm9vYmFh", true}, {"Zh", false},       {"Zm9", false},
      {"Zm9v+A", false}, {"Zm9vY", false},   {"Zm9vYmF=", false},
  };
  for (const auto& c : cases) {
    const std::string_view text = c.text;
    const auto size = b64url_decoded_size(text);
    EXPECT_EQ(size.has_value(), c.accepted) << text;
    // Decoding into the text's own storage gives the same bytes.
    std::string buffer(text);
    // The output pointer aliases the input string. This works because every four characters yield
    // at most three bytes, so writing always stays behind reading.
    const auto written = b64url_decode_to(buffer, reinterpret_cast<std::uint8_t*>(buffer.data()));
    EXPECT_EQ(written.has_value(), c.accepted) << text;
    if (!c.accepted || !size || !written) continue;
    EXPECT_EQ(*size, *written) << text;
    const auto bytes = b64url_decode(text);
    ASSERT_TRUE(bytes) << text;
    // Only the first *written bytes are compared; the rest of the buffer still holds leftover
    // input text.
    EXPECT_EQ(
        std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*written)),
        *bytes)
        << text;
  }
}

TEST(Base64Url, EncodesATailInPlaceAsEncodeDoes) {
  // Every remainder length, and one long enough to span many groups.
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 3000u}) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    std::string buffer = "head\n";
    buffer.append(bytes.begin(), bytes.end());
    // Offset 5 is the length of "head\n", so only the raw bytes after it are replaced by their
    // encoding. The string grows by a third, since 3 bytes become 4 characters.
    b64url_encode_tail(buffer, 5);
    EXPECT_EQ(buffer, "head\n" + b64url_encode(bytes)) << n;
    std::string appended = "x";
    b64url_append(appended, bytes);
    EXPECT_EQ(appended, "x" + b64url_encode(bytes)) << n;
  }
}

TEST(Base64Url, FixedSizeDecoders) {
  const std::string a22(22, 'A');
  // 22 characters carry 132 bits, 4 more than 16 bytes need, so those low bits of the last
  // character must be zero.
  EXPECT_TRUE(decode_b64_id16(a22));
  EXPECT_FALSE(decode_b64_id16(a22.substr(0, 21) + "B"));  // non-zero trailing bits
  EXPECT_FALSE(decode_b64_id16(a22 + "=="));
  EXPECT_FALSE(decode_b64_id16(a22.substr(0, 21)));
  EXPECT_FALSE(decode_b64_id16(a22.substr(0, 20) + "+A"));
  EXPECT_FALSE(decode_b64_id16(a22.substr(0, 20) + "/A"));
  // Length alone decides between the id, key and nonce decoders, so a 43-character key is refused
  // here.
  EXPECT_FALSE(decode_b64_id16(std::string(43, 'A')));  // a key, not an id

  const std::string a43(43, 'A');
  EXPECT_TRUE(decode_b64_key32(a43));
  // 43 characters carry 258 bits against the 256 of 32 bytes; 'E' is value 4, while 'B' is value 1
  // and sets a spare bit.
  EXPECT_TRUE(decode_b64_key32(a43.substr(0, 42) + "E"));  // two low bits zero
  EXPECT_FALSE(decode_b64_key32(a43.substr(0, 42) + "B"));
  EXPECT_FALSE(decode_b64_key32(std::string(44, 'A')));
  EXPECT_FALSE(decode_b64_key32(std::string(42, 'A')));

  // 12 bytes are exactly 96 bits, which 16 characters carry with no spare bits, so only that
  // length passes.
  EXPECT_TRUE(decode_b64_nonce12(std::string(16, 'A')));
  EXPECT_FALSE(decode_b64_nonce12(std::string(15, 'A')));
  EXPECT_FALSE(decode_b64_nonce12(std::string(18, 'A')));
}

}  // namespace
}  // namespace velmora::remote
