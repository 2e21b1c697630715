// Link checks of open_external_url, and the hand-off of checked links and
// folder choices to the desktop layer.
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "fake_app_handle.hpp"
#include "param_name.hpp"
#include "velmora/shell/external_url.hpp"

namespace velmora::shell {
namespace {

constexpr const char* kInvalid = "invalid external URL";
constexpr const char* kNotSecure = "only secure web and email links can be opened";

struct UrlCase {
  std::string url;
  const char* error;  // nullptr: accepted
};

class CheckTable : public ::testing::TestWithParam<UrlCase> {};

// Builds each generated test's name from its index and URL, so a failure names the link that
// caused it.
std::string url_case_name(const ::testing::TestParamInfo<UrlCase>& info) {
  return test::param_name(info.index, info.param.url);
}

TEST_P(CheckTable, GivesTheExpectedOutcome) {
  const UrlCase& c = GetParam();
  Status s = check_external_url(c.url);
  if (c.error == nullptr) {
    // The error text is read only when the status failed, so an ok Status is never asked for its
    // error.
    EXPECT_TRUE(s.ok()) << c.url << ": " << (s.ok() ? "" : s.error());
  } else {
    ASSERT_FALSE(s.ok()) << c.url;
    EXPECT_EQ(s.error(), c.error) << c.url;
  }
}

// Scheme names compare without regard to case. Among web-style schemes only https is accepted, and
// http, file, ftp, data, wss, javascript and the app's own scheme are all refused as not secure.
INSTANTIATE_TEST_SUITE_P(
    Schemes, CheckTable,
    ::testing::Values(UrlCase{"https://example.com", nullptr}, UrlCase{"HTTPS://Example.COM/Path", nullptr},
                      UrlCase{"hTtPs://example.com?q=1#f", nullptr},
                      UrlCase{"http://example.com", kNotSecure}, UrlCase{"file:///etc/passwd", kNotSecure},
                      UrlCase{"javascript:alert(1)", kNotSecure}, UrlCase{"ftp://example.com/x", kNotSecure},
                      UrlCase{"data:text/html,hi", kNotSecure}, UrlCase{"wss://example.com", kNotSecure},
                      UrlCase{"velmora://open", kNotSecure}),
    url_case_name);

// Credentials, ports up to 65535, short and hex IPv4 forms, bracketed IPv6, missing or extra
// slashes and backslashes all pass. An empty host, an out-of-range or non-numeric port, a bad IPv4
// or IPv6 address, a space, a percent-escape or an angle bracket in the host all fail as invalid.
INSTANTIATE_TEST_SUITE_P(
    Hosts, CheckTable,
    ::testing::Values(UrlCase{"https://user:pw@example.com:8443/a", nullptr},
                      UrlCase{"https:example.com", nullptr}, UrlCase{"https:\\\\example.com\\a", nullptr},
                      UrlCase{"https:///example.com", nullptr}, UrlCase{"https://127.0.0.1", nullptr},
                      UrlCase{"https://0x7f.1", nullptr}, UrlCase{"https://[::1]:443/", nullptr},
                      UrlCase{"https://[2001:db8::192.0.2.1]", nullptr}, UrlCase{"https://", kInvalid},
                      UrlCase{"https:", kInvalid}, UrlCase{"https://user@", kInvalid},
                      UrlCase{"https://:443", kInvalid}, UrlCase{"https://exa mple.com", kInvalid},
                      UrlCase{"https://example.com:99999", kInvalid},
                      UrlCase{"https://example.com:8a", kInvalid}, UrlCase{"https://1.2.3.4.5", kInvalid},
                      UrlCase{"https://256.0.0.1", kInvalid}, UrlCase{"https://[::1", kInvalid},
                      UrlCase{"https://[1:2:3:4:5:6:7:8:9]", kInvalid},
                      UrlCase{"https://ex%20ample.com", kInvalid}, UrlCase{"https://exa<mple.com", kInvalid},
                      UrlCase{"https://%zz", kInvalid}, UrlCase{"http://", kInvalid}),
    url_case_name);

// A mailto needs a recipient before any query or fragment. An empty recipient, a //host authority
// or a lone space is refused as not secure rather than invalid.
INSTANTIATE_TEST_SUITE_P(Mailto, CheckTable,
                         ::testing::Values(UrlCase{"mailto:someone@example.com", nullptr},
                                           UrlCase{"MAILTO:someone@example.com?subject=Hi", nullptr},
                                           UrlCase{"mailto:x", nullptr}, UrlCase{"mailto:", kNotSecure},
                                           UrlCase{"mailto:?subject=Hi", kNotSecure},
                                           UrlCase{"mailto:#frag", kNotSecure},
                                           UrlCase{"mailto://host", kNotSecure},
                                           UrlCase{"mailto: ", kNotSecure}),
                         url_case_name);

INSTANTIATE_TEST_SUITE_P(
    Malformed, CheckTable,
    ::testing::Values(UrlCase{"", kInvalid}, UrlCase{"   ", kInvalid}, UrlCase{"example.com", kInvalid},
                      UrlCase{"//example.com", kInvalid}, UrlCase{"/relative/path", kInvalid},
                      UrlCase{"1https://example.com", kInvalid}, UrlCase{":https://x", kInvalid},
                      UrlCase{"  https://example.com  ", nullptr},
                      UrlCase{"\x01\x1f https://example.com\x7f", kInvalid},
                      UrlCase{std::string("\x00https://example.com\x1f", 21), nullptr},
                      UrlCase{"https://exa\rmple.com/a\tb\n", nullptr}, UrlCase{"https://\t", kInvalid},
                      // The launcher reads the scheme as written, breaks included.
                      UrlCase{"ht\ttp\ns://exa\rmple.com", kNotSecure}, UrlCase{"m\rail\nto:x@y", kNotSecure},
                      UrlCase{"https\t://example.com", kNotSecure}),
    url_case_name);

// Non-ASCII hosts, paths and mailto recipients pass, as do full-width Latin letters in the host. A
// full-width slash in the host, invalid UTF-8 or a full-width letter in the scheme makes the link
// invalid.
INSTANTIATE_TEST_SUITE_P(
    Unicode, CheckTable,
    ::testing::Values(UrlCase{"https://bücher.example/straße", nullptr},
                      UrlCase{"https://例え.テスト", nullptr}, UrlCase{"https://ｅｘａｍｐｌｅ.com", nullptr},
                      UrlCase{"https://ex／ample.com", kInvalid},
                      UrlCase{"https://\xef\xbf\xbd.com", kInvalid},
                      UrlCase{"https://\xff\xfe.com", kInvalid}, UrlCase{"mailto:josé@example.com", nullptr},
                      UrlCase{"ｈttps://example.com", kInvalid}, UrlCase{"https://example.com/😀", nullptr}),
    url_case_name);

// A megabyte-long path and a 100000-letter host label are both accepted. A megabyte of letters
// without a scheme is invalid, and a mailto made only of question marks has no recipient.
INSTANTIATE_TEST_SUITE_P(VeryLong, CheckTable,
                         ::testing::Values(UrlCase{"https://example.com/" + std::string(1 << 20, 'a'),
                                                   nullptr},
                                           UrlCase{"https://" + std::string(100000, 'a') + ".com", nullptr},
                                           UrlCase{std::string(1 << 20, 'a'), kInvalid},
                                           UrlCase{"mailto:" + std::string(1 << 20, '?'), kNotSecure}),
                         url_case_name);

// Records every URI it is asked to open, refused ones included. When refuse is set, it fails with
// a fixed system-style message.
class RecordingOpener : public platform::UrlOpener {
 public:
  Status open_uri(const std::string& uri) override {
    opened.push_back(uri);
    if (refuse) return fail("Operation not supported");
    return success();
  }
  std::vector<std::string> opened;
  bool refuse = false;
};

// The opener receives the text as typed, keeping case, query and fragment. Only surrounding
// whitespace is trimmed, as the second expected value shows.
TEST(OpenExternalUrl, HandsOverTheCheckedTextUnchanged) {
  RecordingOpener opener;
  EXPECT_TRUE(open_external_url(opener, "HTTPS://Example.COM/A?b=C#D").ok());
  EXPECT_TRUE(open_external_url(opener, "  https://example.com/x \n").ok());
  EXPECT_TRUE(open_external_url(opener, "mailto:someone@example.com").ok());
  EXPECT_EQ(opener.opened, (std::vector<std::string>{"HTTPS://Example.COM/A?b=C#D", "https://example.com/x",
                                                     "mailto:someone@example.com"}));
}

// Refused links return the check's error and never reach the opener. Once a link passes, the
// opener's own error text is returned unchanged.
TEST(OpenExternalUrl, RefusedLinksReachNoHandlerAndSystemErrorsPassThrough) {
  RecordingOpener opener;
  EXPECT_EQ(open_external_url(opener, "http://example.com").error(), kNotSecure);
  EXPECT_EQ(open_external_url(opener, "example.com").error(), kInvalid);
  EXPECT_TRUE(opener.opened.empty());
  opener.refuse = true;
  EXPECT_EQ(open_external_url(opener, "https://example.com").error(), "Operation not supported");
}

// Stores each completion callback without calling it, so the test decides when, and in what order,
// each picker finishes.
class ScriptedPicker : public platform::FolderPicker {
 public:
  void pick_folder(std::function<void(std::optional<std::string>)> done) override {
    pending.push_back(std::move(done));
  }
  std::vector<std::function<void(std::optional<std::string>)>> pending;
};

TEST(PickFolder, ShowsThePickerOnTheMainThreadAndRepliesThroughTheCallback) {
  fakes::FakeAppHandle app;  // a main thread that runs work only when pumped
  app.queue_dispatches = true;
  ScriptedPicker picker;
  std::vector<json::Value> replies;
  pick_folder(app, picker, [&](json::Value v) { replies.push_back(std::move(v)); });
  pick_folder(app, picker, [&](json::Value v) { replies.push_back(std::move(v)); });
  EXPECT_TRUE(picker.pending.empty()) << "the picker must only be touched on the main thread";
  // Only pumping the fake main thread runs the two queued dispatches, and each of them opens its
  // own picker.
  app.pump();
  ASSERT_EQ(picker.pending.size(), 2u) << "two calls open two independent pickers";
  EXPECT_TRUE(replies.empty());
  // Finishing the second picker first shows that replies arrive in completion order, not call
  // order. A cancelled picker answers JSON null, and a chosen folder answers its path as a JSON
  // string.
  picker.pending[1](std::nullopt);
  picker.pending[0](std::string("/home/user/Projects \xef\xbf\xbd"));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_TRUE(replies[0].is_null());
  EXPECT_EQ(replies[1], json::Value("/home/user/Projects \xef\xbf\xbd"));
}

}  // namespace
}  // namespace velmora::shell
