// Port choice, the API token and the initialisation script.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "velmora/shell/startup.hpp"

namespace velmora::shell {
namespace {

// The port must be nonzero, and the very same number must show up in the WebSocket base and in
// both quoted addresses inside the script, so the page and the listener agree.
TEST(PickServerPort, ChoosesAFreeLoopbackPortAndUsesItEverywhere) {
  auto launch = make_launch_context();
  ASSERT_TRUE(launch.ok()) << launch.error();
  ASSERT_NE(launch->port, 0);
  const std::string port = std::to_string(launch->port);
  EXPECT_EQ(launch->ws_base, "ws://127.0.0.1:" + port);
  EXPECT_NE(launch->init_script.find("\"http://127.0.0.1:" + port + "\""), std::string::npos);
  EXPECT_NE(launch->init_script.find("\"ws://127.0.0.1:" + port + "\""), std::string::npos);
}

// With no descriptor left for the listener, every step fails: 8765 stands in
// the port, the WebSocket base and twice in the script. Runs in a child so
// the limit does not leak into the test process.
TEST(PickServerPort, FallsBackTo8765WhenNoListenerCanBeOpened) {
  int fds[2];
  // The pipe is made before the fork and before the limit, because a zero descriptor limit only
  // blocks new descriptors; the write end opened here stays usable in the child.
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    // Soft and hard limits are both zero, so any attempt to open a listening socket in the child
    // fails.
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_NOFILE, &none);
    // The bare port is written first, on its own line, so the parent can check it apart from the
    // launch context.
    std::string out = std::to_string(pick_server_port());
    // A fixed-byte random source is passed in, so token generation does not depend on the default
    // source; only the listener's failure is under test.
    auto launch = make_launch_context([](std::span<std::uint8_t> b) {
      std::fill(b.begin(), b.end(), 0x11);
      return success();
    });
    // Lines go port, WebSocket base, then script, or the word error if the launch failed, so the
    // parent can search for each line by its surrounding newlines.
    out += "\n" + (launch ? launch->ws_base + "\n" + launch->init_script : "error");
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  // Reads until end of file, which comes only once the child has exited and the parent has closed
  // its own copy of the write end.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(got.substr(0, got.find('\n')), "8765");
  EXPECT_NE(got.find("\nws://127.0.0.1:8765\n"), std::string::npos);
  EXPECT_NE(got.find("window.__FENWHIST_HTTP__=\"http://127.0.0.1:8765\";"), std::string::npos);
  EXPECT_NE(got.find("window.__FENWHIST_WS__=\"ws://127.0.0.1:8765\";"), std::string::npos);
}

// 64 hex characters are two 32-digit UUIDs with no dashes, each with the version digit 4 at offset
// 12 and a variant digit from 8 to b at offset 16.
TEST(ApiToken, IsTwoVersion4UuidsInLowerCaseHex) {
  const std::regex form(
      "^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$");
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto token = make_api_token();
    ASSERT_TRUE(token.ok());
    EXPECT_TRUE(std::regex_match(*token, form)) << *token;
    seen.insert(*token);
  }
  // Eight distinct tokens from eight calls show the bytes come from the random source and are not
  // reused.
  EXPECT_EQ(seen.size(), 8u);
}

TEST(ApiToken, SetsVersionAndVariantBitsOverTheRandomBytes) {
  // All-ones and all-zeros bytes show the exact masks.
  auto ones = make_api_token([](std::span<std::uint8_t> b) {
    std::fill(b.begin(), b.end(), 0xFF);
    return success();
  });
  ASSERT_TRUE(ones.ok());
  // With 0xff input, the version byte becomes 4f and the variant byte bf, so only the high nibble
  // and the top two bits are forced.
  EXPECT_EQ(*ones, "ffffffffffff4fffbfffffffffffffffffffffffffff4fffbfffffffffffffff");
  auto zeros = make_api_token([](std::span<std::uint8_t> b) {
    std::fill(b.begin(), b.end(), 0x00);
    return success();
  });
  ASSERT_TRUE(zeros.ok());
  // With zero input, the same two bytes come out as 40 and 80, which confirms the masks from the
  // other side.
  EXPECT_EQ(*zeros, "0000000000004000800000000000000000000000000040008000000000000000");
}

TEST(ApiToken, RandomSourceFailureIsAnErrorNeverAWeakToken) {
  int calls = 0;
  auto token = make_api_token([&calls](std::span<std::uint8_t>) -> Status {
    ++calls;
    return fail("the system random source failed: no entropy");
  });
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error(), "the system random source failed: no entropy");
  // The source is asked exactly once: a failure is returned as it stands, with no retry and no
  // fallback token.
  EXPECT_EQ(calls, 1);
  auto launch = make_launch_context([](std::span<std::uint8_t>) -> Status { return fail("broken"); });
  EXPECT_FALSE(launch.ok());
}

TEST(InitScript, IsExactlyTheFourGlobalsInOrder) {
  const std::string token(64, 'a');
  EXPECT_EQ(build_init_script(http_base(43117), ws_base(43117), token),
            "window.__FENWHIST_HTTP__=\"http://127.0.0.1:43117\";"
            "window.__FENWHIST_WS__=\"ws://127.0.0.1:43117\";"
            "window.__FENWHIST_API_TOKEN__=\"" +
                token +
                "\";"
                "window.__VXQ_PLATFORM__=\"linux\";");
  const auto script = build_init_script(http_base(1), ws_base(1), token);
  // No space, tab or line break appears anywhere, and the script ends with the last statement's
  // semicolon.
  EXPECT_EQ(script.find_first_of(" \t\r\n"), std::string::npos);
  EXPECT_EQ(script.back(), ';');
}

TEST(InitScript, QuotesValuesAsStringLiterals) {
  EXPECT_EQ(quote_script_string("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
  EXPECT_EQ(quote_script_string("http://127.0.0.1:8765"), "\"http://127.0.0.1:8765\"");
}

}  // namespace
}  // namespace velmora::shell
