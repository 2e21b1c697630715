// The relay HTTPS client against the TLS relay double on 127.0.0.1: what goes
// on the wire, and how each way a reply can end maps to an outcome.
#include "velmora/relay/relay_https.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "fake_relay.hpp"

namespace velmora::relay {
namespace {

using fakes::FakeRelay;
using Outcome = RelayHttpResult::Outcome;
using Reply = FakeRelay::RawReply;

RelayEndpoint endpoint_of(const FakeRelay& relay) { return {"127.0.0.1", relay.port(), relay.ca_pem()}; }

// Builds a JSON POST with two fixed headers. The cases in MapsEachReplyShapeToItsOutcome send it
// and judge only the reply, so its content does not matter there.
RelayHttpRequest post(std::string path, std::string body) {
  return {"POST",
          std::move(path),
          {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
          std::move(body)};
}

// The origin omits the port only for 443, the HTTPS default; any other port, such as 8443, is
// written after a colon.
TEST(RelayHttpsOrigin, NamesThePortOnlyWhenItIsNot443) {
  EXPECT_EQ(relay_https_origin({"relay.example", 443, ""}), "https://relay.example");
  EXPECT_EQ(relay_https_origin({"127.0.0.1", 8443, ""}), "https://127.0.0.1:8443");
}

TEST(RelayHttpsClient, SendsMethodPathHeadersInOrderAndBodyExactly) {
  FakeRelay relay;
  // The handler replies 201 instead of 200, so the status check below shows the client passes on
  // the relay's own code.
  relay.set_http_handler([](const FakeRelay::HttpRequest&) { return Reply::json(201, R"({"ok":true})"); });
  RelayHttpsClient client(endpoint_of(relay));
  RelayHttpRequest request{
      "PUT",
      "/v1/things",
      {{"authorization", "Bearer t"}, {"X-One", "1"}, {"Content-Type", "application/octet-stream"}},
      std::string("a\0b", 3)};
  const auto result = client.send(request);
  ASSERT_EQ(result.outcome, Outcome::replied);
  EXPECT_EQ(result.status, 201);
  EXPECT_EQ(result.body, R"({"ok":true})");

  const auto seen = relay.http_requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/v1/things");
  EXPECT_EQ(seen[0].body, std::string("a\0b", 3));
  // The client's HTTP stack may add headers of its own, so only the names this request set, plus
  // Accept, are collected, in the order the relay saw them.
  std::vector<std::pair<std::string, std::string>> ours;
  bool expect_header = false;
  for (const auto& h : seen[0].headers) {
    if (h.first == "authorization" || h.first == "X-One" || h.first == "Content-Type" ||
        h.first == "Accept") {
      ours.push_back(h);
    }
    // This only records whether any Expect header reached the relay; the test requires that none
    // did.
    if (h.first == "Expect") expect_header = true;
  }
  const std::vector<std::pair<std::string, std::string>> sent{
      {"authorization", "Bearer t"}, {"X-One", "1"}, {"Content-Type", "application/octet-stream"}};
  // libcurl's own default Accept may come too; ours keep their order.
  std::erase_if(ours, [](const auto& h) { return h.first == "Accept"; });
  EXPECT_EQ(ours, sent);
  EXPECT_FALSE(expect_header);
}

// Four malformed headers are tried: a CR LF in the value, a space in the name, an empty name, and
// a colon in the name. Each must give unreachable.
TEST(RelayHttpsClient, RefusesHeaderInjectionWithoutSending) {
  FakeRelay relay;
  RelayHttpsClient client(endpoint_of(relay));
  for (const auto& header : std::vector<std::pair<std::string, std::string>>{
           {"X-A", "v\r\nX-Evil: 1"}, {"X A", "v"}, {"", "v"}, {"X-A:", "v"}}) {
    RelayHttpRequest request{"POST", "/v1/x", {header}, "{}"};
    EXPECT_EQ(client.send(request).outcome, Outcome::unreachable) << header.first;
  }
  // The client rejects the header before it connects, so the relay records no request for any of
  // the four cases.
  EXPECT_TRUE(relay.http_requests().empty());
}

// Every way a reply can end, at the default cap of 16,384 bytes.
TEST(RelayHttpsClient, MapsEachReplyShapeToItsOutcome) {
  // The cap is 16,384 bytes, so over_cap is 16,385 bytes. That is the Content-Length in the "body
  // never sent" case and the hex chunk size 4001 (0x4001 = 16,384 + 1) in the chunked case.
  const std::string at_cap(RELAY_JSON_MAX_BYTES, 'x');
  const std::string over_cap(RELAY_JSON_MAX_BYTES + 1, 'x');
  struct Case {
    const char* name;
    Reply reply;
    Outcome outcome;
    std::uint16_t status;
    std::string body;
  };
  // A too_large result keeps the status from the head but has an empty body. A body shorter than
  // its Content-Length gives read_failed. A longer body is cut to the declared 2 bytes. A hang-up
  // or a head that is not HTTP gives unreachable with status 0.
  const std::vector<Case> cases{
      {"declared at the cap", Reply::text(200, "text/plain", at_cap), Outcome::replied, 200, at_cap},
      {"declared over the cap", Reply::text(200, "text/plain", over_cap), Outcome::too_large, 200, ""},
      {"declared over the cap, body never sent",
       Reply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 16385\r\n\r\n", true), Outcome::too_large, 200,
       ""},
      {"undeclared at the cap", Reply::raw_bytes("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + at_cap),
       Outcome::replied, 200, at_cap},
      {"undeclared over the cap", Reply::raw_bytes("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + over_cap),
       Outcome::too_large, 200, ""},
      {"chunked over the cap",
       Reply::raw_bytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4001\r\n" + over_cap +
                        "\r\n0\r\n\r\n"),
       Outcome::too_large, 200, ""},
      {"shorter than declared", Reply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}"),
       Outcome::read_failed, 200, ""},
      {"longer than declared", Reply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}tail"),
       Outcome::replied, 200, "{}"},
      {"redirect comes back",
       Reply{Reply::Kind::respond,
             302,
             "application/json",
             {{"Location", "/v1/elsewhere"}},
             R"({"error":{"code":"moved"}})"},
       Outcome::replied, 302, R"({"error":{"code":"moved"}})"},
      {"empty 204", Reply::text(204, "", ""), Outcome::replied, 204, ""},
      {"hang-up", Reply::hang_up(), Outcome::unreachable, 0, ""},
      {"garbage head", Reply::raw_bytes("not http\r\n\r\n"), Outcome::unreachable, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own relay, so the count of one request checked below belongs to that case
    // alone.
    FakeRelay relay;
    relay.set_http_handler([&](const FakeRelay::HttpRequest&) { return c.reply; });
    const auto result = RelayHttpsClient(endpoint_of(relay)).send(post("/v1/pairings", "{}"));
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.body, c.body);
    EXPECT_EQ(relay.http_requests().size(), 1u);  // a redirect is never followed
  }
}

// The first reply stalls before any head arrives. The 2,000/300 limits must end the call as
// unreachable, since no status was ever received.
TEST(RelayHttpsClient, StallsAreBoundedBeforeAndAfterTheHead) {
  FakeRelay relay;
  relay.set_http_handler([](const FakeRelay::HttpRequest&) { return Reply::stall(); });
  EXPECT_EQ(
      RelayHttpsClient(endpoint_of(relay), RelayHttpsLimits{2'000, 300}).send(post("/v1/a", "{}")).outcome,
      Outcome::unreachable);
  relay.set_http_handler([](const FakeRelay::HttpRequest&) {
    // This head declares 5 body bytes but only "{" follows, and then the relay stalls. The status
    // 200 has already been read, so the call ends as read_failed and keeps that status.
    return Reply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n{", true);
  });
  // The handshake and the head must come within the limit, also on a loaded
  // machine (TLS under the sanitizers, the relay's handler thread starting
  // late); the body's stall then ends the call after it.
  const auto after_head =
      RelayHttpsClient(endpoint_of(relay), RelayHttpsLimits{5'000, 5'000}).send(post("/v1/a", "{}"));
  EXPECT_EQ(after_head.outcome, Outcome::read_failed);
  EXPECT_EQ(after_head.status, 200);
}

// Both refusals happen during the TLS handshake. The relay therefore records no request, which the
// emptiness check below relies on.
TEST(RelayHttpsClient, UnverifiedPeersAndClosedPortsAreUnreachable) {
  FakeRelay relay;
  relay.set_http_handler([](const FakeRelay::HttpRequest&) { return Reply::json(200, "{}"); });
  // The certificate names 127.0.0.1, not localhost; and without the test CA
  // nothing vouches for it.
  EXPECT_EQ(RelayHttpsClient({"localhost", relay.port(), relay.ca_pem()}).send(post("/v1/a", "{}")).outcome,
            Outcome::unreachable);
  EXPECT_EQ(RelayHttpsClient({"127.0.0.1", relay.port(), ""}).send(post("/v1/a", "{}")).outcome,
            Outcome::unreachable);
  EXPECT_TRUE(relay.http_requests().empty());

  // An acceptor is bound to a free port and then closed when the block ends. The port number is
  // kept so the client has a port with no listener behind it.
  std::uint16_t closed_port;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  EXPECT_EQ(RelayHttpsClient({"127.0.0.1", closed_port, relay.ca_pem()}).send(post("/v1/a", "{}")).outcome,
            Outcome::unreachable);
}

// Six threads share one client at the same time. Each posts its own index as the body, and the
// handler echoes the body back, so a mixed-up reply would show as a wrong index.
TEST(RelayHttpsClient, SeveralCallsRunAtOnce) {
  FakeRelay relay;
  relay.set_http_handler([](const FakeRelay::HttpRequest& r) { return Reply::json(200, r.body); });
  RelayHttpsClient client(endpoint_of(relay));
  std::vector<std::thread> threads;
  // The vector is sized before the threads start, so each thread writes only its own slot and no
  // locking is needed.
  std::vector<RelayHttpResult> results(6);
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = client.send(post("/v1/echo", std::to_string(i))); });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].outcome, Outcome::replied);
    EXPECT_EQ(results[i].body, std::to_string(i));
  }
}

}  // namespace
}  // namespace velmora::relay
