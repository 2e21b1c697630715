// The pure rules of the local agent client: text bounds, the event reader
// and the endpoint rules.
#include <gtest/gtest.h>

#include "velmora/local_agent/bounds.hpp"
#include "velmora/local_agent/local_event.hpp"
#include "velmora/local_agent/local_sidecar.hpp"

namespace velmora::local_agent {
namespace {

// clamp_json_text keeps whole characters while both the character count and the JSON-escaped
// weight stay within their bounds, and an empty result becomes one space. For example, a quote
// then "a" with a 2-byte bound keeps the quote (weight 2) and drops the letter, which would make
// 3.
TEST(ClampJsonText, CutsAtCharactersAndEscapedBytes) {
  struct Case {
    std::string text;
    std::size_t chars, bytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", 10, 10, " "},
      {"abc", 2, 100, "ab"},
      {"abc", 100, 2, "ab"},
      {"\"", 10, 1, " "},    // a quote weighs 2
      {"\"a", 10, 2, "\""},  // equal to the bound is allowed
      {std::string("a\0b", 3), 10, 100,
       "a\xEF\xBF\xBD"
       "b"},                               // U+0000 becomes U+FFFD
      {std::string("\0", 1), 10, 2, " "},  // ... weighed 3
      {"\xC2\x85", 10, 5, " "},            // U+0085 weighs 6
      {"\xC2\x85", 10, 6, "\xC2\x85"},
      {"\xF0\x9F\x98\x80", 10, 3, " "},          // four-byte character
      {"\xC3\xA9\xC3\xA9", 1, 100, "\xC3\xA9"},  // characters, not bytes
      {"\t\x01", 10, 7, "\t"},                   // tab 2, other control 6
  };
  for (const auto& c : cases)
    EXPECT_EQ(clamp_json_text(c.text, c.chars, c.bytes), c.expected)
        << c.text << " " << c.chars << " " << c.bytes;
}

// clamp_json_prefix also counts the source bytes it took. From "ab", a zero byte and "c" with 3
// characters, it takes 3 bytes but writes 5, because the zero byte becomes the 3-byte U+FFFD.
TEST(ClampJsonText, PrefixReportsWhatItTookOfTheSource) {
  const std::string text = std::string("ab\0c", 4);
  auto part = clamp_json_prefix(text, 3, 100);
  EXPECT_EQ(part.consumed, 3u);  // the zero byte counts as taken, though written as U+FFFD
  EXPECT_EQ(part.text, "ab\xEF\xBF\xBD");
  EXPECT_EQ(clamp_json_prefix("", 3, 100).consumed, 0u);
}

// bounded_tool_json returns its input untouched, spacing and key order included, when it is
// exactly one JSON value within the bound. Empty, unfinished or two-value input becomes
// TRUNCATED_TOOL_JSON.
TEST(BoundedToolJson, KeepsValidSmallJsonAsWritten) {
  const std::string replaced(TRUNCATED_TOOL_JSON);
  // One opening quote and 1,000 backslash-quote pairs make 2,001 characters; 37,998 letters and
  // the closing quote bring the total to 40,000, which the assertion checks.
  std::string quotes = "\"";
  for (int i = 0; i < 1'000; ++i) quotes += "\\\"";  // 1,000 escaped quotes inside one string
  quotes += std::string(40'000 - quotes.size() - 1, 'a') + "\"";
  ASSERT_EQ(quotes.size(), 40'000u);
  EXPECT_EQ(bounded_tool_json(""), replaced);
  EXPECT_EQ(bounded_tool_json("{"), replaced);
  EXPECT_EQ(bounded_tool_json(" [1, 2] "), " [1, 2] ");
  EXPECT_EQ(bounded_tool_json(R"({"b":1,"a":2})"), R"({"b":1,"a":2})");
  EXPECT_EQ(bounded_tool_json("1 2"), replaced);
  // 40,000 characters holding 1,000 quotation marks measure 41,002 bytes quoted.
  EXPECT_EQ(bounded_tool_json(quotes), replaced);
  // A string of n letters measures n + 2 (its quotes escaped) + 2.
  const std::string fits = "\"" + std::string(40'954, 'a') + "\"";      // 40,960
  const std::string too_long = "\"" + std::string(40'955, 'a') + "\"";  // 40,961
  // The bound sits between these two strings: a measure of 40,960 passes and 40,961 is replaced.
  EXPECT_EQ(bounded_tool_json(fits), fits);
  EXPECT_EQ(bounded_tool_json(too_long), replaced);
}

// read_local_event needs one JSON object with a string type. Data is kept only when it is an
// object, other keys are ignored, and a repeated key takes its last value in type as in data, so a
// numeric type followed by "b" reads as b.
TEST(LocalEventReader, ReadsTypeAndObjectDataWithLaterKeysWinning) {
  struct Case {
    std::string text;
    std::string expected;  // type, then the data as JSON or "-"; or the error text
  };
  const std::vector<Case> cases = {
      {R"({"type":"a","data":{"x":1},"more":[1]})", R"(a {"x":1})"},
      {R"({"type":"a","data":7})", "a -"},
      {R"({"type":"a","data":{"x":1,"x":2},"extra":{"k":0,"k":1}})", R"(a {"x":2})"},
      {R"({"type":1,"type":"b"})", "b -"},
      {R"({"type":"a"} x)", "invalid local sidecar event"},
      {R"({"data":{}})", "invalid local sidecar event"},
      {R"(["type"])", "invalid local sidecar event"},
  };
  for (const auto& c : cases) {
    auto got = read_local_event(c.text);
    // The type, a space and the compact data JSON (or a dash), or else the error text, fold every
    // outcome into one string to compare.
    EXPECT_EQ(got ? got->type + " " + (got->data ? json::write(*got->data) : "-") : got.error(), c.expected)
        << c.text;
  }
}

// read_ready_event tells two failures apart. Text that is not one JSON value gives the
// invalid-event error, while a value whose last type is not exactly "ready" (an array, another
// key, or "Ready") gives the not-ready error.
TEST(LocalEventReader, ReadyIsTheFirstEventsTypeWithLaterKeysWinning) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"ready","data":{"v":1},"more":2})", "ok"},
      {R"({"type":"starting","type":"ready"})", "ok"},
      {R"({"type":"ready","type":"starting"})", "local sidecar did not become ready"},
      {R"({"type":"Ready"})", "local sidecar did not become ready"},
      {R"({"kind":"ready"})", "local sidecar did not become ready"},
      {R"(["ready"])", "local sidecar did not become ready"},
      {R"({"type":"ready"} x)", "invalid local sidecar ready event"},
      {"", "invalid local sidecar ready event"},
  };
  for (const auto& [text, expected] : cases) {
    auto got = read_ready_event(text);
    EXPECT_EQ(got ? "ok" : got.error(), expected) << text;
  }
}

// Space, slash, "!" and non-ASCII letters are dropped, while letters, digits, dots, dashes and
// underscores stay. An empty result becomes "tool", and a long one is cut to 128 characters.
TEST(SanitizeToolName, KeepsSafeCharactersOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"read file/x", "readfilex"},
      {"\xC3\xA9\xC3\xA8", "tool"},
      {"", "tool"},
      {"a.b-c_d9", "a.b-c_d9"},
      {std::string(200, 'x') + "!", std::string(128, 'x')},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(sanitize_tool_name(name), expected) << name;
}

// The length bound is inclusive (16,384 passes, 16,385 fails) and a zero byte fails. The error
// names the label passed in, and empty text passes unchanged.
TEST(CheckLocalText, RefusesLongTextAndZeroBytes) {
  EXPECT_TRUE(check_local_text(std::string(16'384, 'a'), 16'384, "plan").ok());
  auto too_long = check_local_text(std::string(16'385, 'a'), 16'384, "plan");
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), "invalid local plan");
  EXPECT_EQ(check_local_text(std::string("\0", 1), 16'384, "directory path").error(),
            "invalid local directory path");
  EXPECT_EQ(*check_local_text("", 10, "plan"), "");
}

Endpoint metadata(std::string base, std::string token = "tok") { return {std::move(base), std::move(token)}; }

TEST(LocalSidecarEndpoint, AcceptsOnlyLoopbackWebSocketBases) {
  const std::vector<std::string> sessions = {"v1", "sessions"};
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"ws://127.0.0.1:4100", "http://127.0.0.1:4100/v1/sessions"},
      {"wss://localhost:9443", "https://localhost:9443/v1/sessions"},
      {"ws://LOCALHOST:1", "http://localhost:1/v1/sessions"},
      {"ws://[::1]:8", "http://[::1]:8/v1/sessions"},
      {"ws://127.0.0.1:4100/old/path", "http://127.0.0.1:4100/v1/sessions"},
      {"ws://127.0.0.1", "http://127.0.0.1/v1/sessions"},
  };
  for (const auto& [base, url] : accepted) {
    auto got = local_sidecar_endpoint(metadata(base), sessions);
    ASSERT_TRUE(got.ok()) << base << ": " << got.error();
    EXPECT_EQ(*got, url) << base;
  }
  for (const std::string base :
       {"http://127.0.0.1:1", "ws://192.168.1.4:1", "ws://10.0.0.1", "ws://u:p@127.0.0.1:1",
        "ws://u@127.0.0.1:1", "ws://127.0.0.1:1/?q=1", "ws://127.0.0.1:1/#f", "not a url", "ws://127.0.0.2:1",
        "ws://localhost.evil:1"}) {
    auto got = local_sidecar_endpoint(metadata(base), sessions);
    ASSERT_FALSE(got.ok()) << base;
    EXPECT_EQ(got.error(), "invalid local sidecar URL") << base;
  }
  // The token is checked first: when it is empty, even an unparsable base reports missing
  // authentication rather than a bad URL.
  EXPECT_EQ(local_sidecar_endpoint(metadata("not a url", ""), sessions).error(),
            "local sidecar authentication is unavailable");
  // Each segment is percent-encoded, slash, space and percent alike, so one segment never adds a
  // path level.
  EXPECT_EQ(*local_sidecar_endpoint(metadata("ws://127.0.0.1:1"), {"v1", "a/b c%"}),
            "http://127.0.0.1:1/v1/a%2Fb%20c%25");
}

}  // namespace
}  // namespace velmora::local_agent
