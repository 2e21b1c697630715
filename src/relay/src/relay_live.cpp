#include "relay_live.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "relay_socket.hpp"
#include "relay_support.hpp"
#include "velmora/common/app_handle.hpp"
#include "velmora/common/log.hpp"
#include "velmora/outbox/desktop_events.hpp"
#include "velmora/remote_protocol/relay_frame.hpp"

namespace velmora::relay::detail {

namespace net = boost::asio;
using boost::system::error_code;
using net::awaitable;
using net::use_awaitable;
using namespace net::experimental::awaitable_operators;
using outbox::accept_incoming_frame;
using outbox::accept_relay_sequence;
using outbox::new_device_presence_event;

namespace {

constexpr std::string_view kPing = "velmora.ping";
constexpr std::string_view kPong = "velmora.pong";

class LiveConnection {
 public:
  LiveConnection(LoopState& loop, std::shared_ptr<RelaySocket> c)
      : loop_(loop), a_(loop.a), c_(std::move(c)) {}

  awaitable<LiveOutcome> run() {
    c_->start_reader();
    co_await run_turns();
    if (write_failed_) co_await take_close_after_failed_write();
    // The desktop ends the connection with the closing handshake, under the
    // write time-out; a connection the relay or the network ended has none.
    if (close_cause_) co_await c_->close(close_code_for(*close_cause_), a_.config.silence_limit);
    const LiveOutcome outcome = outcome_;
    // Release the socket; wait for the reader so nothing outlives the connection.
    c_->drop();
    while (!reader_finished_) {
      auto [ec, in] = co_await c_->inbound.async_receive(net::as_tuple(use_awaitable));
      if (ec || (in.kind != Inbound::Kind::text && in.kind != Inbound::Kind::binary)) break;
    }
    co_await c_->reader_done.async_receive(net::as_tuple(use_awaitable));
    co_return outcome;
  }

 private:
  enum Source { kStop = 0, kHeartbeat = 1, kOutgoing = 2, kInbound = 3 };

  // A write usually fails because the relay has just closed the connection;
  // its close frame (whose code may end the route) is then being read.
  awaitable<void> take_close_after_failed_write() {
    if (!pending_inbound_ && !reader_finished_) {
      auto wait = [&]() -> awaitable<void> { co_await wait_inbound(); };
      auto limit = [&]() -> awaitable<void> {
        net::steady_timer t(co_await net::this_coro::executor, std::chrono::milliseconds(250));
        co_await t.async_wait(net::as_tuple(use_awaitable));
      };
      co_await (wait() || limit());
    }
    if (pending_inbound_ && pending_inbound_->kind == Inbound::Kind::closed) {
      Inbound in = std::move(*pending_inbound_);
      pending_inbound_.reset();
      co_await on_message(std::move(in));
    }
  }

  awaitable<LiveOutcome> run_turns() {
    auto ex = co_await net::this_coro::executor;
    heartbeat_timer_.emplace(ex);
    next_tick_ = std::chrono::steady_clock::now();  // the first tick is due at once
    co_await blocking(
        [this] { return loop_.bridge->fail_tasks_after_restart(a_.route_id, loop_.restart_tasks); });
    if (!(co_await push()).ok()) {
      outcome_.first_push_failed = true;
      co_return outcome_;
    }
    auto device = co_await blocking([this] { return remote::get_device_front(*a_.inner, a_.route_id); });
    if (device.ok() && device->peer_exchange_public_key) {
      co_await blocking([this] { return loop_.bridge->queue_local_metadata(loop_.context()); });
    }
    while (!ended_) {
      const int source = co_await next_source();
      switch (source) {
        case kStop:
          end(EndCause::normal);
          break;
        case kHeartbeat:
          co_await on_heartbeat();
          break;
        case kOutgoing:
          if (!(co_await push()).ok()) end(EndCause::normal);
          break;
        case kInbound: {
          Inbound in = std::move(*pending_inbound_);
          pending_inbound_.reset();
          co_await on_message(std::move(in));
          break;
        }
      }
      if (c_->control_seen) {
        outcome_.healthy = true;
        c_->control_seen = false;
      }
    }
    co_return outcome_;
  }

  // The desktop ends the connection; it is closed with the handshake.
  void end(EndCause cause) {
    if (!ended_ && !write_failed_) close_cause_ = cause;
    ended_ = true;
  }
  // The relay or the network ended it; nothing is left to close.
  void ended_by_peer() {
    close_cause_.reset();
    ended_ = true;
  }

  template <class F>
  awaitable<std::invoke_result_t<F>> blocking(F fn) {
    co_return co_await run_blocking(*a_.runtime, std::move(fn));
  }

  // Which source to serve this turn: among those ready, one picked at random;
  // when none is, the first to become ready.
  awaitable<int> next_source() {
    for (;;) {
      std::vector<int> ready;
      if (a_.stop->stopped()) ready.push_back(kStop);
      if (std::chrono::steady_clock::now() >= next_tick_) ready.push_back(kHeartbeat);
      if (loop_.outgoing->take()) wake_pending_ = true;
      if (wake_pending_) ready.push_back(kOutgoing);
      if (!pending_inbound_ && !reader_finished_) {
        c_->inbound.try_receive([this](error_code ec, Inbound in) {
          if (!ec) take_inbound(std::move(in));
        });
      }
      if (pending_inbound_) ready.push_back(kInbound);
      if (!ready.empty()) {
        std::uniform_int_distribution<std::size_t> pick(0, ready.size() - 1);
        const int source = ready[pick(rng_)];
        if (source == kOutgoing) wake_pending_ = false;
        co_return source;
      }
      // Nothing ready: wait for the first. Results are parked in members, so
      // a source that completes as another wins is not lost.
      heartbeat_timer_->expires_at(next_tick_);
      co_await (wait_stop() || wait_tick() || wait_wake() || wait_inbound());
    }
  }

  void take_inbound(Inbound in) {
    if (in.kind != Inbound::Kind::text && in.kind != Inbound::Kind::binary) reader_finished_ = true;
    pending_inbound_ = std::move(in);
  }

  awaitable<void> wait_stop() {
    while (!a_.stop->stopped()) co_await a_.stop->notify.async_receive(net::as_tuple(use_awaitable));
  }
  awaitable<void> wait_tick() { co_await heartbeat_timer_->async_wait(net::as_tuple(use_awaitable)); }
  awaitable<void> wait_wake() {
    while (!loop_.outgoing->take())
      co_await loop_.outgoing->doorbell().async_receive(net::as_tuple(use_awaitable));
    wake_pending_ = true;
  }
  awaitable<void> wait_inbound() {
    if (reader_finished_) {
      // Nothing more will come; park this branch until another source wins.
      net::steady_timer forever(co_await net::this_coro::executor, std::chrono::hours(24));
      co_await forever.async_wait(net::as_tuple(use_awaitable));
      co_return;
    }
    auto [ec, in] = co_await c_->inbound.async_receive(net::as_tuple(use_awaitable));
    if (!ec) take_inbound(std::move(in));
  }

  // One text message, bounded in time: a peer that stops reading must not
  // hold the worker forever. A failed write leaves nothing to close.
  awaitable<bool> send_text(std::string_view text) {
    const bool sent = co_await c_->send_text(text, a_.config.silence_limit);
    if (!sent) {
      write_failed_ = true;
      close_cause_.reset();
    }
    co_return sent;
  }

  awaitable<void> on_heartbeat() {
    const auto now = std::chrono::steady_clock::now();
    if (now - c_->last_inbound > a_.config.silence_limit) {
      remote_trace("heartbeat_timeout");
      end(EndCause::normal);
      co_return;
    }
    next_tick_ = now + a_.config.heartbeat_period;  // missed ticks are delayed, not bunched
    if (!co_await send_text(kPing)) end(EndCause::normal);
  }

  // Sends the first pending frame when none is in flight, else a stand-alone
  // relay.ack of the last incoming sequence when nothing is pending.
  awaitable<Status> push() {
    if (in_flight_) co_return success();
    auto device = co_await blocking([this] { return remote::get_device_front(*a_.inner, a_.route_id); });
    if (!device) co_return std::move(device).take_error();
    if (!device->pending.empty()) {
      const auto& first = device->pending.front();
      if (!co_await send_text(first.raw)) co_return fail("Relay send failed");
      in_flight_ = first.sequence;
      co_return success();
    }
    if (device->last_incoming_sequence > 0) {
      auto ack = encode_relay_frame(RelayAck{device->last_incoming_sequence});
      if (!ack) co_return std::move(ack).take_error();
      if (!co_await send_text(*ack)) co_return fail("Relay ACK send failed");
    }
    co_return success();
  }

  awaitable<void> on_message(Inbound in) {
    switch (in.kind) {
      case Inbound::Kind::ended:
        remote_trace("stream_ended");
        ended_by_peer();
        co_return;
      case Inbound::Kind::error:
        remote_trace("socket_error");
        ended_by_peer();
        co_return;
      case Inbound::Kind::closed: {
        const std::uint16_t code = in.close_code;
        if (code == 4003) outcome_.fate = RouteFate::forget;
        remote_trace("closed:" + (code == 0 ? std::string("none") : close_code_name(code)));
        ended_by_peer();
        co_return;
      }
      case Inbound::Kind::binary:
        co_return;
      case Inbound::Kind::text:
        break;
    }
    if (in.data == kPong) {
      remote_trace("heartbeat_pong");
      outcome_.healthy = true;
      co_return;
    }
    auto frame = decode_relay_frame(in.data);
    if (!frame) {
      remote_trace("invalid_relay_frame");
      end(EndCause::protocol_fault);
      co_return;
    }
    if (auto* presence = std::get_if<RelayPresence>(&*frame)) {
      if (presence->role == "mobile") {
        outcome_.healthy = true;
        const bool online = presence->online;
        co_await blocking([this, online] {
          remote::set_route_online(*a_.inner, a_.route_id, online, *a_.app);
          return success();
        });
      }
    } else if (auto* accepted = std::get_if<RelayAccepted>(&*frame)) {
      co_await on_accepted(accepted->sequence);
    } else if (auto* error = std::get_if<RelayError>(&*frame)) {
      co_await on_relay_error(error->code);
    } else if (auto* cipher = std::get_if<RelayCiphertext>(&*frame)) {
      co_await on_ciphertext(std::move(*cipher));
    }
    // relay.ack from the relay changes nothing.
  }

  awaitable<void> after_window_moved() {
    loop_.bridge->window_moved(a_.route_id);
    co_await blocking(
        [this] { return loop_.bridge->fail_tasks_after_restart(a_.route_id, loop_.restart_tasks); });
    if (!(co_await push()).ok()) end(EndCause::normal);
  }

  awaitable<void> on_accepted(std::uint64_t sequence) {
    auto device = co_await blocking([this] { return remote::get_device_front(*a_.inner, a_.route_id); });
    if (!device) {
      end(EndCause::normal);
      co_return;
    }
    if (sequence <= device->last_relay_accepted_sequence) {
      outcome_.healthy = true;  // a repeated notice
      co_return;
    }
    if (in_flight_ != sequence) {
      end(EndCause::protocol_fault);  // a sequence that is not in flight
      co_return;
    }
    auto accepted =
        co_await blocking([&] { return accept_relay_sequence(*a_.inner, a_.route_id, sequence); });
    if (!accepted) {
      end(EndCause::normal);
      co_return;
    }
    outcome_.healthy = true;
    in_flight_.reset();
    co_await after_window_moved();
  }

  awaitable<void> on_relay_error(const std::string& code) {
    if (code == "sequence_replay" && in_flight_) {
      remote_trace("relay_error:sequence_replay");
      const std::uint64_t sequence = *in_flight_;
      in_flight_.reset();
      // The relay already holds that frame: it counts as accepted.
      auto accepted =
          co_await blocking([&] { return accept_relay_sequence(*a_.inner, a_.route_id, sequence); });
      if (!accepted) {
        end(EndCause::normal);
        co_return;
      }
      co_await after_window_moved();
      co_return;
    }
    remote_trace("relay_error:" + code);
    if (code == "capability_revoked" || code == "route_history_expired") outcome_.fate = RouteFate::forget;
    else if (code == "sequence_gap") outcome_.fate = RouteFate::stop;
    end(EndCause::normal);
  }

  awaitable<void> on_ciphertext(RelayCiphertext frame) {
    auto taken = co_await take_ciphertext(frame);
    if (!taken) {
      end(ciphertext_fault_);  // not acknowledged; the frame is taken afresh when it comes again
      co_return;
    }
    outcome_.healthy = true;
    auto device = co_await blocking([this] { return remote::get_device_front(*a_.inner, a_.route_id); });
    if (device.ok() && device->pending.empty()) {
      auto ack = encode_relay_frame(RelayAck{*taken});
      if (!ack || !co_await send_text(*ack)) {
        end(EndCause::normal);
        co_return;
      }
    }
    if (in_flight_ && frame.ack >= *in_flight_) {
      in_flight_.reset();  // the phone has the frame in flight
      if (!(co_await push()).ok()) end(EndCause::normal);
    }
  }

  // The acknowledged sequence, or the error that ends the connection (its
  // close cause in ciphertext_fault_).
  awaitable<Result<std::uint64_t>> take_ciphertext(const RelayCiphertext& frame) {
    ciphertext_fault_ = EndCause::normal;
    auto device = co_await blocking([this] { return remote::get_device_front(*a_.inner, a_.route_id); });
    if (!device) co_return std::move(device).take_error();
    if (frame.sequence <= device->last_incoming_sequence)
      co_return device->last_incoming_sequence;  // duplicate
    ciphertext_fault_ = EndCause::protocol_fault;
    if (frame.sequence != device->last_incoming_sequence + 1) co_return fail("Remote sequence gap");
    if (frame.ack < device->last_peer_ack || frame.ack >= device->next_outgoing_sequence)
      co_return fail("invalid Remote peer ACK");
    // An envelope or event the desktop refuses.
    ciphertext_fault_ = EndCause::policy_refusal;
    auto opened = co_await blocking([&]() -> Result<remote::OpenedEnvelope> {
      if (a_.config.open) return a_.config.open(*device, frame);
      return remote::open_envelope(a_.inner->keys(), *device, frame);
    });
    // An envelope that fails authentication ends the connection; an authentic
    // one whose event is refused is handled like a frame whose dispatch
    // always fails.
    if (!opened && opened.error_kind() != ErrorKind::frame_bound) co_return std::move(opened).take_error();
    std::string sender_key;
    Status dispatched = success();
    if (opened) {
      sender_key = opened->sender_exchange_key;
      dispatched = co_await blocking(
          [&] { return loop_.bridge->dispatch_remote_event(loop_.context(), std::move(opened->event)); });
    } else {
      // The envelope named the pinned key; on a first frame none is learnt yet.
      sender_key = device->peer_exchange_public_key.value_or(std::string());
      dispatched = std::move(opened).take_error();
    }
    // A failure the same frame would always meet is acknowledged like a
    // success, so the route goes on with the phone's next frame.
    if (!dispatched) {
      if (loop_.redeliver_after(frame.sequence, dispatched)) co_return std::move(dispatched).take_error();
      log_line("Remote frame refused and acknowledged: ", dispatched.error());
    }
    ciphertext_fault_ = EndCause::normal;
    auto recorded = co_await blocking(
        [&] { return accept_incoming_frame(*a_.inner, a_.route_id, sender_key, frame.sequence, frame.ack); });
    if (!recorded) co_return std::move(recorded).take_error();
    if (frame.ack > device->last_peer_ack) loop_.bridge->window_moved(a_.route_id);
    if (!device->peer_exchange_public_key && !sender_key.empty()) {
      // First frame from this phone: tell it who we are and that we are here.
      co_await blocking([&] {
        (void)loop_.bridge->queue_local_metadata(loop_.context());
        auto online = new_device_presence_event(*a_.inner, event::DeviceOnline{});
        if (online) (void)loop_.bridge->queue_remote_event(loop_.context(), std::move(*online));
        return success();
      });
    }
    co_return frame.sequence;
  }

  LoopState& loop_;
  WorkerArgs& a_;
  std::shared_ptr<RelaySocket> c_;
  LiveOutcome outcome_;
  bool ended_ = false;
  std::optional<EndCause> close_cause_;  // set when the desktop ends the connection
  EndCause ciphertext_fault_ = EndCause::normal;
  bool wake_pending_ = false;
  bool reader_finished_ = false;
  bool write_failed_ = false;
  std::optional<Inbound> pending_inbound_;
  std::optional<std::uint64_t> in_flight_;
  std::optional<net::steady_timer> heartbeat_timer_;
  std::chrono::steady_clock::time_point next_tick_;
  std::minstd_rand rng_{std::random_device{}()};
};

}  // namespace

task_bridge::RouteContext LoopState::context() { return {a.route_id, *outgoing, route_tasks, outgoing}; }

std::uint16_t close_code_for(EndCause cause) {
  switch (cause) {
    case EndCause::protocol_fault:
      return 1002;
    case EndCause::policy_refusal:
      return 1008;
    case EndCause::normal:
      break;
  }
  return 1000;
}

awaitable<LiveOutcome> run_live_connection(LoopState& loop, std::shared_ptr<RelaySocket> socket) {
  LiveConnection live(loop, std::move(socket));
  co_return co_await live.run();
}

}  // namespace velmora::relay::detail
