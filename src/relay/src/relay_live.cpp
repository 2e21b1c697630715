#include "relay_live.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "relay_socket.hpp"
#include "relay_support.hpp"
#include "velmora/common/app_handle.hpp"
#include "velmora/common/log.hpp"
#include "velmora/common/runtime_await.hpp"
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

class LiveConnection {
 public:
  LiveConnection(LoopState& loop, std::shared_ptr<RelaySocket> c)
      : loop_(loop), a_(loop.a), c_(std::move(c)) {}

  awaitable<LiveOutcome> run() {
    c_->start_reader([stop = a_.stop] { stop->ring(); });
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
    arm_heartbeat();
    auto device = co_await blocking([this] {
      (void)loop_.bridge->fail_tasks_after_restart(a_.route_id, loop_.restart_tasks);
      return remote::get_device_front(*a_.inner, a_.route_id);
    });
    if (!device) {
      outcome_.first_push_failed = true;
      co_return outcome_;
    }
    const bool phone_known = device->peer_exchange_public_key.has_value();
    snapshot_ = std::move(*device);
    if (!(co_await push()).ok()) {
      outcome_.first_push_failed = true;
      co_return outcome_;
    }
    if (phone_known)
      co_await blocking([this] { return loop_.bridge->queue_local_metadata(loop_.context()); });
    while (!ended_) {
      const int source = co_await next_source();
      if (source == kInbound) {
        Inbound in = std::move(*pending_inbound_);
        pending_inbound_.reset();
        co_await on_message(std::move(in));
      } else {
        const RouteInput input = source_input(source);
        co_await take(input);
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
    co_return co_await co_run_blocking(*a_.runtime, std::move(fn));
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
      // Nothing ready: wait for the bell, then look again.
      co_await a_.stop->notify.async_receive(net::as_tuple(use_awaitable));
    }
  }

  void take_inbound(Inbound in) {
    if (in.kind != Inbound::Kind::text && in.kind != Inbound::Kind::binary) reader_finished_ = true;
    pending_inbound_ = std::move(in);
  }

  // The reader's next message; only while the reader goes on.
  awaitable<void> wait_inbound() {
    auto [ec, in] = co_await c_->inbound.async_receive(net::as_tuple(use_awaitable));
    if (!ec) take_inbound(std::move(in));
  }

  // The heartbeat rings the bell when it is due; armed again only when the
  // next tick moves, so a wake-up of the worker leaves the timer alone.
  void arm_heartbeat() {
    heartbeat_timer_->expires_at(next_tick_);
    heartbeat_timer_->async_wait([bell = a_.stop](error_code ec) {
      if (!ec) bell->ring();
    });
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

  // Inputs are named before they are awaited on: GCC 12 may destroy a
  // temporary argument of a coroutine call inside co_await twice.
  RouteInput source_input(int source) {
    switch (source) {
      case kHeartbeat:
        return route_in::HeartbeatDue{std::chrono::steady_clock::now(), c_->last_inbound,
                                      a_.config.silence_limit, a_.config.heartbeat_period};
      case kOutgoing:
        return route_in::Wake{};
      default:
        break;
    }
    return route_in::Stop{};
  }

  awaitable<void> on_message(Inbound in) {
    const RouteInput input = inbound_input(in);
    co_await take(input);
  }

  static RouteInput inbound_input(const Inbound& in) {
    switch (in.kind) {
      case Inbound::Kind::ended:
        return route_in::StreamEnded{};
      case Inbound::Kind::error:
        return route_in::SocketFailed{};
      case Inbound::Kind::closed:
        return route_in::PeerClosed{in.close_code};
      case Inbound::Kind::binary:
        return route_in::Binary{};
      case Inbound::Kind::text:
        break;
    }
    return text_input(in.data);
  }

  RouteView view() const { return RouteView{in_flight_, !loop_.restart_tasks.empty(), loop_.failures}; }

  // What one trip to the blocking pool brings back.
  struct PoolTurn {
    Status status = success();  // a failure ends the connection and drops the rest
    RouteActions actions;       // to perform next, in order
    bool window_read = false;   // `snapshot` is the window as the trip left it
    std::optional<remote::PersistedDevice> snapshot;
  };

  // One input: the step's actions, performed in order. An input that needs
  // the device record reads it on the pool, and an outbox operation the step
  // starts with runs in the same trip; an acceptance reads it here when the
  // state lock is free.
  awaitable<void> take(const RouteInput& input) {
    snapshot_.reset();
    if (is_acceptance(input)) {
      // The next frame then goes out without a trip to the pool first.
      auto read = remote::try_get_device_front(*a_.inner, a_.route_id);
      if (read && read->ok()) {
        PoolTurn turn{success(), route_step(view(), &**read, input)};
        co_await perform(turn);
        snapshot_.reset();
        co_return;
      }
    }
    if (needs_snapshot(input)) {
      PoolTurn turn = co_await blocking([&] { return step_on_pool(input); });
      co_await perform(turn);
    } else {
      PoolTurn turn{success(), route_step(view(), nullptr, input)};
      co_await perform(turn);
    }
    snapshot_.reset();
  }

  PoolTurn step_on_pool(const RouteInput& input) {
    auto device = remote::get_device_front(*a_.inner, a_.route_id);
    const remote::PersistedDevice* snapshot = device.ok() ? &*device : nullptr;
    RouteActions actions = route_step(view(), snapshot, input);
    if (actions.empty() || !is_outbox_action(actions.front()) || sends_alongside(actions.front())) {
      PoolTurn turn{success(), std::move(actions), device.ok()};
      if (device) turn.snapshot = std::move(*device);
      return turn;
    }
    PoolTurn turn = outbox(actions.front(), snapshot);
    if (turn.status) turn.actions.insert(turn.actions.end(), actions.begin() + 1, actions.end());
    return turn;
  }

  awaitable<void> perform(PoolTurn& turn) {
    if (turn.window_read) snapshot_ = std::move(turn.snapshot);
    if (!turn.status) {
      end(EndCause::normal);
      co_return;
    }
    for (auto& action : turn.actions) {
      if (sends_alongside(action)) {
        if (!co_await record_while_sending(std::get<route_do::RecordAccepted>(action))) co_return;
        continue;
      }
      if (is_outbox_action(action)) {
        PoolTurn next = co_await blocking([&] { return outbox(action, nullptr); });
        const bool failed = !next.status;
        co_await perform(next);
        if (failed) co_return;
        continue;
      }
      if (!(co_await act(action)).ok()) {
        end(EndCause::normal);
        co_return;
      }
    }
  }

  static bool sends_alongside(const RouteAction& action) {
    const auto* accepted = std::get_if<route_do::RecordAccepted>(&action);
    return accepted && accepted->alongside;
  }

  static bool is_acceptance(const RouteInput& input) {
    const auto* in = std::get_if<route_in::Frame>(&input);
    return in && std::holds_alternative<remote_protocol::RelayAccepted>(in->frame);
  }

  // The acceptance is saved on the pool while the next frame goes out; false
  // when either failed and the connection ends.
  awaitable<bool> record_while_sending(const route_do::RecordAccepted& accepted) {
    const route_do::SendFrame& next = *accepted.alongside;
    in_flight_ = next.sequence;
    PoolTurn saved;
    bool sent = false;
    auto save = [&]() -> awaitable<void> {
      saved = co_await blocking([&] { return outbox(accepted, nullptr); });
    };
    auto send = [&]() -> awaitable<void> { sent = co_await send_text(next.raw); };
    co_await (save() && send());
    if (!sent) {
      end(EndCause::normal);
      co_return false;
    }
    const bool recorded = saved.status.ok();
    co_await perform(saved);
    co_return recorded;
  }

  // On the blocking pool: the outbox's and the bridge's work. `device` is the
  // snapshot the step saw, when it read one.
  PoolTurn outbox(const RouteAction& action, const remote::PersistedDevice* device) {
    if (const auto* accepted = std::get_if<route_do::RecordAccepted>(&action)) {
      Status recorded = accept_relay_sequence(*a_.inner, a_.route_id, accepted->sequence);
      if (!recorded) return PoolTurn{std::move(recorded)};
      return with_window(PoolTurn{});
    }
    if (const auto* online = std::get_if<route_do::SetOnline>(&action)) {
      remote::set_route_online(*a_.inner, a_.route_id, online->online, *a_.app);
      return PoolTurn{};
    }
    if (std::holds_alternative<route_do::FailRestartTasks>(action)) {
      (void)loop_.bridge->fail_tasks_after_restart(a_.route_id, loop_.restart_tasks);
      return with_window(PoolTurn{});
    }
    // A frame is taken only in the trip that read its device.
    const auto& take = std::get<route_do::TakeFrame>(action);
    if (!device) return PoolTurn{fail("Remote device is unavailable", ErrorKind::unavailable)};
    return take_frame(*take.frame, *device);
  }

  // The turn with the window as it now stands, for the push that may follow.
  PoolTurn with_window(PoolTurn turn) {
    auto read = remote::get_device_front(*a_.inner, a_.route_id);
    turn.window_read = true;
    if (read) turn.snapshot = std::move(*read);
    return turn;
  }

  // Opens, dispatches and records one new incoming frame (the step checked
  // its sequence and acknowledgement against `device`); its close cause when
  // that ends the connection. The frame is then not acknowledged: it is taken
  // afresh when it comes again.
  PoolTurn take_frame(const remote_protocol::RelayCiphertext& frame, const remote::PersistedDevice& device) {
    auto ends = [](EndCause cause) { return PoolTurn{success(), {route_do::End{cause}}}; };
    auto opened = a_.config.open ? a_.config.open(device, frame)
                                 : remote::open_envelope(a_.inner->keys(), a_.inner->identity_public_key(),
                                                         device, frame);
    // An envelope that fails authentication ends the connection; an authentic
    // one whose event is refused is handled like a frame whose dispatch
    // always fails.
    if (!opened && opened.error_kind() != ErrorKind::frame_bound) return ends(EndCause::policy_refusal);
    std::string sender_key;
    Status dispatched = success();
    if (opened) {
      sender_key = opened->sender_exchange_key;
      dispatched = loop_.bridge->dispatch_remote_event(loop_.context(), std::move(opened->event));
    } else {
      // The envelope named the pinned key; on a first frame none is learnt yet.
      sender_key = device.peer_exchange_public_key.value_or(std::string());
      dispatched = std::move(opened).take_error();
    }
    // The step decides between redelivery (the connection ends, the frame
    // unacknowledged) and acknowledging the frame like a success.
    if (!dispatched) {
      for (const auto& action :
           route_step(view(), nullptr, route_in::DispatchFailed{frame.sequence, dispatched.error_kind()})) {
        if (const auto* count = std::get_if<route_do::CountFailures>(&action))
          loop_.failures = count->failures;
        if (const auto* e = std::get_if<route_do::End>(&action)) return ends(e->cause);
        if (std::holds_alternative<route_do::DropFrame>(action))
          log_line("Remote frame refused and acknowledged: ", dispatched.error());
      }
    }
    if (!accept_incoming_frame(*a_.inner, a_.route_id, sender_key, frame.sequence, frame.ack))
      return ends(EndCause::normal);
    if (!device.peer_exchange_public_key && !sender_key.empty()) {
      // First frame from this phone: tell it who we are and that we are here.
      (void)loop_.bridge->queue_local_metadata(loop_.context());
      auto online = new_device_presence_event(*a_.inner, remote_protocol::event::DeviceOnline{});
      if (online) (void)loop_.bridge->queue_remote_event(loop_.context(), std::move(*online));
    }
    PoolTurn turn = with_window(PoolTurn{});
    turn.actions =
        route_step(view(), turn.snapshot ? &*turn.snapshot : nullptr,
                   route_in::FrameTaken{frame.sequence, frame.ack, frame.ack > device.last_peer_ack});
    return turn;
  }

  // The actions that need no trip to the pool (or, for a push without a
  // snapshot, one read).
  awaitable<Status> act(const RouteAction& action) {
    using namespace route_do;
    if (const auto* trace = std::get_if<Trace>(&action)) {
      remote_trace(trace->text);
    } else if (std::holds_alternative<Healthy>(action)) {
      outcome_.healthy = true;
    } else if (const auto* fate = std::get_if<Fate>(&action)) {
      outcome_.fate = fate->fate;
    } else if (const auto* e = std::get_if<End>(&action)) {
      end(e->cause);
    } else if (std::holds_alternative<PeerEnded>(action)) {
      ended_by_peer();
    } else if (const auto* tick = std::get_if<NextTick>(&action)) {
      next_tick_ = tick->at;
      arm_heartbeat();
    } else if (std::holds_alternative<Ping>(action)) {
      if (!co_await send_text(kPing)) co_return fail("Relay ping send failed");
    } else if (const auto* send = std::get_if<SendFrame>(&action)) {
      if (!co_await send_text(send->raw)) co_return fail("Relay send failed");
      in_flight_ = send->sequence;
    } else if (const auto* ack = std::get_if<Acknowledge>(&action)) {
      auto text = remote_protocol::encode_relay_frame(remote_protocol::RelayAck{ack->sequence});
      if (!text) co_return std::move(text).take_error();
      if (!co_await send_text(*text)) co_return fail("Relay ACK send failed");
    } else if (std::holds_alternative<ClearInFlight>(action)) {
      in_flight_.reset();
    } else if (std::holds_alternative<WindowMoved>(action)) {
      loop_.bridge->window_moved(a_.route_id);
    } else if (std::holds_alternative<Push>(action)) {
      co_return co_await push();
    }
    co_return success();
  }

  // Sends the window's head when no frame is in flight, else a stand-alone
  // relay.ack of the last incoming sequence when nothing is pending. Reads
  // the window unless this turn already did.
  awaitable<Status> push() {
    if (in_flight_) co_return success();
    std::optional<remote::PersistedDevice> device = std::exchange(snapshot_, std::nullopt);
    if (!device) {
      // Read here when the state lock is free: a wake-up from a fresh enqueue
      // then goes out without a trip to the pool and back. A save holding
      // the lock is waited for on the pool, never on this thread.
      auto read = remote::try_get_device_front(*a_.inner, a_.route_id);
      if (!read)
        read = co_await blocking([this] { return remote::get_device_front(*a_.inner, a_.route_id); });
      if (!*read) co_return std::move(*read).take_error();
      device = std::move(**read);
    }
    auto next = next_push(view(), *device);
    if (!next) co_return success();
    co_return co_await act(*next);
  }

  LoopState& loop_;
  WorkerArgs& a_;
  std::shared_ptr<RelaySocket> c_;
  LiveOutcome outcome_;
  bool ended_ = false;
  std::optional<EndCause> close_cause_;  // set when the desktop ends the connection
  bool wake_pending_ = false;
  bool reader_finished_ = false;
  bool write_failed_ = false;
  std::optional<Inbound> pending_inbound_;
  std::optional<std::uint64_t> in_flight_;
  // The window as the current input's last outbox trip left it, for its push.
  std::optional<remote::PersistedDevice> snapshot_;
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
