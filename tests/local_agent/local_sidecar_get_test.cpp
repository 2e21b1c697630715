// One GET on the local agent server: headers, the status and size rules and
// the strict JSON reply, against the stand-in on 127.0.0.1.
#include <gtest/gtest.h>

#include "agent_server_standin.hpp"
#include "velmora/local_agent/local_sidecar.hpp"

namespace velmora::local_agent {
namespace {

using velmora::testing::AgentServerStandin;
using Reply = AgentServerStandin::HttpReply;
using namespace std::chrono_literals;

// Each case gets its own path, /v1/ followed by its index in the table, so the reply set and the
// request made line up. at_limit is a quoted string exactly LOCAL_SIDECAR_REPLY_LIMIT bytes long,
// one byte under the refused unannounced row.
TEST(LocalSidecarGet, RepliesFollowTheStatusSizeAndJsonRules) {
  AgentServerStandin server;
  const Endpoint metadata{server.ws_base(), server.token()};
  const std::string at_limit = "\"" + std::string(LOCAL_SIDECAR_REPLY_LIMIT - 2, 'a') + "\"";
  struct Case {
    std::string name;
    Reply reply;
    std::string expected;  // the error text, or the compact JSON returned
    bool ok;
  };
  // Failures produce three texts. A body that is not one JSON value is an invalid response. A 204,
  // a 500 or the announced 600,000-byte reply is a failed response. A head lacking a version or a
  // status is a failed request. Accepted bodies come back compact, keeping the last repeated key.
  const std::vector<Case> cases = {
      {"object", {200, "{\"sessions\":[]} \n"}, R"({"sessions":[]})", true},
      {"null", {200, "null"}, "null", true},
      {"repeated key",
       {200, R"({"sessions":[{"id":"a","x":{"k":1,"k":2}}],"sessions":[]})"},
       R"({"sessions":[]})",
       true},
      {"trailing", {200, "{} x"}, "invalid local sidecar response", false},
      {"not json", {200, "<html>"}, "invalid local sidecar response", false},
      {"no content", {204, ""}, "local sidecar response failed", false},
      {"server error", {500, "{}"}, "local sidecar response failed", false},
      {"announced too long", {200, "{}", true, 600'000}, "local sidecar response failed", false},
      {"unannounced too long",
       {200, std::string(LOCAL_SIDECAR_REPLY_LIMIT + 1, ' '), false},
       "local sidecar response is too large",
       false},
      {"unannounced at limit", {200, at_limit, false}, at_limit, true},
      // A status line without a status is no reply head, whatever follows it.
      {"no status", {.body = "{}", .status_line = "HTTP/x"}, "local sidecar request failed", false},
      {"no version", {.body = "{}", .status_line = "200 OK"}, "local sidecar request failed", false},
  };
  for (const auto& c : cases) {
    server.set_http_reply("/v1/" + std::to_string(&c - cases.data()), c.reply);
    auto got = local_sidecar_get(metadata, {"v1", std::to_string(&c - cases.data())});
    ASSERT_EQ(got.ok(), c.ok) << c.name << ": " << (got.ok() ? json::write(*got) : got.error());
    EXPECT_EQ(got.ok() ? json::write(*got) : got.error(), c.expected) << c.name;
  }
  // One request per case reached the server, and the first carries the target asked for and the
  // endpoint's token.
  const auto requests = server.http_requests();
  ASSERT_EQ(requests.size(), cases.size());
  EXPECT_EQ(requests[0].target, "/v1/0");
  EXPECT_EQ(requests[0].token, server.token());
}

// Both the silent reply set here, given a 300 ms wait, and a refused connection on port 1 give the
// same request-failed text.
TEST(LocalSidecarGet, SilentServerAndRefusedConnectionFailTheRequest) {
  AgentServerStandin server;
  server.set_http_reply("/v1/sessions", Reply{200, "{}", true, std::nullopt, true});
  const Endpoint metadata{server.ws_base(), server.token()};
  EXPECT_EQ(local_sidecar_get(metadata, {"v1", "sessions"}, 300ms).error(), "local sidecar request failed");
  const Endpoint closed{"ws://127.0.0.1:1", "t"};
  EXPECT_EQ(local_sidecar_get(closed, {"v1", "sessions"}).error(), "local sidecar request failed");
}

}  // namespace
}  // namespace velmora::local_agent
