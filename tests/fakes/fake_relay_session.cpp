#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "fake_relay_impl.hpp"

namespace velmora::relay::fakes {

net::awaitable<void> FakeRelay::Impl::run_session(Impl* self, WsStream& ws, std::shared_ptr<Session> session,
                                                  std::string route_id) {
  using namespace net::experimental::awaitable_operators;
  auto reader = [&]() -> net::awaitable<void> {
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, net::as_tuple(use_awaitable));
      // A close frame from the desktop ends the read; its code is kept even
      // when the answer to it can no longer be written.
      if (ec && ws.reason().code != websocket::close_code::none) {
        std::lock_guard lock(self->mutex);
        self->routes[route_id].close_codes.push_back(static_cast<std::uint16_t>(ws.reason().code));
      }
      if (ec) co_return;
      std::string text = beast::buffers_to_string(buffer.data());
      std::vector<std::string> answers;
      {
        std::lock_guard lock(self->mutex);
        auto& record = self->routes[route_id];
        if (text == "velmora.ping") {
          ++record.pings;
          if (self->answer_pings) answers.push_back("velmora.pong");
        } else {
          record.received.push_back(text);
          record.received_at.push_back(std::chrono::steady_clock::now());
          if (text.find("\"type\":\"relay.ciphertext\"") != std::string::npos &&
              self->accept_mode != AcceptMode::withhold) {
            const auto at = text.find("\"sequence\":") + 11;
            const std::string seq = text.substr(at, text.find(',', at) - at);
            answers.push_back(R"({"v":1,"type":"relay.accepted","sequence":)" + seq + "}");
            if (self->accept_mode == AcceptMode::accept_twice) answers.push_back(answers.back());
          }
        }
      }
      for (auto& a : answers) session->outbox.try_send(error_code{}, std::move(a));
    }
  };
  auto writer = [&]() -> net::awaitable<void> {
    for (;;) {
      auto [ec, text] = co_await session->outbox.async_receive(net::as_tuple(use_awaitable));
      if (ec) co_return;
      if (text.rfind(kCloseMarker, 0) == 0) {
        const auto code = static_cast<std::uint16_t>(std::stoi(text.substr(kCloseMarker.size())));
        co_await ws.async_close(websocket::close_reason(code), net::as_tuple(use_awaitable));
        co_return;
      }
      ws.text(true);
      auto [wec, n] = co_await ws.async_write(net::buffer(text), net::as_tuple(use_awaitable));
      if (wec) co_return;
    }
  };
  co_await (reader() || writer());
  error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
}

}  // namespace velmora::relay::fakes
