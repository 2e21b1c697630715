/*
 * Checks the JSON parser, writer and value type through their public calls. Parsing keeps integers
 * apart from floats and keeps out-of-range numbers as their own text. Malformed input is refused
 * with a message naming line and column, nesting depth is capped, and repeated keys are refused,
 * kept or resolved per ParseOptions. Writing covers member-order, sorted and pretty output, and
 * checks that escaped_size and quoted_size match what quote writes. String scanning is tested at
 * every word alignment against utf8::find_fault, so both report the same fault offset.
 */
#include "velmora/common/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "velmora/common/utf8.hpp"

namespace velmora::json {
namespace {

// Whole numbers with no fraction or exponent stay integers across the full int64 and uint64 range.
// "-0", any fraction or exponent, and anything past those ranges become floating.
TEST(JsonParse, KeepsIntegersApartFromFloats) {
  struct Case {
    const char* text;
    Kind kind;
  };
  const Case cases[] = {
      {"0", Kind::integer},
      {"-1", Kind::integer},
      {"9007199254740991", Kind::integer},
      {"18446744073709551615", Kind::integer},
      {"-0", Kind::floating},
      {"1.0", Kind::floating},
      {"1e3", Kind::floating},
      {"18446744073709551616", Kind::floating},
      {"-9223372036854775809", Kind::floating},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error();
    EXPECT_EQ(v->kind(), c.kind) << c.text;
  }
  // The uint64 maximum reads through get_u64, but get_i64 refuses it rather than wrapping.
  std::uint64_t u = 0;
  ASSERT_TRUE(parse("18446744073709551615")->get_u64(u));
  EXPECT_EQ(u, 18446744073709551615ull);
  std::int64_t i = 0;
  EXPECT_FALSE(parse("18446744073709551615")->get_i64(i));
}

// Columns count bytes from 1, and an empty input reports column 0. "tru" reports column 3, its
// last byte, and "[1,]" reports the closing bracket. A repeated key is refused by default.
TEST(JsonParse, RefusesMalformedInputWithPosition) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 8"},
      {"[1,2] x", "trailing characters at line 1 column 7"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul!", "expected ident at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v.ok()) << c.text;
    EXPECT_EQ(v.error(), c.error) << c.text;
  }
}

// Valid JSON beyond a double's range reads as a float that keeps its text.
TEST(JsonParse, KeepsNumbersBeyondDoubleRangeAsText) {
  struct Case {
    const char* text;
    const char* described;  // named by the double it rounds to
  };
  // Each text overflows or underflows a double. described names the rounded value, while write
  // must give back the original text.
  const Case cases[] = {
      {"1e400", "inf"},    {"-1e400", "-inf"},          {"1e-400", "0.0"},
      {"-1E+999", "-inf"}, {"-123456789e-999", "-0.0"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error();
    EXPECT_TRUE(v->is_float()) << c.text;
    std::uint64_t u = 0;
    EXPECT_FALSE(v->get_u64(u)) << c.text;
    EXPECT_EQ(write(*v), c.text);
    EXPECT_EQ(describe(*v), std::string("floating point `") + c.described + "`");
  }
  // as_double still gives the rounded value: -HUGE_VAL for -1e400 and zero for 1e-400.
  EXPECT_EQ(parse("-1e400")->as_double(), -HUGE_VAL);
  EXPECT_EQ(parse("1e-400")->as_double(), 0.0);
  auto nested = parse(R"({"a":[1e400,{"b":-1e-400}]})");
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(write(*nested), R"({"a":[1e400,{"b":-1e-400}]})");
  // Equality goes by the kept text, so two infinities spelled differently are unequal.
  EXPECT_FALSE(*parse("1e400") == *parse("1e401"));
  // "1e4" is the whole number, so the 'x' after it counts as trailing.
  EXPECT_EQ(parse("1e4x").error(), "trailing characters at line 1 column 4");
}

// allow_duplicate_keys keeps every member in order, so write reproduces the input. later_key_wins
// keeps one member per key, at its first position with its last value, at every depth. For
// example, {"a":1,"b":2,"a":3} writes as {"a":3,"b":2}.
TEST(JsonParse, RepeatedKeysRefusedKeptOrLaterWins) {
  struct Case {
    const char* text;
    const char* later_wins;  // written form when the later value counts
  };
  const Case cases[] = {
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"a":{"x":1,"x":[2]},"a":{"y":1,"y":2}})", R"({"a":{"y":2}})"},
      {R"([{"k":"v","k":null}])", R"([{"k":null}])"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse(c.text).ok()) << c.text;
    auto kept = parse(c.text, ParseOptions{.allow_duplicate_keys = true});
    ASSERT_TRUE(kept.ok()) << c.text;
    EXPECT_EQ(write(*kept), c.text);
    auto later = parse(c.text, ParseOptions{.later_key_wins = true});
    ASSERT_TRUE(later.ok()) << c.text;
    EXPECT_EQ(write(*later), c.later_wins);
  }
}

// Depth 128 passes, and the 129th '[' is refused at its own column. max_depth lowers the cap, so
// three levels fail at a limit of 2.
TEST(JsonParse, CapsNestingDepth) {
  std::string deep(129, '[');
  deep += std::string(129, ']');
  EXPECT_EQ(parse(deep).error(), "recursion limit exceeded at line 1 column 129");
  std::string ok(128, '[');
  ok += std::string(128, ']');
  EXPECT_TRUE(parse(ok).ok());
  EXPECT_FALSE(parse("[[[1]]]", ParseOptions{.max_depth = 2}).ok());
}

TEST(JsonParse, DecodesEscapesAndUnicode) {
  auto v = parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->as_string(), "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(JsonParse, LongStringsKeepEveryByteAndFaultPosition) {
  // Long runs of plain text between escapes and multi-byte characters, and
  // an escaped quote before the closing one.
  const std::string run(100, 'r');
  // Plain runs of 100 bytes around a two-byte and a four-byte character.
  const std::string text = run + "\xc3\xa9" + run + "\xf0\x9f\x98\x80" + run;
  auto v = parse("\"" + run + "\\\"" + text + "\\n\\u00e9" + run + "\"");
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(v->as_string(), run + "\"" + text + "\n\xc3\xa9" + run);
  // quote then parse must give back the very same string.
  EXPECT_EQ(*parse(quote(text)), Value(text));

  // A fault after a long run is still named at its own byte.
  struct Case {
    std::string input;
    std::string error;
  };
  // The opening quote is column 1 and the run fills columns 2–101. So a lead byte with no
  // continuation is named at 102, and a stray continuation after a complete two-byte character at
  // 104. A control byte is named at 102, and an unterminated string at its last byte, 101.
  const Case cases[] = {
      {"\"" + run + "\xc3\"", "invalid unicode code point at line 1 column 102"},
      {"\"" + run + "\xc3\xa9\x80\"", "invalid unicode code point at line 1 column 104"},
      {"\"" + run + "\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 102"},
      {"\"" + run, "EOF while parsing a string at line 1 column 101"},
  };
  for (const auto& c : cases) {
    auto bad = parse(c.input);
    ASSERT_FALSE(bad.ok()) << c.error;
    EXPECT_EQ(bad.error(), c.error);
  }
}

TEST(JsonParse, StringScansFindEachByteAtEveryAlignment) {
  // Strings are scanned eight bytes at a time: a byte that stops the scan
  // is found wherever it falls in a word, after ASCII or two-byte text.
  struct Special {
    std::string bytes;
    std::string escaped;  // empty: the bytes are not valid UTF-8
  };
  // The first five entries are valid and must come out of quote with the listed escape. Entries
  // with empty escaped text are byte sequences the UTF-8 rules reject.
  const Special specials[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\x01", "\\u0001"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},
      {"\xdf\xbf", "\xdf\xbf"},
      {"\xc0\x80", ""},
      {"\xc1\xbf", ""},
      {"\x80", ""},
      {"\xc3"
       "a",
       ""},
  };
  // Fills exactly the given byte count with "ab" or a two-byte character, and adds one 'z' for an
  // odd count. This puts the special bytes at offset at.
  const auto filler = [](std::size_t bytes, bool ascii) {
    std::string out;
    while (out.size() + 2 <= bytes) out += ascii ? "ab" : "\xc3\xa9";
    if (out.size() < bytes) out += 'z';
    return out;
  };
  for (const bool ascii : {true, false}) {
    // Offsets 0–16 place the special bytes at every position within two eight-byte words.
    for (std::size_t at = 0; at < 17; ++at) {
      for (const auto& special : specials) {
        const std::string head = filler(at, ascii), tail = filler(24, ascii);
        const std::string text = head + special.bytes + tail;
        const std::string where =
            "at " + std::to_string(at) + (ascii ? " after ASCII" : " after two-byte text");
        if (special.escaped.empty()) {
          // find_fault and parse must agree: the fault is at bytes in, which is column at+2 once
          // the opening quote is counted.
          const auto fault = utf8::find_fault(text);
          ASSERT_TRUE(fault.has_value()) << where;
          EXPECT_EQ(fault->valid_up_to, at) << where;
          auto bad = parse("\"" + text + "\"");
          ASSERT_FALSE(bad.ok()) << where;
          EXPECT_EQ(bad.error(), "invalid unicode code point at line 1 column " + std::to_string(at + 2))
              << where;
          continue;
        }
        EXPECT_FALSE(utf8::find_fault(text).has_value()) << where;
        // Only the special bytes are escaped; the filler, multi-byte text included, is copied
        // unchanged.
        EXPECT_EQ(quote(text), "\"" + head + special.escaped + tail + "\"") << where;
        auto back = parse(quote(text));
        ASSERT_TRUE(back.ok()) << where << ": " << back.error();
        EXPECT_EQ(back->as_string(), text) << where;
      }
    }
  }
}

// write keeps member order. A whole-valued double gets ".0", so it reads back as a float.
// write_pretty indents by two spaces and keeps empty containers on one line.
TEST(JsonWrite, RoundTripsInMemberOrder) {
  const std::string text = R"({"z":1,"a":[true,null,"x\n",-5,1.5],"m":{},"e":[]})";
  auto v = parse(text);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(write(*v), text);
  EXPECT_EQ(write_pretty(*v),
            "{\n  \"z\": 1,\n  \"a\": [\n    true,\n    null,\n    \"x\\n\",\n    -5,\n    1.5\n  ],\n"
            "  \"m\": {},\n  \"e\": []\n}");
  EXPECT_EQ(write(Value(2.0)), "2.0");
  EXPECT_EQ(write(Value("\x01")), "\"\\u0001\"");
}

// Keys in unsigned byte order at every depth, inside arrays too; arrays and
// the value itself as they were.
TEST(JsonWrite, SortedOrdersKeysAtEveryDepth) {
  const std::string text =
      R"({"z":{"b":1,"a":[{"y":2,"x":"\u00e9"}]},"\u00e9":0,"Z":[3,1],"a":{},"":null,"ab":true,"a\n":false})";
  auto v = parse(text);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(write_sorted(*v),
            "{\"\":null,\"Z\":[3,1],\"a\":{},\"a\\n\":false,\"ab\":true,"
            "\"z\":{\"a\":[{\"x\":\"\xc3\xa9\",\"y\":2}],\"b\":1},\"\xc3\xa9\":0}");
  EXPECT_EQ(write(*v),
            R"({"z":{"b":1,"a":[{"y":2,"x":"é"}]},"é":0,"Z":[3,1],"a":{},"":null,"ab":true,"a\n":false})");
  // Values that are not objects pass through as plain write would give them.
  EXPECT_EQ(write_sorted(Value::array()), "[]");
  EXPECT_EQ(write_sorted(Value("x")), "\"x\"");
}

// For every scalar value outside the surrogate range, escaped_size must equal quote's output minus
// its two quote marks. quoted_size must match across a mix that includes non-UTF-8 bytes, and is 2
// for the empty string.
TEST(JsonWrite, SizesAreWhatQuoteWrites) {
  std::string all;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string one;
    utf8::append(one, c);
    ASSERT_EQ(escaped_size(c), quote(one).size() - 2) << static_cast<std::uint32_t>(c);
    if (c < 0x100) all += one;
  }
  for (int b = 0; b < 0x100; ++b) all += static_cast<char>(b);  // bytes that are no UTF-8 too
  EXPECT_EQ(quoted_size(all), quote(all).size());
  EXPECT_EQ(quoted_size(""), 2u);
}

// Strings are shown in double quotes, numbers in backticks and null bare. Arrays and objects are
// named sequence and map.
TEST(JsonDescribe, NamesMismatchesAsReadersDo) {
  EXPECT_EQ(type_mismatch(Value("true"), "a boolean"), "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(type_mismatch(Value(5), "a string"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(type_mismatch(Value(1.5), "a string"), "invalid type: floating point `1.5`, expected a string");
  EXPECT_EQ(type_mismatch(Value(), "a string"), "invalid type: null, expected a string");
  EXPECT_EQ(describe(Value::array()), "sequence");
  EXPECT_EQ(describe(Value::object()), "map");
}

// set on a default Value makes it an object. Setting an existing key replaces its value in its
// first position. Integer 3 and float 3.0 are unequal because their kinds differ.
TEST(JsonValue, SetReplacesAndFindLooksUp) {
  Value v;
  v.set("a", 1);
  v.set("b", "x");
  v.set("a", 2);
  EXPECT_EQ(write(v), R"({"a":2,"b":"x"})");
  ASSERT_NE(v.find("b"), nullptr);
  EXPECT_EQ(v.find("c"), nullptr);
  EXPECT_EQ(Value(3), *parse("3"));
  EXPECT_FALSE(Value(3) == Value(3.0));
}

}  // namespace
}  // namespace velmora::json
