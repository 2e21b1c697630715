/*
 * Drives one established relay WebSocket. A detached reader coroutine turns each read outcome into
 * an Inbound entry on the one-slot inbound channel and rings the caller's callback after each
 * entry. send_text and close each race their Beast operation against a steady timer, and that
 * timer acts through drop, which shuts down and closes the bottom TCP socket so any pending
 * operation fails. The reader holds a shared_ptr to the socket, so the object outlives its last
 * read, and reader_done is sent once the loop ends.
 */
#include "relay_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "relay_socket_impl.hpp"

namespace velmora::relay::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using net::awaitable;
using net::use_awaitable;
using namespace net::experimental::awaitable_operators;

// Both channels hold one entry, so the reader waits in async_send until the previous message is
// received, and reading cannot run ahead of the consumer.
RelaySocket::RelaySocket(const net::any_io_executor& ex, RelayTls& tls)
    : inbound(ex, 1), reader_done(ex, 1), impl_(std::make_unique<Impl>(ex, tls.context)) {}

RelaySocket::~RelaySocket() = default;

void RelaySocket::start_reader(std::function<void()> ring) {
  // The coroutine keeps this copy, so the stream stays alive while a read is pending even after
  // every other owner has let go.
  auto self = shared_from_this();
  net::co_spawn(
      impl_->ws.get_executor(),
      [self, ring = std::move(ring)]() -> awaitable<void> {
        auto& ws = self->impl_->ws;
        for (;;) {
          // A fresh buffer per read, so the string taken from it holds only that message.
          beast::flat_buffer buffer;
          auto [ec, n] = co_await ws.async_read(buffer, net::as_tuple(use_awaitable));
          Inbound in;
          // Classification: closed keeps the relay's close code, eof and a TLS truncation end the
          // stream, Beast's timeout is reported as error, and any other failure is error.
          if (ec == websocket::error::closed) {
            in.kind = Inbound::Kind::closed;  // Beast has answered the relay's close frame
            in.close_code = static_cast<std::uint16_t>(ws.reason().code);
          } else if (ec == net::error::eof || ec == beast::error::timeout ||
                     ec == net::ssl::error::stream_truncated) {
            in.kind = ec == beast::error::timeout ? Inbound::Kind::error : Inbound::Kind::ended;
          } else if (ec) {
            in.kind = Inbound::Kind::error;
          } else {
            in.kind = ws.got_text() ? Inbound::Kind::text : Inbound::Kind::binary;
            in.data = beast::buffers_to_string(buffer.data());
          }
          // Stamped for every outcome, including the final failure, so last_inbound moves on each
          // read.
          self->last_inbound = std::chrono::steady_clock::now();
          // Every kind but text and binary is final, and the loop stops once it has been
          // delivered.
          const bool last = in.kind != Inbound::Kind::text && in.kind != Inbound::Kind::binary;
          auto [send_ec] =
              co_await self->inbound.async_send(error_code{}, std::move(in), net::as_tuple(use_awaitable));
          // A failed send means the channel no longer takes entries, so the loop stops without
          // ringing.
          if (send_ec) break;
          ring();
          if (last) break;
        }
        // try_send never waits, and the one-entry channel keeps the signal even when nobody waits
        // yet.
        self->reader_done.try_send(error_code{});
      },
      net::detached);
}

// A peer that stops reading must not hold the worker forever.
awaitable<bool> RelaySocket::send_text(std::string_view text, std::chrono::milliseconds limit) {
  auto& ws = impl_->ws;
  ws.text(true);
  // Only a view of text is held, so the caller's buffer must stay valid until this coroutine
  // finishes.
  auto write = [&]() -> awaitable<bool> {
    auto [ec, n] =
        co_await ws.async_write(net::buffer(text.data(), text.size()), net::as_tuple(use_awaitable));
    co_return !ec;
  };
  auto timer = [&]() -> awaitable<bool> {
    net::steady_timer t(co_await net::this_coro::executor, limit);
    co_await t.async_wait(net::as_tuple(use_awaitable));
    co_return false;
  };
  auto r = co_await (write() || timer());
  // True only when the write won the race without an error. A timer that fires first cancels the
  // write and gives false.
  co_return r.index() == 0 && std::get<0>(r);
}

awaitable<void> RelaySocket::close(std::uint16_t code, std::chrono::milliseconds limit) {
  // The guard drops the socket when the handshake overruns, which ends the
  // close operation whatever state it is in.
  auto self = shared_from_this();
  net::steady_timer guard(co_await net::this_coro::executor, limit);
  // The handler succeeds only when the limit passes. The cancel after the close makes it complete
  // with an abort, which leaves the socket open.
  guard.async_wait([self](error_code ec) {
    if (!ec) self->drop();
  });
  // as_tuple swallows the close's error, so the caller is not told how the handshake ended.
  co_await impl_->ws.async_close(websocket::close_reason(code), net::as_tuple(use_awaitable));
  guard.cancel();
}

void RelaySocket::drop() {
  // Errors are discarded because drop can run more than once, from a guard and from a caller, and
  // the second shutdown fails on a closed socket.
  error_code ignored;
  auto& tcp = beast::get_lowest_layer(impl_->ws);
  tcp.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  tcp.close(ignored);
}

}  // namespace velmora::relay::detail
