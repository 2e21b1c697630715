/*
 * Answers every request that is not a route status or WebSocket upgrade with the test's HTTP
 * handler. serve_http records the request, runs the handler on the handler pool off the io thread,
 * and writes whatever reply kind the handler chose. The connection is then either held open or
 * shut down.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fake_relay_impl.hpp"

// GCC 12 sees this coroutine frame's operator delete meet the aligned_alloc
// inside Asio's operator new and warns, though Asio frees that block with
// std::free: a false alarm.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velmora::relay::fakes {

// Wraps the synchronous handler as a coroutine so co_spawn can run it on the handler pool; an
// exception it throws reaches the caller as the spawn's error.
net::awaitable<FakeRelay::RawReply> FakeRelay::Impl::run_handler(HttpHandler handler, HttpRequest request) {
  co_return handler(request);
}

net::awaitable<void> FakeRelay::Impl::serve_http(Impl* self, RelayConn& conn, WireRequest req,
                                                 std::string route_id, bool authenticated) {
  HttpRequest request;
  request.method = std::move(req.method);
  request.target = std::move(req.target);
  request.headers = std::move(req.headers);
  request.body = std::move(req.body);
  request.route_id = std::move(route_id);
  request.authenticated = authenticated;
  HttpHandler handler;
  {
    // The request is logged and the handler copied under one lock, so a handler replaced
    // mid-request does not affect this one.
    std::lock_guard lock(self->mutex);
    self->http_requests.push_back(request);
    handler = self->http_handler;
  }
  RawReply reply = RawReply::json(404, "{}");
  if (handler) {
    auto [error, answer] = co_await net::co_spawn(
        self->handler_pool, run_handler(handler, std::move(request)), net::as_tuple(net::use_awaitable));
    // A throwing handler becomes a 500 with code "handler_failed" instead of ending the coroutine.
    reply = error ? RawReply::json(500, R"({"error":{"code":"handler_failed"}})") : std::move(answer);
  }
  if (reply.kind == RawReply::Kind::respond)
    co_await conn.write_response(reply.status, reply.content_type, reply.headers, std::move(reply.body));
  if (reply.kind == RawReply::Kind::raw) co_await conn.write_raw(reply.bytes);
  // A stall, or raw bytes marked to stall after, keeps the connection open with no shutdown, so
  // the client sees a half-finished exchange until it gives up.
  if (reply.kind == RawReply::Kind::stall || (reply.kind == RawReply::Kind::raw && reply.stall_after_bytes)) {
    co_await conn.read_until_closed();  // until the client leaves
    co_return;
  }
  // Bounds the TLS shutdown to five seconds so a client that never answers close_notify cannot
  // hold the coroutine.
  conn.expires_after(std::chrono::seconds(5));
  co_await conn.shutdown();
}

}  // namespace velmora::relay::fakes
