/*
 * Runs a route's WebSocket session. Once the upgrade is accepted, the route's record points at a
 * new Session whose channel is the outbox. A reader logs incoming texts and pings and queues the
 * replies. A writer drains the outbox onto the socket; FakeRelay::send and close feed the same
 * outbox from any thread. The session ends when either side stops, and the record drops the
 * session only if it is still the current one.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fake_relay_impl.hpp"

namespace velmora::relay::fakes {

namespace {

using boost::system::error_code;

// Split into two literals because 'c' is a hex digit: written as one literal, "\x01c" would be
// read as a single escape.
constexpr std::string_view kCloseMarker =
    "\x01"
    "close:";

}  // namespace

struct Session {
  // The outbox buffers up to 1024 texts; try_send does not wait for room.
  explicit Session(const net::any_io_executor& ex) : outbox(ex, 1024) {}
  // Texts to send; a text starting with "\x01close:" closes.
  net::experimental::concurrent_channel<void(error_code, std::string)> outbox;
};

net::awaitable<void> FakeRelay::Impl::serve_websocket(Impl* self, RelayConn& conn, std::string route_id) {
  using namespace net::experimental::awaitable_operators;
  if (!co_await conn.accept_websocket(4 * 1024 * 1024)) co_return;
  auto session = std::make_shared<Session>(self->io.get_executor());
  {
    std::lock_guard lock(self->mutex);
    // A new connection for the route replaces any earlier session in the record, and `sessions`
    // counts every accepted upgrade.
    auto& record = self->routes[route_id];
    record.session = session;
    ++record.sessions;
  }
  auto reader = [&]() -> net::awaitable<void> {
    for (;;) {
      WireMessage message = co_await conn.read_message();
      // A close frame from the desktop ends the read; its code is kept even
      // when the answer to it can no longer be written.
      if (!message.ok && message.close_code != 0) {
        std::lock_guard lock(self->mutex);
        self->routes[route_id].close_codes.push_back(message.close_code);
      }
      if (!message.ok) co_return;
      std::string& text = message.text;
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
          // Ciphertext frames are acknowledged unless the mode withholds acks; accept_twice queues
          // the same ack again to test duplicate handling.
          if (text.find("\"type\":\"relay.ciphertext\"") != std::string::npos &&
              self->accept_mode != AcceptMode::withhold) {
            // Takes the text after "sequence": up to the next comma, e.g. ..."sequence":7,...
            // yields "7", copied into the ack unparsed.
            const auto at = text.find("\"sequence\":") + 11;
            const std::string seq = text.substr(at, text.find(',', at) - at);
            answers.push_back(R"({"v":1,"type":"relay.accepted","sequence":)" + seq + "}");
            if (self->accept_mode == AcceptMode::accept_twice) answers.push_back(answers.back());
          }
        }
      }
      // Queued after the lock is released, so the writer can send them in order with texts from
      // FakeRelay::send.
      for (auto& a : answers) session->outbox.try_send(error_code{}, std::move(a));
    }
  };
  auto writer = [&]() -> net::awaitable<void> {
    for (;;) {
      auto [ec, text] = co_await session->outbox.async_receive(net::as_tuple(net::use_awaitable));
      if (ec) co_return;
      // A close marker carries its code after the prefix, e.g. "\x01close:4001" closes with 4001
      // and ends the writer.
      if (text.rfind(kCloseMarker, 0) == 0) {
        const auto code = static_cast<std::uint16_t>(std::stoi(text.substr(kCloseMarker.size())));
        co_await conn.close_websocket(code);
        co_return;
      }
      if (!co_await conn.write_text(text)) co_return;
    }
  };
  // Whichever loop finishes first cancels the other; drop() then closes the TCP connection so no
  // pending operation is left on it.
  co_await (reader() || writer());
  conn.drop();
  std::lock_guard lock(self->mutex);
  auto& record = self->routes[route_id];
  // Another upgrade may have replaced this session meanwhile; only the session this coroutine
  // created is cleared.
  if (record.session == session) record.session.reset();
}

void FakeRelay::send(const std::string& route_id, std::string text) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->routes.find(route_id);
  // Texts for a route with no open session are discarded.
  if (it != impl_->routes.end() && it->second.session)
    it->second.session->outbox.try_send(error_code{}, std::move(text));
}

void FakeRelay::close(const std::string& route_id, std::uint16_t code) {
  send(route_id, std::string(kCloseMarker) + std::to_string(code));
}

}  // namespace velmora::relay::fakes
