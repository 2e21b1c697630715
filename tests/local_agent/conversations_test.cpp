// The readers of the local agent server's conversation replies: messages
// flattened into the plain texts the phone may see.
#include <gtest/gtest.h>

#include "velmora/local_agent/conversations.hpp"

namespace velmora::local_agent {
namespace {

// Records a failure for text that does not parse but still returns a null value, so the remaining
// cases still run.
json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v ? std::move(*v) : json::Value();
}

// Roles must be exactly user or assistant. Strings are kept, list parts are joined by newlines,
// and objects give their string text or else their content. Numbers, booleans, null, blank text
// and anything past depth four yield no text, which leaves the message out.
TEST(MessageFlattening, TakesTextsDownToDepthFourAndThirtyTwoElements) {
  struct Case {
    std::string content;
    std::optional<std::string> text;  // none: the message is left out
  };
  // forty holds p0 to p39, and only the first 32 reach the text, joined by newlines.
  std::string forty = "[";
  for (int i = 0; i < 40; ++i) forty += std::string(i ? "," : "") + "\"p" + std::to_string(i) + "\"";
  forty += "]";
  std::string thirty_two;
  for (int i = 0; i < 32; ++i) thirty_two += std::string(i ? "\n" : "") + "p" + std::to_string(i);
  const std::vector<Case> cases = {
      {R"("plain")", "plain"},
      {R"([{"text":"a"},{"type":"image"},{"text":"b"}])", "a\nb"},
      {R"({"content":[{"text":"x"},{"text":"y"}]})", "x\ny"},
      {R"({"text":"t","content":"ignored"})", "t"},
      {R"({"text":5,"content":"c"})", "c"},
      {"12", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {R"("  \n ")", std::nullopt},
      {R"([[[["depth4"]]]])", "depth4"},
      {R"([[[[["depth5"]]]]])", std::nullopt},
      {R"([[[{"text":"depth4 via object"}]]])", "depth4 via object"},
      {R"([[[[{"text":"depth5 via object"}]]]])", std::nullopt},
      {forty, thirty_two},
  };
  for (const auto& c : cases) {
    auto message = parse(R"({"role":"user","content":)" + c.content + "}");
    auto entry = read_local_message(message);
    ASSERT_EQ(entry.has_value(), c.text.has_value()) << c.content;
    if (c.text) {
      EXPECT_EQ(entry->text, *c.text) << c.content;
    }
  }
  EXPECT_FALSE(read_local_message(parse(R"({"role":"system","content":"x"})")));
  EXPECT_FALSE(read_local_message(parse(R"({"role":"User","content":"x"})")));
  EXPECT_FALSE(read_local_message(parse(R"({"role":"assistant"})")));
  // Content of 5,000 letters comes back as its first 2,000.
  auto long_text =
      read_local_message(parse(R"({"role":"assistant","content":")" + std::string(5'000, 'z') + "\"}"));
  EXPECT_EQ(long_text->text, std::string(2'000, 'z'));
  // Parts stop once the text holds 8,000 bytes; the one that crosses is whole.
  std::string text;
  // Called directly at depth 0, it appends to the given string: 7,999 bytes plus a newline and b
  // make 8,001, crossing 8,000, so c is never added.
  flatten_message_text(parse(R"([")" + std::string(7'999, 'a') + R"(","b","c"])"), text, 0);
  EXPECT_EQ(text, std::string(7'999, 'a') + "\nb");
}

}  // namespace
}  // namespace velmora::local_agent
