// The unsigned relay JSON calls against the TLS relay double: the exact
// request, the size caps both ways, the texts of every failure and the
// relay's error code, and the strict key-set checks.
#include "velmora/pairing/relay_requests.hpp"

#include <gtest/gtest.h>

#include "fake_relay.hpp"
#include "velmora/relay/relay_https.hpp"

namespace velmora::pairing {
namespace {

using relay::fakes::FakeRelay;
using Reply = FakeRelay::RawReply;

// relay is declared before client, so it already exists and has its port and CA when client is
// initialized.
class RelayRequestsTest : public ::testing::Test {
 protected:
  // Every request after this call receives the same copy of reply, until answer is called again.
  void answer(Reply reply) {
    relay.set_http_handler([reply](const FakeRelay::HttpRequest&) { return reply; });
  }
  FakeRelay relay;
  relay::RelayHttpsClient client{{"127.0.0.1", relay.port(), relay.ca_pem()}};
};

// {"p":"xx..."} of exactly `size` bytes.
std::string json_of_size(std::size_t size) { return R"({"p":")" + std::string(size - 8, 'x') + R"("})"; }

// The body must be sorted by key at every depth, keep array order, write null and false as
// literals, leave UTF-8 raw and escape the quote. No authorization header may be sent.
TEST_F(RelayRequestsTest, PostsCompactSortedJsonWithTheThreeFixedHeaders) {
  answer(Reply::json(200, R"({"ok":true})"));
  json::Value body =
      json::Value::object({{"route_id", "r"}, {"approve", false}, {"mobile_public_key", nullptr}});
  body.set("nested", json::Value::object(
                         {{"z", 1}, {"a", json::Value::array({json::Value::object({{"y", 1}, {"b", 2}})})}}));
  body.set("desktop_confirm_token", "\xc3\xa9\"");
  auto reply = call_relay_json(client, "/v1/pairings/desktop-confirm", body);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(*reply, json::Value::object({{"ok", true}}));

  const auto seen = relay.http_requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/pairings/desktop-confirm");
  EXPECT_EQ(seen[0].body,
            "{\"approve\":false,\"desktop_confirm_token\":\"\xc3\xa9\\\"\",\"mobile_public_key\":null,"
            "\"nested\":{\"a\":[{\"b\":2,\"y\":1}],\"z\":1},\"route_id\":\"r\"}");
  std::vector<std::pair<std::string, std::string>> fixed;
  for (const auto& [name, value] : seen[0].headers) {
    EXPECT_NE(name, "authorization");
    if (name == "Content-Type" || name == "Accept" || name == "Cache-Control")
      fixed.emplace_back(name, value);
  }
  const std::vector<std::pair<std::string, std::string>> expected{
      {"Content-Type", "application/json"}, {"Accept", "application/json"}, {"Cache-Control", "no-store"}};
  // The comparison is ordered, so the three headers must also appear in this order.
  EXPECT_EQ(fixed, expected);
}

// A body of exactly RELAY_JSON_MAX_BYTES is sent whole.
TEST_F(RelayRequestsTest, RequestBodyIsCappedBeforeAnythingIsSent) {
  answer(Reply::json(200, "{}"));
  auto at_cap = json::parse(json_of_size(relay::RELAY_JSON_MAX_BYTES));
  ASSERT_TRUE(relay_json_request(client, "/v1/pairings", *at_cap).ok());
  ASSERT_EQ(relay.http_requests().size(), 1u);
  EXPECT_EQ(relay.http_requests()[0].body.size(), relay::RELAY_JSON_MAX_BYTES);

  // One byte over the cap is refused locally, and the relay still records a single request.
  auto over =
      relay_json_request(client, "/v1/pairings", *json::parse(json_of_size(relay::RELAY_JSON_MAX_BYTES + 1)));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "Relay request is too large");
  EXPECT_EQ(relay.http_requests().size(), 1u);
}

// Each reply through both calls: the raw one keeps any status and reads the
// error code; the 2xx one turns other statuses into "Relay request failed".
TEST_F(RelayRequestsTest, RepliesMapToStatusCodeOrText) {
  const std::string at_cap = json_of_size(relay::RELAY_JSON_MAX_BYTES);
  const std::string over_cap = json_of_size(relay::RELAY_JSON_MAX_BYTES + 1);
  const std::string code64(64, 'a');
  struct Case {
    const char* name;
    Reply reply;
    std::string raw_error;            // relay_json_request's text, empty on success
    std::uint16_t status;             // on success
    std::optional<std::string> code;  // on success
    std::string call_result;          // call_relay_json's text, "ok" on success
  };
  const std::vector<Case> cases{
      {"2xx JSON", Reply::json(201, R"({"a":1})"), "", 201, std::nullopt, "ok"},
      {"declared, at the cap", Reply::json(200, at_cap), "", 200, std::nullopt, "ok"},
      {"undeclared, at the cap", Reply::raw_bytes("HTTP/1.1 200 OK\r\n\r\n" + at_cap), "", 200, std::nullopt,
       "ok"},
      {"declared, over the cap", Reply::json(200, over_cap), "Relay response is too large", 0, {}, ""},
      {"undeclared, over the cap",
       Reply::raw_bytes("HTTP/1.1 200 OK\r\n\r\n" + over_cap),
       "Relay response is too large",
       0,
       {},
       ""},
      {"204 empty", Reply::text(204, "", ""), "invalid Relay response", 0, {}, ""},
      {"502 HTML",
       Reply::text(502, "text/html", "<html><body>Bad gateway</body></html>"),
       "invalid Relay response",
       0,
       {},
       ""},
      {"404 without error", Reply::json(404, R"({"message":"nope"})"), "", 404, std::nullopt,
       "Relay request failed (unknown_error)"},
      {"409 with a code", Reply::json(409, R"({"error":{"code":"claim_required","message":"m"},"x":1})"), "",
       409, "claim_required", "Relay request failed (claim_required)"},
      {"flat code", Reply::json(400, R"({"code":"flat"})"), "", 400, std::nullopt,
       "Relay request failed (unknown_error)"},
      {"upper-case code", Reply::json(400, R"({"error":{"code":"Bad_code"}})"), "", 400, std::nullopt,
       "Relay request failed (unknown_error)"},
      {"65-character code", Reply::json(400, R"({"error":{"code":")" + code64 + R"(a"}})"), "", 400,
       std::nullopt, "Relay request failed (unknown_error)"},
      {"64-character code", Reply::json(400, R"({"error":{"code":")" + code64 + R"("}})"), "", 400, code64,
       "Relay request failed (" + code64 + ")"},
      {"empty code", Reply::json(400, R"({"error":{"code":""}})"), "", 400, "", "Relay request failed ()"},
      {"numeric code", Reply::json(400, R"({"error":{"code":7}})"), "", 400, std::nullopt,
       "Relay request failed (unknown_error)"},
      {"error as text", Reply::json(400, R"({"error":"broken"})"), "", 400, std::nullopt,
       "Relay request failed (unknown_error)"},
      {"302 not followed",
       Reply{Reply::Kind::respond,
             302,
             "application/json",
             {{"Location", "/v1/pairings"}},
             R"({"error":{"code":"moved"}})"},
       "", 302, "moved", "Relay request failed (moved)"},
      {"body cut short",
       Reply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{}"),
       "Relay response failed",
       0,
       {},
       ""},
      {"hang-up", Reply::hang_up(), "Relay is unreachable", 0, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.reply);
    const auto before = relay.http_requests().size();
    auto raw = relay_json_request(client, "/v1/pairings/cancel", json::Value::object());
    auto call = call_relay_json(client, "/v1/pairings/cancel", json::Value::object());
    // Each of the two calls makes exactly one request, so a 302 is never followed.
    EXPECT_EQ(relay.http_requests().size(), before + 2);  // one request per call, no redirect followed
    if (c.raw_error.empty()) {
      ASSERT_TRUE(raw.ok()) << raw.error();
      EXPECT_EQ(raw->status, c.status);
      EXPECT_EQ(raw->relay_error_code, c.code);
    } else {
      ASSERT_FALSE(raw.ok());
      EXPECT_EQ(raw.error(), c.raw_error);
    }
    const std::string call_result = call.ok() ? "ok" : call.error();
    // An empty call_result means call_relay_json must fail with the same text as the raw call.
    EXPECT_EQ(call_result, c.call_result.empty() ? c.raw_error : c.call_result);
  }
}

// The double is destroyed at the end of the scope, so nothing it started is listening on that port
// when the client connects.
TEST_F(RelayRequestsTest, ClosedPortIsUnreachable) {
  std::uint16_t port;
  {
    FakeRelay gone;
    port = gone.port();
  }
  relay::RelayHttpsClient nowhere({"127.0.0.1", port, relay.ca_pem()});
  auto reply = call_relay_json(nowhere, "/v1/pairings", json::Value::object());
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "Relay is unreachable");
}

// The names must match the object's keys exactly, in any order, with values of any type. A
// missing, extra or renamed key fails, and any non-object fails. For objects, the whole-value and
// object-only checks must agree.
TEST(RelayFields, KeySetMustMatchExactly) {
  const std::vector<std::string_view> names{"status", "mobile_key_id", "expires_at"};
  struct Case {
    const char* text;
    std::string expected;  // empty: passes
  };
  const std::vector<Case> cases{
      {R"({"status":1,"mobile_key_id":null,"expires_at":[]})", ""},
      {R"({"expires_at":0,"status":"x","mobile_key_id":"y"})", ""},
      {R"({"status":1,"mobile_key_id":2})", "unexpected Relay response fields"},
      {R"({"status":1,"mobile_key_id":2,"expires_at":3,"extra":4})", "unexpected Relay response fields"},
      {R"({"status":1,"mobile_key_id":2,"expiry":3})", "unexpected Relay response fields"},
      {R"({})", "unexpected Relay response fields"},
      {R"([{"status":1,"mobile_key_id":2,"expires_at":3}])", "invalid Relay response"},
      {R"("status")", "invalid Relay response"},
      {"null", "invalid Relay response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = json::parse(c.text);
    ASSERT_TRUE(value.ok());
    const Status whole = expect_relay_fields(*value, names);
    EXPECT_EQ(whole.ok() ? "" : whole.error(), c.expected);
    if (value->is_object()) {
      const Status nested = expect_relay_object_fields(value->as_object(), names);
      EXPECT_EQ(nested.ok() ? "" : nested.error(), c.expected);
    }
  }
}

}  // namespace
}  // namespace velmora::pairing
