/*
 * Accepts a route's WebSocket upgrade over the existing TLS stream with a 4 MiB message limit and
 * registers a new Session in the route's record. Then it runs run_session, and afterwards clears
 * the record's session only if it is still this one.
 */
#include <boost/beast/websocket/ssl.hpp>

#include "fake_relay_impl.hpp"

namespace velmora::relay::fakes {

net::awaitable<void> FakeRelay::Impl::serve_websocket(Impl* self, TlsStream& stream,
                                                      http::request<http::string_body> req,
                                                      std::string route_id) {
  websocket::stream<TlsStream> ws(std::move(stream));
  ws.read_message_max(4 * 1024 * 1024);
  auto [aec] = co_await ws.async_accept(req, net::as_tuple(use_awaitable));
  if (aec) co_return;
  auto session = std::make_shared<Session>(self->io.get_executor());
  {
    std::lock_guard lock(self->mutex);
    auto& record = self->routes[route_id];
    record.session = session;
    ++record.sessions;
  }
  co_await run_session(self, ws, session, route_id);
  std::lock_guard lock(self->mutex);
  auto& record = self->routes[route_id];
  if (record.session == session) record.session.reset();
}

}  // namespace velmora::relay::fakes
