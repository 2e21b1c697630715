#include "velmora/common/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora::json {
namespace {

TEST(JsonParse, KeepsIntegersApartFromFloats) {
  struct Case {
    const char* text;
    Kind kind;
  };
  const Case cases[] = {
      {"0", Kind::integer},          {"-1", Kind::integer},
      {"9007199254740991", Kind::integer}, {"18446744073709551615", Kind::integer},
      {"-0", Kind::floating},        {"1.0", Kind::floating},
      {"1e3", Kind::floating},       {"18446744073709551616", Kind::floating},
      {"-9223372036854775809", Kind::floating},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error();
    EXPECT_EQ(v->kind(), c.kind) << c.text;
  }
  std::uint64_t u = 0;
  ASSERT_TRUE(parse("18446744073709551615")->get_u64(u));
  EXPECT_EQ(u, 18446744073709551615ull);
  std::int64_t i = 0;
  EXPECT_FALSE(parse("18446744073709551615")->get_i64(i));
}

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
      {"1e999", "number out of range at line 1 column 1"},
      {"{1:2}", "key must be a string at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v.ok()) << c.text;
    EXPECT_EQ(v.error(), c.error) << c.text;
  }
}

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

TEST(JsonDescribe, NamesMismatchesAsReadersDo) {
  EXPECT_EQ(type_mismatch(Value("true"), "a boolean"), "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(type_mismatch(Value(5), "a string"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(type_mismatch(Value(1.5), "a string"), "invalid type: floating point `1.5`, expected a string");
  EXPECT_EQ(type_mismatch(Value(), "a string"), "invalid type: null, expected a string");
  EXPECT_EQ(describe(Value::array()), "sequence");
  EXPECT_EQ(describe(Value::object()), "map");
}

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
