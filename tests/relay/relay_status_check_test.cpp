// The route status reply, read below the public interface.
#include "relay_status_check.hpp"

#include <gtest/gtest.h>

namespace velmora::relay::detail {
namespace {

// Maps an HTTP status and reply body to a route status. A 200 needs a JSON object with exactly
// protocol_version as the integer 1 and status "active", with no extra or duplicate keys, and no
// more than 4,096 bytes including trailing spaces. A 404 counts as usable. 401 and 403 mean
// revoked whatever the body is, 410 means history_expired, and any other code fails.
TEST(RelayStatusCheck, RepliesReadAsRouteStatus) {
  const std::string ok = R"({"protocol_version":1,"status":"active"})";
  struct Case {
    long status;
    std::string body;
    std::string error;  // empty: the route is usable, or revoked / history_expired
  };
  const Case cases[] = {
      {200, ok, ""},
      {404, "", ""},
      {401, ok, "revoked"},
      {403, "", "revoked"},
      {410, "", "history_expired"},
      {402, ok, "Relay status failed"},
      {409, ok, "Relay status failed"},
      {500, ok, "Relay status failed"},
      {200, R"({"protocol_version":1,"status":"active","extra":0})", "invalid Relay status"},
      {200, R"({"protocol_version":1.0,"status":"active"})", "invalid Relay status"},
      {200, R"({"protocol_version":2,"status":"active"})", "invalid Relay status"},
      {200, R"({"protocol_version":1,"status":"revoked"})", "invalid Relay status"},
      {200, R"({"protocol_version":1,"protocol_version":1,"status":"active"})", "invalid Relay status"},
      {200, "[]", "invalid Relay status"},
      {200, ok + std::string(4'096 - ok.size(), ' '), ""},
      {200, ok + std::string(4'097 - ok.size(), ' '), "invalid Relay status"},
  };
  // This turns each result into one string. Errors give their message and the two ended states
  // give their names. A usable route gives "", the same empty string the table uses.
  auto text = [](const Result<RouteStatus>& r) -> std::string {
    if (!r.ok()) return r.error();
    if (*r == RouteStatus::revoked) return "revoked";
    if (*r == RouteStatus::history_expired) return "history_expired";
    return "";
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(interpret_route_status(c.status, c.body)), c.error)
        << c.status << " " << c.body.substr(0, 60);
  }
}

}  // namespace
}  // namespace velmora::relay::detail
