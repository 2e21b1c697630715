/*
 * Checks the UTF-8 helpers against hand-built byte strings. find_fault locates the first invalid
 * sequence and the length of its maximal bad part. decode_next and to_valid replace each such part
 * with one U+FFFD, append encodes each width, count and utf16_units count over long texts, and
 * trim strips only Unicode White_Space. Each fault case is checked through find_fault,
 * sequence_length and is_valid together, so the three must agree.
 */
#include "velmora/common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::utf8 {
namespace {

// fault is empty for valid text. Otherwise valid_up_to is the offset of the first bad byte and
// error_len the length of its bad part, which is empty when the text ends inside a sequence.
struct FaultCase {
  const char* name;
  std::string text;
  std::optional<Fault> fault;
};

// Two empty faults match, and an empty one never matches a set one; two set faults must agree on
// both fields.
bool same(const std::optional<Fault>& a, const std::optional<Fault>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return a->valid_up_to == b->valid_up_to && a->error_len == b->error_len;
}

TEST(Utf8, FindsTheFirstFaultAndItsMaximalPart) {
  const std::vector<FaultCase> cases = {
      {"empty", "", std::nullopt},
      {"ascii and every width", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},
      {"highest scalar", "\xF4\x8F\xBF\xBF", std::nullopt},
      {"lone continuation", "ab\x80", Fault{2, 1}},
      {"overlong two-byte lead", "\xC0\x80", Fault{0, 1}},
      {"overlong three-byte", "x\xE0\x80\x80", Fault{1, 1}},
      {"surrogate", "\xED\xA0\x80", Fault{0, 1}},
      {"past U+10FFFF", "\xF4\x90\x80\x80", Fault{0, 1}},
      {"F5 lead", "\xF5\x80", Fault{0, 1}},
      {"broken third byte", "\xE2\x82x", Fault{0, 2}},
      {"ends inside a sequence", "ok\xF0\x9F\x98", Fault{2, std::nullopt}},
  };
  // In the broken-third-byte case, E2 82 is a valid prefix cut off by x, so its maximal bad part
  // is two bytes and x starts fresh.
  for (const auto& c : cases) {
    EXPECT_TRUE(same(find_fault(c.text), c.fault)) << c.name;
    if (c.fault) {
      // A fault's start never begins a complete sequence, so sequence_length there is zero.
      EXPECT_EQ(sequence_length(c.text, c.fault->valid_up_to), 0u) << c.name;
    }
    EXPECT_EQ(is_valid(c.text), !c.fault.has_value()) << c.name;
  }
}

TEST(Utf8, DecodesAndReplacesEachMaximalBadPartOnce) {
  // The text is a, a three-byte euro sign, the same prefix cut off by x, and four-byte prefix
  // bytes cut off by the end. decode_next yields one U+FFFD for the two-byte part and one for the
  // three trailing bytes.
  const std::string text = "a\xE2\x82\xAC\xE2\x82x\xF0\x9F\x98";
  std::vector<char32_t> got;
  for (std::size_t i = 0; i < text.size();) got.push_back(decode_next(text, i));
  EXPECT_EQ(got, (std::vector<char32_t>{'a', 0x20AC, 0xFFFD, 'x', 0xFFFD}));
  EXPECT_EQ(sequence_length(text, 1), 3u);
  EXPECT_EQ(sequence_length(text, 2), 0u);  // a continuation byte starts nothing
  EXPECT_EQ(to_valid(text), "a\xE2\x82\xAC\xEF\xBF\xBDx\xEF\xBF\xBD");
  // C0 can never lead a sequence, so each byte is its own bad part and gets its own replacement.
  EXPECT_EQ(to_valid("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8, EncodesEachWidthAndCountsCharacters) {
  const std::vector<std::pair<char32_t, std::string>> cases = {
      {0x0, std::string(1, '\0')},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  std::string all;
  for (const auto& [c, bytes] : cases) {
    std::string out;
    append(out, c);
    EXPECT_EQ(out, bytes) << static_cast<std::uint32_t>(c);
    std::size_t at = 0;
    EXPECT_EQ(decode_next(out, at), c);
    all += out;
  }
  // Each case adds one code point, so the count of the joined text equals the number of cases.
  EXPECT_EQ(count(all), cases.size());
  EXPECT_EQ(count(""), 0u);
}

TEST(Utf8, CountsCharactersAndUtf16UnitsOfLongTexts) {
  // Counted in blocks of 64 bytes and a tail: lengths past three blocks,
  // each width at every place of a block.
  const std::string widths = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // 4 characters, 5 units
  // lead from 0 to 9 shifts where each multi-byte sequence falls against the 64-byte blocks. With
  // n up to 20 copies of 10 bytes, texts reach 209 bytes, past three blocks.
  for (std::size_t lead = 0; lead < 10; ++lead) {
    std::string text(lead, 'x');
    for (std::size_t n = 0; n <= 20; ++n, text += widths) {
      // Each copy of widths adds four characters but five UTF-16 units, because its four-byte
      // character needs a surrogate pair.
      EXPECT_EQ(count(text), lead + 4 * n) << lead << " " << n;
      EXPECT_EQ(utf16_units(text), lead + 5 * n) << lead << " " << n;
    }
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t\r\n", ""},
      {"\xC2\xA0name\xE3\x80\x80", "name"},              // no-break space, ideographic space
      {"\xE2\x80\x8A a b \xE2\x80\xAF\xC2\x85", "a b"},  // hair space, narrow nbsp, NEL
      {"\xE2\x80\x8Bzero width\xE2\x80\x8B", "\xE2\x80\x8Bzero width\xE2\x80\x8B"},  // not White_Space
      {" \xA0x\xA0 ", "\xA0x\xA0"},                                                  // stray bytes are kept
      {"\xE1\x9A\x80ogham\xE2\x81\x9F", "ogham"},
  };
  // Only whole White_Space characters are trimmed. Zero width space is not White_Space, so it
  // stays. A lone A0 byte is not the two-byte no-break space, so it ends the trim and is kept.
  for (const auto& [in, out] : cases) EXPECT_EQ(trim(in), out) << in;
}

}  // namespace
}  // namespace velmora::utf8
