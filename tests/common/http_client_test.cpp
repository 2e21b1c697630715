// The common HTTP client against the stand-in download site on 127.0.0.1,
// plain and HTTPS.
#include "velmora/common/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "download_site.hpp"
#include "fake_relay.hpp"

namespace velmora::http {
namespace {

using Reply = testing::TestHttpServer::Reply;
using Outcome = Response::Outcome;
// The value every oversized declared length saturates to.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Made on first use and shared by every test here, so the certificates are built once.
const relay::fakes::TestTlsMaterial& tls() {
  static const auto material = relay::fakes::TestTlsMaterial::make();
  return material;
}

// Both schemes are allowed so one helper serves the plain and the TLS server. The timeouts keep a
// hung transfer from stalling the test.
Request get(const std::string& url) {
  Request request;
  request.url = url;
  request.protocols = "http,https";
  request.connect_timeout = std::chrono::milliseconds(5000);
  request.total_timeout = std::chrono::milliseconds(20000);
  return request;
}

// The header name matches in any case, and a space or tab may follow the colon. Any decimal above
// the uint64 maximum gives kMax, so a huge declared length still reads as too large. A non-number,
// or another header, gives nullopt.
TEST(HttpClient, DeclaredLengthSaturatesInsteadOfWrapping) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"Content-Length: 12\r\n", 12},
      {"content-LENGTH:\t7\r\n", 7},
      {"Content-Length: 18446744073709551615\r\n", kMax},
      {"Content-Length: 18446744073709551616\r\n", kMax},  // 2^64 would wrap to 0
      {"Content-Length: 36893488147419103232\r\n", kMax},  // 2^65 would wrap to 0 as well
      {"Content-Length: 99999999999999999999999999\r\n", kMax},
      {"Content-Length: x\r\n", std::nullopt},
      {"Content-Type: 5\r\n", std::nullopt},
  };
  for (const auto& [line, length] : cases) EXPECT_EQ(declared_content_length(line), length) << line;
}

TEST(HttpClient, BodyCapHoldsBeforeAndWhileReading) {
  testing::TestHttpServer server;
  struct Case {
    const char* name;
    Reply reply;
    std::uint64_t cap;
    Outcome outcome;
  };
  // A declared 2^64 is refused against a 1 MiB cap, and 11 declared bytes against a cap of 10.
  // Exactly 10 completes. With no length sent, 11 bytes must be cut off while streaming.
  const std::vector<Case> cases = {
      {"declared 2^64", Reply{.zeros = 4 << 20, .content_length_text = "18446744073709551616"}, 1 << 20,
       Outcome::too_large},
      {"declared one past the cap", Reply{.body = "0123456789a"}, 10, Outcome::too_large},
      {"exactly the cap", Reply{.body = "0123456789"}, 10, Outcome::complete},
      {"no length, grows past the cap", Reply{.body = "0123456789a", .send_content_length = false}, 10,
       Outcome::too_large},
  };
  for (const auto& c : cases) {
    server.route("/body", c.reply);
    Request request = get(server.url("/body"));
    request.max_body_bytes = c.cap;
    std::uint64_t delivered = 0;
    request.on_body = [&](std::string_view piece) {
      delivered += piece.size();
      return true;
    };
    const Response reply = perform(std::move(request));
    EXPECT_EQ(reply.outcome, c.outcome) << c.name << ": " << reply.error;
    EXPECT_LE(delivered, c.cap) << c.name;
    // With a declared length the cap is checked on the head, so on_body sees either the whole
    // capped body or nothing. Without one, part of the body may already have been delivered.
    if (!c.reply.content_length_text.empty() || c.reply.send_content_length) {
      EXPECT_EQ(delivered, c.outcome == Outcome::complete ? c.cap : 0u)
          << c.name << ": refused before the body";
    }
  }
}

TEST(HttpClient, RedirectsOnlyWhenAskedAndOnlyToTheGivenSchemes) {
  testing::TestHttpServer plain;
  testing::TestHttpServer secure(testing::TestHttpServer::Tls{tls().server_cert_pem, tls().server_key_pem});
  plain.route("/target", Reply{.body = "plain"});
  secure.route("/target", Reply{.body = "secure"});
  secure.route("/to-plain", Reply{.status = 302, .location = plain.url("/target")});
  secure.route("/to-secure", Reply{.status = 302, .location = secure.url("/target")});

  // With no redirect limit set, the 302 itself is returned as the complete response.
  Request request = get(secure.url("/to-secure"));
  request.extra_ca_pem = tls().ca_pem;
  Response reply = perform(request);
  EXPECT_EQ(reply.outcome, Outcome::complete) << reply.error;
  EXPECT_EQ(reply.status, 302) << "not followed unless asked";

  // Allowing redirects only to https lets the secure-to-secure hop through.
  request.max_redirects = 5;
  request.redirect_protocols = "https";
  reply = perform(request);
  EXPECT_EQ(reply.outcome, Outcome::complete) << reply.error;
  EXPECT_EQ(reply.body, "secure");

  // The same settings refuse a hop to http, before any request reaches the plain server.
  request.url = secure.url("/to-plain");
  reply = perform(request);
  EXPECT_EQ(reply.outcome, Outcome::failed);
  EXPECT_EQ(plain.hits("/target"), 0) << "the redirect out of HTTPS is never fetched";

  // Without extra_ca_pem the test CA is not trusted, so the TLS handshake fails.
  Request untrusted = get(secure.url("/target"));
  EXPECT_EQ(perform(untrusted).outcome, Outcome::failed) << "the test CA is only trusted when given";
}

TEST(HttpClient, SendsHeaderLinesAndStopsOnCancelOrStall) {
  testing::TestHttpServer server;
  // The route stops partway through its reply (hold_after = 5), so the transfer can be cancelled
  // or left to stall.
  server.route("/held", Reply{.body = "start", .zeros = 1 << 20, .hold_after = 5});

  std::atomic<bool> cancel{false};
  Request request = get(server.url("/held"));
  request.header_lines = {"Authorization: Bearer secret-token", "Accept: application/json"};
  // The cancelled check runs during the transfer. It turns true once the server reports the hold
  // with a zero wait, and stays true, which yields Outcome::stopped.
  request.cancelled = [&] {
    if (server.wait_until_held(std::chrono::milliseconds(0))) cancel = true;
    return cancel.load();
  };
  Response reply = perform(std::move(request));
  EXPECT_EQ(reply.outcome, Outcome::stopped);
  ASSERT_EQ(server.requests().size(), 1u);
  // The server's header map is keyed in lower case, while the line was sent as given.
  EXPECT_EQ(server.requests()[0].headers.at("authorization"), "Bearer secret-token");

  Request stalled = get(server.url("/held"));
  // Nothing moves while the reply is held, so after one second the no-progress limit fails the
  // transfer. The error names the 1 byte/sec floor.
  stalled.no_progress_timeout = std::chrono::milliseconds(1000);
  reply = perform(std::move(stalled));
  EXPECT_EQ(reply.outcome, Outcome::failed);
  EXPECT_EQ(reply.error, "Operation too slow. Less than 1 bytes/sec transferred the last 1 seconds");
}

// A body streamed from a source arrives whole; the final head (status and
// header lines) is handed over before the body, and can stop it unread.
TEST(HttpClient, StreamsABodyAndHandsOverTheHeadFirst) {
  // The reply echoes the received body size in X-Received, so the client side can confirm the
  // whole upload arrived.
  relay::fakes::FakeRelay relay;
  relay.set_http_handler([](const relay::fakes::FakeRelay::HttpRequest& r) {
    auto reply = relay::fakes::FakeRelay::RawReply::text(201, "text/plain; charset=utf-8", "stored");
    reply.headers.emplace_back("X-Received", std::to_string(r.body.size()));
    return reply;
  });
  // 100,003 is not a multiple of the 4,096-byte chunk, so the last chunk is short. i*7 cast to
  // char fills in a varied pattern that includes zero bytes.
  std::string payload(100'003, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  auto put = [&](std::function<bool(const Response&)> on_head, bool fail_source) {
    Request request = get("https://127.0.0.1:" + std::to_string(relay.port()) + "/upload");
    request.method = "PUT";
    request.extra_ca_pem = relay.ca_pem();
    request.header_lines = {"Content-Type: application/octet-stream", "Expect:"};
    request.body_source_size = payload.size();
    // sent lives in the mutable lambda, so each call copies at most 4,096 bytes from where the
    // last one stopped. With fail_source, every call after the first returns nullopt, which must
    // end the upload.
    request.body_source = [&,
                           sent = std::size_t{0}](std::span<char> out) mutable -> std::optional<std::size_t> {
      if (fail_source && sent > 0) return std::nullopt;
      const std::size_t n = std::min<std::size_t>({out.size(), 4'096, payload.size() - sent});
      std::memcpy(out.data(), payload.data() + sent, n);
      sent += n;
      return n;
    };
    // on_head sees the final status and headers before any body. Returning false stops the
    // transfer unread.
    request.on_head = std::move(on_head);
    return perform(std::move(request));
  };

  long head_status = 0;
  auto reply = put(
      [&](const Response& head) {
        head_status = head.status;
        return true;
      },
      false);
  ASSERT_EQ(reply.outcome, Outcome::complete) << reply.error;
  EXPECT_EQ(head_status, 201);
  EXPECT_EQ(reply.body, "stored");
  EXPECT_EQ(relay.http_requests().back().method, "PUT");
  EXPECT_EQ(relay.http_requests().back().body, payload);
  // header_value ignores case but needs the whole name: a prefix finds nothing.
  EXPECT_EQ(header_value(reply.headers, "x-received"), std::to_string(payload.size()));
  EXPECT_EQ(header_value(reply.headers, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(header_value(reply.headers, "Content-Typ"), std::nullopt);

  // Refusing the head gives stopped, with nothing read into the body.
  reply = put([](const Response&) { return false; }, false);
  EXPECT_EQ(reply.outcome, Outcome::stopped);
  EXPECT_TRUE(reply.body.empty());

  // A failing source also ends as stopped, not failed.
  reply = put({}, true);
  EXPECT_EQ(reply.outcome, Outcome::stopped);
}

}  // namespace
}  // namespace velmora::http
