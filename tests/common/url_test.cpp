// The shared URL parser: parts of an absolute URL, and the configuration's
// form that needs a host.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "velmora/common/url.hpp"

namespace velmora {
namespace {

// The parser trims the surrounding spaces and lowercases the scheme and host. It drops the
// userinfo, and leaves the port, query and fragment out of the path. It also rewrites the short
// hex IPv4 form 0x7f.1 as dotted decimal.
TEST(UrlParse, ReportsSchemeHostAndPath) {
  auto u = parse_absolute_url(" HTTPS://User@Example.COM:8443/a/b?q#f ");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->path, "/a/b");
  auto ip = parse_absolute_url("https://0x7f.1/");
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->host, "127.0.0.1");
  // A scheme without // has no host, so host is empty and everything before the query becomes the
  // path.
  auto m = parse_absolute_url("mailto:a@b.c?subject=x");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->host);
  EXPECT_EQ(m->path, "a@b.c");
}

// Unlike parse_absolute_url, this form requires a host and reports failure as a Result message
// rather than an empty optional.
TEST(UrlParse, WithHostKeepsPortAndSerialisesWithoutQuery) {
  auto dev = parse_url_with_host("http://localhost:1420/");
  ASSERT_TRUE(dev.ok()) << dev.error();
  EXPECT_EQ(dev->port, 1420);
  EXPECT_EQ(dev->text, "http://localhost:1420/");
  auto u = parse_url_with_host("HTTPS://user@Example.COM:443/a?q#f");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->port, 0) << "the scheme's default port is not kept";
  EXPECT_EQ(u->text, "https://example.com/a");
  // Each bad input lacks a usable host or port: no host, no scheme, a relative path, a port above
  // 65535, or a file URL whose host is empty. The error quotes the input as given.
  for (const char* bad :
       {"mailto:a@b.c", "localhost:1420", "/relative", "http://host:99999/", "file:///tmp"}) {
    auto r = parse_url_with_host(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), std::string("invalid absolute URL: ") + bad);
  }
}

// text is the serialised form, and parsing it again must give the same text, host and path, so
// serialising is a fixed point. Control bytes become %XX. A space left in front of a dropped
// fragment is escaped, as in h:a #f becoming h:a%20, so that a reparse does not trim it; inner
// spaces stay as they are.
TEST(UrlParse, TextParsesBackToTheSameUrl) {
  const struct {
    std::string input;
    std::string text;
  } cases[] = {
      {"h:\x14#", "h:%14"},
      {std::string("h:a\0b", 5), "h:a%00b"},
      {"h:a #f", "h:a%20"},
      {"h:a b", "h:a b"},
      {"h://x\x01y/p\x1f?q", "h://x%01y/p%1F"},
      {"https://example.com/a b ?q", "https://example.com/a b%20"},
      {"mailto:a@b.c", "mailto:a@b.c"},
      {"http://localhost:1420/x", "http://localhost:1420/x"},
  };
  // Only a successful first parse is checked again; each of these inputs must parse.
  for (const auto& c : cases) {
    auto first = parse_absolute_url(c.input);
    ASSERT_TRUE(first) << c.input;
    EXPECT_EQ(first->text, c.text);
    auto again = parse_absolute_url(first->text);
    ASSERT_TRUE(again) << first->text;
    EXPECT_EQ(again->text, first->text);
    EXPECT_EQ(again->host, first->host);
    EXPECT_EQ(again->path, first->path);
  }
}

// The parts that make a URL the same URL.
void expect_same_url(const ParsedUrl& again, const ParsedUrl& first, const std::string& input) {
  EXPECT_EQ(again.scheme, first.scheme) << input;
  EXPECT_EQ(again.host, first.host) << input;
  EXPECT_EQ(again.port, first.port) << input;
  EXPECT_EQ(again.path, first.path) << input;
  EXPECT_EQ(again.text, first.text) << input;
}

// Each case also pins the path, because the file scheme adds or removes a leading slash depending
// on whether a host was read.
TEST(UrlParse, FileUrlTextsParseBackToTheSameUrl) {
  // Without "//" the path starts at once: its text needs the "/" the parser
  // reads a host after otherwise.
  const struct {
    const char* input;
    const char* text;
    const char* path;
  } cases[] = {
      {"file:a", "file:///a", "/a"},
      {"file:@/`a", "file:///@/`a", "/@/`a"},
      {"file:a:b/c?q#f", "file:///a:b/c", "/a:b/c"},
      {"file:", "file:///", "/"},
      {"file:?q", "file:///", "/"},
      {"file:/a", "file:///a", "/a"},
      {"file:\\a", "file://\\a", "\\a"},
      {"file:\\\\h\\x", "file://h\\x", "\\x"},
      {"file://localhost/x", "file:///x", "/x"},
      {"file://h", "file://h/", "/"},
      {"file://c:/x", "file://c:/x", "c:/x"},
  };
  // expect_same_url also compares scheme and port, which the generic round-trip test above leaves
  // out.
  for (const auto& c : cases) {
    auto first = parse_absolute_url(c.input);
    ASSERT_TRUE(first) << c.input;
    EXPECT_EQ(first->text, c.text) << c.input;
    EXPECT_EQ(first->path, c.path) << c.input;
    auto again = parse_absolute_url(first->text);
    ASSERT_TRUE(again) << c.input << " -> " << first->text;
    expect_same_url(*again, *first, c.input);
  }
}

TEST(UrlParse, EveryShortTextParsesBackToTheSameUrl) {
  // Each text of up to four characters that steer the parser, after a
  // special, the file and a plain scheme.
  constexpr std::string_view kSteering = "a1/\\@:.?#%[ |";
  // The three schemes take the parser's three branches: special with host, file, and plain without
  // authority.
  for (const std::string_view scheme : {"file:", "http:", "h:"}) {
    std::vector<std::size_t> digits;
    // digits holds the current text as digits in base kSteering.size(), least significant first.
    // The loop ends once a fifth digit is added, so it tries every text of length 0 to 4.
    while (digits.size() <= 4) {
      std::string input(scheme);
      for (std::size_t d : digits) input += kSteering[d];
      // Inputs that fail to parse are skipped; only a text the parser produced must survive a
      // second parse.
      if (auto first = parse_absolute_url(input)) {
        auto again = parse_absolute_url(first->text);
        ASSERT_TRUE(again) << input << " -> " << first->text;
        expect_same_url(*again, *first, input);
        // Stops at the first failure so one broken rule doesn't repeat across thousands of
        // generated texts.
        if (::testing::Test::HasFailure()) return;
      }
      // The next text: count up in base kSteering.size(), one longer after the last.
      std::size_t k = 0;
      while (k < digits.size() && ++digits[k] == kSteering.size()) digits[k++] = 0;
      // When every digit has wrapped to zero, k has reached the end. A new zero digit then starts
      // the next length: after the last one-character text, digits becomes {0, 0}.
      if (k == digits.size()) digits.push_back(0);
    }
  }
}

}  // namespace
}  // namespace velmora
