// The shared URL parser: parts of an absolute URL, and the configuration's
// form that needs a host.
#include <gtest/gtest.h>

#include "velmora/common/url.hpp"

namespace velmora {
namespace {

TEST(UrlParse, ReportsSchemeHostAndPath) {
  auto u = parse_absolute_url(" HTTPS://User@Example.COM:8443/a/b?q#f ");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->path, "/a/b");
  auto ip = parse_absolute_url("https://0x7f.1/");
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->host, "127.0.0.1");
  auto m = parse_absolute_url("mailto:a@b.c?subject=x");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->host);
  EXPECT_EQ(m->path, "a@b.c");
}

TEST(UrlParse, WithHostKeepsPortAndSerialisesWithoutQuery) {
  auto dev = parse_url_with_host("http://localhost:1420/");
  ASSERT_TRUE(dev.ok()) << dev.error();
  EXPECT_EQ(dev->port, 1420);
  EXPECT_EQ(dev->text, "http://localhost:1420/");
  auto u = parse_url_with_host("HTTPS://user@Example.COM:443/a?q#f");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->port, 0) << "the scheme's default port is not kept";
  EXPECT_EQ(u->text, "https://example.com/a");
  for (const char* bad :
       {"mailto:a@b.c", "localhost:1420", "/relative", "http://host:99999/", "file:///tmp"}) {
    auto r = parse_url_with_host(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), std::string("invalid absolute URL: ") + bad);
  }
}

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

}  // namespace
}  // namespace velmora
