#include "fake_relay_impl.hpp"

namespace velmora::relay::fakes {

net::awaitable<FakeRelay::RawReply> FakeRelay::Impl::run_handler(HttpHandler handler, HttpRequest request) {
  co_return handler(request);
}

net::awaitable<void> FakeRelay::Impl::serve_http(Impl* self, TlsStream& stream,
                                                 http::request<http::string_body> req, std::string route_id,
                                                 bool authenticated) {
  HttpRequest request;
  request.method = std::string(req.method_string());
  request.target = std::string(req.target());
  for (const auto& field : req) request.headers.emplace_back(field.name_string(), field.value());
  request.body = std::move(req.body());
  request.route_id = std::move(route_id);
  request.authenticated = authenticated;
  HttpHandler handler;
  {
    std::lock_guard lock(self->mutex);
    self->http_requests.push_back(request);
    handler = self->http_handler;
  }
  RawReply reply = RawReply::json(404, "{}");
  if (handler) {
    auto [error, answer] = co_await net::co_spawn(
        self->handler_pool, run_handler(handler, std::move(request)), net::as_tuple(use_awaitable));
    reply = error ? RawReply::json(500, R"({"error":{"code":"handler_failed"}})") : std::move(answer);
  }
  switch (reply.kind) {
    case RawReply::Kind::respond: {
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
      for (const auto& [name, value] : reply.headers) res.insert(name, value);
      res.body() = std::move(reply.body);
      res.prepare_payload();
      res.keep_alive(false);
      co_await http::async_write(stream, res, net::as_tuple(use_awaitable));
      break;
    }
    case RawReply::Kind::raw:
      co_await net::async_write(stream, net::buffer(reply.bytes), net::as_tuple(use_awaitable));
      if (!reply.stall_after_bytes) break;
      [[fallthrough]];
    case RawReply::Kind::stall: {
      beast::flat_buffer more;
      http::request<http::string_body> never;
      co_await http::async_read(stream, more, never,
                                net::as_tuple(use_awaitable));  // until the client leaves
      co_return;
    }
    case RawReply::Kind::close:
      break;
  }
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
  co_await stream.async_shutdown(net::as_tuple(use_awaitable));
}

}  // namespace velmora::relay::fakes
