#include "relay_live.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <iterator>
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
    // A failed opening (its push) is reported without the closing handshake.
    const RouteInput opening = route_in::Opening{};
    if (!co_await take(opening)) {
      outcome_.first_push_failed = true;
      co_return outcome_;
    }
    while (!ended_) {
      const int source = co_await next_source();
      if (source == kInbound) {
        Inbound in = std::move(*pending_inbound_);
        pending_inbound_.reset();
        co_await on_message(std::move(in));
      } else {
        const RouteInput input = source_input(source);
        if (!co_await take(input)) end(EndCause::normal);
      }
      if (std::exchange(c_->control_seen, false)) {
        const RouteInput control = route_in::ControlFrame{};
        (void)co_await take(control);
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
    if (!co_await take(input)) end(EndCause::normal);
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

  // What the executor needs before it can go on with a turn.
  enum class Need { nothing, pool, pool_while_sending, send };

  // One input's actions as the executor works through them.
  struct Turn {
    const RouteInput* unstepped = nullptr;  // waits for the device record before its step
    std::deque<RouteAction> todo;
    // The record as this turn last read it: for the step and the push after.
    std::optional<remote::PersistedDevice> window;
    std::string text;     // the message to send, when the executor asks for a send
    bool failed = false;  // an action failed: the rest were dropped
  };

  // One input: read (when its step needs the device record), step, actions;
  // false when an action failed (the connection then ends).
  awaitable<bool> take(const RouteInput& input) {
    Turn turn;
    if (needs_snapshot(input)) turn.unstepped = &input;
    else step(turn, input);
    co_return co_await run_actions(turn);
  }

  // The executor's actions, with the waits they ask for: a send, or one trip
  // to the blocking pool for the pool's actions in a row (and the steps on
  // their answers); false when an action failed.
  awaitable<bool> run_actions(Turn& turn) {
    auto on_pool = [this, &turn] { return carry_out(turn, ActionPlace::pool); };
    for (;;) {
      switch (carry_out(turn, ActionPlace::worker)) {
        case Need::nothing:
          co_return !turn.failed;
        case Need::send:
          if (!co_await send_text(turn.text)) drop_rest(turn);
          break;
        case Need::pool:
          co_await blocking(on_pool);
          break;
        case Need::pool_while_sending: {
          // The acceptance is saved on the pool while the next frame goes out.
          const std::string text = std::exchange(turn.text, std::string());
          bool sent = false;
          auto save = [&]() -> awaitable<void> { co_await blocking(on_pool); };
          auto send = [&]() -> awaitable<void> { sent = co_await send_text(text); };
          co_await (save() && send());
          if (!sent) drop_rest(turn);
          break;
        }
      }
    }
  }

  static void drop_rest(Turn& turn) {
    turn.failed = true;
    turn.todo.clear();
  }

  // The step on `input`, its actions before the turn's rest.
  void step(Turn& turn, const RouteInput& input) {
    RouteActions next = route_step(view(), turn.window ? &*turn.window : nullptr, input);
    turn.todo.insert(turn.todo.begin(), std::make_move_iterator(next.begin()),
                     std::make_move_iterator(next.end()));
  }

  // The window as it stands after an outbox operation, for the push or step
  // that follows.
  void read_back(Turn& turn) {
    auto read = remote::get_device_front(*a_.inner, a_.route_id);
    turn.window.reset();
    if (read) turn.window = std::move(*read);
  }

  // The device record with its window's head; on the worker only when the
  // state lock is free at once (nothing otherwise).
  std::optional<Result<remote::PersistedDevice>> read_window(ActionPlace here) {
    if (here == ActionPlace::pool) return remote::get_device_front(*a_.inner, a_.route_id);
    return remote::try_get_device_front(*a_.inner, a_.route_id);
  }

  // The one place a route's actions are carried out, in order, each where
  // place_of() puts it (`here` is where this call runs). It returns at the
  // first action that must run elsewhere, and at a send, with what the
  // worker must wait for; on the pool it steps on the outbox's answers, so
  // their actions go on in the same trip.
  Need carry_out(Turn& turn, ActionPlace here) {
    const bool on_pool = here == ActionPlace::pool;
    if (turn.unstepped) {
      // Read on the worker when the state lock is free (an acceptance's next
      // frame then goes out without a trip first); a save holding the lock
      // is waited for on the pool, never on the worker.
      auto read = read_window(here);
      if (!read) return Need::pool;
      if (*read) turn.window = std::move(**read);
      step(turn, *std::exchange(turn.unstepped, nullptr));
    }
    using namespace route_do;
    while (!turn.todo.empty()) {
      RouteAction& front = turn.todo.front();
      const ActionPlace place = place_of(front);
      auto* accepted = std::get_if<RecordAccepted>(&front);
      const bool alongside = accepted && accepted->alongside;
      if (alongside || (place != ActionPlace::either && place != here)) {
        // An acceptance whose next frame goes alongside starts on the worker,
        // which sends that frame while the pool records the acceptance.
        if (on_pool) return Need::nothing;
        if (!alongside) return Need::pool;
        // The frame after it, saved long before, is in flight from now on.
        in_flight_ = accepted->alongside->sequence;
        turn.text = std::move(accepted->alongside->raw);
        accepted->alongside.reset();
        return Need::pool_while_sending;
      }
      if (std::holds_alternative<Push>(front) && !in_flight_ && !turn.window) {
        // Sends the window's head or a stand-alone relay.ack; reads it first.
        auto read = read_window(here);
        if (!read) return Need::pool;
        if (!*read) {
          drop_rest(turn);
          break;
        }
        turn.window = std::move(**read);
      }
      RouteAction action = std::move(front);
      turn.todo.pop_front();
      Need need = Need::nothing;
      std::visit(
          Overload{
              [&](const Trace& t) { remote_trace(t.text); },
              [&](const Healthy&) { outcome_.healthy = true; },
              [&](const Fate& f) { outcome_.fate = f.fate; },
              [&](const End& e) { end(e.cause); },
              [&](const PeerEnded&) { ended_by_peer(); },
              [&](const NextTick& t) {
                next_tick_ = t.at;
                arm_heartbeat();
              },
              [&](const Ping&) {
                turn.text = kPing;
                need = Need::send;
              },
              [&](const SendFrame& f) {
                in_flight_ = f.sequence;  // a failed send ends the connection
                turn.text = f.raw;
                need = Need::send;
              },
              [&](const Acknowledge& a) {
                auto text = remote_protocol::encode_relay_frame(remote_protocol::RelayAck{a.sequence});
                if (!text) return drop_rest(turn);
                turn.text = std::move(*text);
                need = Need::send;
              },
              [&](const ClearInFlight&) { in_flight_.reset(); },
              [&](const WindowMoved&) { loop_.bridge->window_moved(a_.route_id); },
              [&](const Push&) {
                if (in_flight_) return;
                auto next = next_push(view(), *std::exchange(turn.window, std::nullopt));
                if (next) turn.todo.push_front(std::move(*next));
              },
              [&](const CountFailures& c) { loop_.failures = c.failures; },
              [&](const DropFrame& d) { log_line("Remote frame refused and acknowledged: ", d.error); },
              // The blocking pool's: the outbox's and the bridge's work.
              [&](const SetOnline& o) {
                remote::set_route_online(*a_.inner, a_.route_id, o.online, *a_.app);
              },
              [&](const RecordAccepted& r) {
                if (!accept_relay_sequence(*a_.inner, a_.route_id, r.sequence)) return drop_rest(turn);
                read_back(turn);
              },
              [&](const FailRestartTasks&) {
                (void)loop_.bridge->fail_tasks_after_restart(a_.route_id, loop_.restart_tasks);
                read_back(turn);
              },
              [&](const TakeFrame& t) { take_frame(turn, *t.frame); },
              [&](const RecordFrame& r) {
                if (!accept_incoming_frame(*a_.inner, a_.route_id, r.sender_key, r.sequence, r.ack))
                  drop_rest(turn);
              },
              [&](const QueueMetadata&) { (void)loop_.bridge->queue_local_metadata(loop_.context()); },
              [&](const AnnounceOnline&) {
                auto online = new_device_presence_event(*a_.inner, remote_protocol::event::DeviceOnline{});
                if (online) (void)loop_.bridge->queue_remote_event(loop_.context(), std::move(*online));
              },
              [&](const Settle& s) {
                read_back(turn);
                step(turn, s.taken);
              },
          },
          action);
      if (need != Need::nothing) return need;
    }
    return Need::nothing;
  }

  // Opens the frame's envelope and dispatches its event (the step checked
  // its sequence and acknowledgement against the turn's record); the step
  // judges the answer. A frame whose dispatch failed is not acknowledged
  // unless the step drops it: it is taken afresh when it comes again.
  void take_frame(Turn& turn, const remote_protocol::RelayCiphertext& frame) {
    if (!turn.window) return drop_rest(turn);
    const remote::PersistedDevice& device = *turn.window;
    auto opened = a_.config.open ? a_.config.open(device, frame)
                                 : remote::open_envelope(a_.inner->keys(), a_.inner->identity_public_key(),
                                                         device, frame);
    if (!opened) return step(turn, route_in::Unopened{&frame, opened.error_kind(), opened.error()});
    std::string sender_key = opened->sender_exchange_key;
    Status dispatched = loop_.bridge->dispatch_remote_event(loop_.context(), std::move(opened->event));
    if (dispatched) return step(turn, route_in::Dispatched{&frame, std::move(sender_key)});
    step(turn, route_in::DispatchFailed{&frame, std::move(sender_key), dispatched.error_kind(),
                                        dispatched.error()});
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
