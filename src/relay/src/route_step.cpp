/*
 * Decides what a route worker does next without doing any I/O itself. route_step maps each
 * RouteInput, given a RouteView and the device record (null when absent), to an ordered list of
 * RouteActions, and helpers build the shared tails for acceptances and settled incoming frames.
 * needs_snapshot says which inputs need the device record read first, place_of says where an
 * action may run, and next_push picks the next outgoing item. The after_* functions choose the
 * loop stage once an attempt or a connection ends, and describe renders actions as trace text.
 */
#include "route_step.hpp"

#include "velmora/outbox/ack_window.hpp"
#include "velmora/task_bridge/task_bridge.hpp"

namespace velmora::relay::detail {

using remote_protocol::decode_relay_frame;
using remote_protocol::RelayAccepted;
using remote_protocol::RelayAck;
using remote_protocol::RelayCiphertext;
using remote_protocol::RelayError;
using remote_protocol::RelayFrame;
using remote_protocol::RelayPresence;

namespace {

// A text message equal to this is a heartbeat reply and is never decoded as a relay frame.
constexpr std::string_view kPong = "velmora.pong";

// The window moved: runners may go on, tasks left from a restart are failed
// into it, and its next frame goes out.
void after_window_moved(const RouteView& view, RouteActions& out) {
  out.push_back(route_do::WindowMoved{});
  // FailRestartTasks is queued only while restart tasks remain.
  if (view.restart_tasks_left) out.push_back(route_do::FailRestartTasks{});
  out.push_back(route_do::Push{});
}

// An incoming frame is settled (taken now or before): the relay learns it
// when nothing pending carries the acknowledgement, and a phone that holds
// the frame in flight frees the way for the next.
void after_frame_settled(const RouteView& view, const remote::PersistedDevice* device, std::uint64_t sequence,
                         std::uint64_t ack, RouteActions& out) {
  out.push_back(route_do::Healthy{});
  if (device && device->pending.empty()) out.push_back(route_do::Acknowledge{sequence});
  // Example: with 7 in flight, ack 7 or higher clears it and pushes the next item, while ack 6
  // leaves 7 in flight.
  if (view.in_flight && ack >= *view.in_flight) {
    out.push_back(route_do::ClearInFlight{});
    out.push_back(route_do::Push{});
  }
}

RouteActions on_accepted(const RouteView& view, const remote::PersistedDevice* device,
                         std::uint64_t sequence) {
  if (!device) return {route_do::End{EndCause::normal}};
  if (sequence <= device->last_relay_accepted_sequence) return {route_do::Healthy{}};  // a repeated notice
  // Comparing the optional with a value fails when in_flight is empty, so an acceptance with
  // nothing in flight is a protocol fault too.
  if (view.in_flight != sequence) return {route_do::End{EndCause::protocol_fault}};    // not in flight
  // The next frame need not wait for the acceptance's save: it was saved
  // before it could be sent, and a relay that already holds it on the next
  // connection answers with sequence_replay.
  std::optional<route_do::SendFrame> next;
  const auto& window = device->pending;
  // Example: with pending 5,6 and 5 accepted, 6 goes out alongside. With pending 5,7, or only 5,
  // nothing goes with it.
  if (window.size() >= 2 && window[0].sequence == sequence && window[1].sequence == sequence + 1)
    next = route_do::SendFrame{window[1].sequence, window[1].raw};
  RouteActions out{route_do::RecordAccepted{sequence, std::move(next)}, route_do::Healthy{}};
  // In-flight is cleared here only when no follower was sent. The window-moved tail then adds
  // WindowMoved, possibly FailRestartTasks, and Push.
  if (!std::get<route_do::RecordAccepted>(out.front()).alongside) out.push_back(route_do::ClearInFlight{});
  after_window_moved(view, out);
  return out;
}

// A recorded frame: a first frame from this phone (no key learnt before, one
// named now) introduces the desktop and says it is online; the window is
// read back, and whether
// the phone's acknowledgement shrank it is judged on the record the frame's
// checks read.
void record_frame(const remote::PersistedDevice* device, const RelayCiphertext& frame, std::string sender_key,
                  RouteActions& out) {
  const bool first = device && !device->peer_exchange_public_key && !sender_key.empty();
  out.push_back(route_do::RecordFrame{frame.sequence, frame.ack, std::move(sender_key)});
  if (first) {
    out.push_back(route_do::QueueMetadata{});
    out.push_back(route_do::AnnounceOnline{});
  }
  // Example: with a stored last_peer_ack of 3, ack 4 marks the window moved and ack 3 does not. A
  // null device never does.
  const bool moved = device && frame.ack > device->last_peer_ack;
  out.push_back(route_do::Settle{{frame.sequence, frame.ack, moved}});
}

// A failure the same frame would always meet is final: the frame is
// acknowledged and dropped. A transient one ends the connection with the
// frame unacknowledged, so the relay delivers it again, until the same
// sequence has failed MAX_FRAME_REDELIVERIES times.
RouteActions on_dispatch_failed(const RouteView& view, const remote::PersistedDevice* device,
                                route_in::DispatchFailed failed) {
  const std::uint64_t sequence = failed.frame->sequence;
  RouteActions out;
  if (task_bridge::is_transient_dispatch_error(failed.kind)) {
    // Counting continues only for the same sequence. Any other sequence starts again at 1 and
    // replaces the stored pair.
    const unsigned before = sequence == view.failures.sequence ? view.failures.count : 0;
    const DispatchFailures now{sequence, before + 1};
    out.push_back(route_do::CountFailures{now});
    // With a limit of N, failures 1 to N-1 end the connection for redelivery, and the Nth falls
    // through to the drop.
    if (now.count < task_bridge::MAX_FRAME_REDELIVERIES) {
      out.push_back(route_do::End{EndCause::policy_refusal});
      return out;
    }
  }
  // Final and exhausted failures share this path: the drop, then the same recording as a
  // dispatched frame.
  out.push_back(route_do::DropFrame{std::move(failed.message)});
  record_frame(device, *failed.frame, std::move(failed.sender_key), out);
  return out;
}

// An envelope that fails authentication ends the connection; an authentic
// one whose event is refused named the pinned key (none on a first frame).
RouteActions on_unopened(const RouteView& view, const remote::PersistedDevice* device,
                         const route_in::Unopened& unopened) {
  // Any other kind ends the connection without counting toward redeliveries.
  if (unopened.kind != ErrorKind::frame_bound) return {route_do::End{EndCause::policy_refusal}};
  // The pinned key, or an empty string, is recorded. Either way record_frame never treats this
  // frame as a phone's first.
  std::string pinned = device ? device->peer_exchange_public_key.value_or(std::string()) : std::string();
  return on_dispatch_failed(view, device,
                            {unopened.frame, std::move(pinned), unopened.kind, unopened.message});
}

RouteActions on_relay_error(const RouteView& view, const std::string& code) {
  // A replay with nothing in flight falls through to the generic path below and ends the
  // connection normally.
  if (code == "sequence_replay" && view.in_flight) {
    // The relay already holds that frame: it counts as accepted.
    RouteActions out{route_do::Trace{"relay_error:sequence_replay"}, route_do::ClearInFlight{},
                     route_do::RecordAccepted{*view.in_flight}};
    after_window_moved(view, out);
    return out;
  }
  RouteActions out{route_do::Trace{"relay_error:" + code}};
  // Revocation and an expired history forget the route, a gap stops it, and any other code only
  // ends the connection.
  if (code == "capability_revoked" || code == "route_history_expired")
    out.push_back(route_do::Fate{RouteFate::forget});
  else if (code == "sequence_gap") out.push_back(route_do::Fate{RouteFate::stop});
  out.push_back(route_do::End{EndCause::normal});
  return out;
}

RouteActions on_ciphertext(const RouteView& view, const remote::PersistedDevice* device,
                           const RelayCiphertext& frame) {
  if (!device) return {route_do::End{EndCause::normal}};
  RouteActions out;
  // Example: with last incoming 10, sequence 8 re-acknowledges 10, not 8, and its ack may still
  // clear the in-flight frame.
  if (frame.sequence <= device->last_incoming_sequence) {  // a duplicate: acknowledged again
    after_frame_settled(view, device, device->last_incoming_sequence, frame.ack, out);
    return out;
  }
  // Neither a gap nor an acknowledgement outside the window is acknowledged;
  // the frame is taken afresh when it comes again.
  if (frame.sequence != device->last_incoming_sequence + 1 || !outbox::peer_ack_fits(*device, frame.ack))
    return {route_do::End{EndCause::protocol_fault}};
  // TakeFrame points into the input frame, which must outlive the action.
  return {route_do::TakeFrame{&frame}};
}

RouteActions on_frame(const RouteView& view, const remote::PersistedDevice* device, const RelayFrame& frame) {
  return std::visit(Overload{
                        [&](const RelayPresence& p) -> RouteActions {
                          // Presence from other roles is ignored.
                          if (p.role != "mobile") return {};
                          return {route_do::Healthy{}, route_do::SetOnline{p.online}};
                        },
                        [&](const RelayAccepted& a) { return on_accepted(view, device, a.sequence); },
                        [&](const RelayError& e) { return on_relay_error(view, e.code); },
                        [&](const RelayCiphertext& c) { return on_ciphertext(view, device, c); },
                        [](const RelayAck&) -> RouteActions { return {}; },  // changes nothing
                    },
                    frame);
}

}  // namespace

RouteInput text_input(std::string_view text) {
  // Anything else that fails to decode becomes Undecodable, which route_step turns into a protocol
  // fault.
  if (text == kPong) return route_in::Pong{};
  auto frame = decode_relay_frame(text);
  if (!frame) return route_in::Undecodable{};
  return route_in::Frame{std::move(*frame)};
}

bool needs_snapshot(const RouteInput& input) {
  // Among relay frames, only acceptances and ciphertexts need the record. Presence, errors and
  // acks run without one.
  if (std::holds_alternative<route_in::Opening>(input) ||
      std::holds_alternative<route_in::FrameTaken>(input) ||
      std::holds_alternative<route_in::Unopened>(input) ||
      std::holds_alternative<route_in::Dispatched>(input) ||
      std::holds_alternative<route_in::DispatchFailed>(input))
    return true;
  const auto* in = std::get_if<route_in::Frame>(&input);
  return in && (std::holds_alternative<RelayAccepted>(in->frame) ||
                std::holds_alternative<RelayCiphertext>(in->frame));
}

RouteActions route_step(const RouteView& view, const remote::PersistedDevice* device,
                        const RouteInput& input) {
  using namespace route_in;
  return std::visit(
      Overload{
          [&](const Opening&) -> RouteActions {
            // A failed read is not final here: the push reads again, and its
            // failure is the opening's.
            RouteActions out{route_do::FailRestartTasks{}, route_do::Push{}};
            // On opening, metadata is queued only when a key is already pinned. A new phone gets
            // it with its first frame instead.
            if (device && device->peer_exchange_public_key) out.push_back(route_do::QueueMetadata{});
            return out;
          },
          [](const Stop&) -> RouteActions { return {route_do::End{EndCause::normal}}; },
          [](const HeartbeatDue& h) -> RouteActions {
            // The limit is strict: with limit L, a silence of exactly L still pings.
            if (h.now - h.last_inbound > h.silence_limit)
              return {route_do::Trace{"heartbeat_timeout"}, route_do::End{EndCause::normal}};
            // Missed ticks are delayed, not bunched.
            return {route_do::NextTick{h.now + h.period}, route_do::Ping{}};
          },
          [](const Wake&) -> RouteActions { return {route_do::Push{}}; },
          [](const StreamEnded&) -> RouteActions {
            // Stream end and socket error both end as PeerEnded, and only their trace texts
            // differ.
            return {route_do::Trace{"stream_ended"}, route_do::PeerEnded{}};
          },
          [](const SocketFailed&) -> RouteActions {
            return {route_do::Trace{"socket_error"}, route_do::PeerEnded{}};
          },
          [](const PeerClosed& c) -> RouteActions {
            RouteActions out;
            // Close code 4003 also forgets the route. Every close, with or without a code, ends as
            // PeerEnded.
            if (c.code == 4003) out.push_back(route_do::Fate{RouteFate::forget});
            out.push_back(
                route_do::Trace{"closed:" + (c.code == 0 ? std::string("none") : close_code_name(c.code))});
            out.push_back(route_do::PeerEnded{});
            return out;
          },
          [](const Binary&) -> RouteActions { return {}; },
          [](const ControlFrame&) -> RouteActions { return {route_do::Healthy{}}; },
          [](const Pong&) -> RouteActions {
            return {route_do::Trace{"heartbeat_pong"}, route_do::Healthy{}};
          },
          [](const Undecodable&) -> RouteActions {
            return {route_do::Trace{"invalid_relay_frame"}, route_do::End{EndCause::protocol_fault}};
          },
          [&](const Frame& f) { return on_frame(view, device, f.frame); },
          [&](const FrameTaken& t) {
            RouteActions out;
            // The window-moved flag comes from the take itself, ahead of the usual settled tail.
            if (t.window_moved) out.push_back(route_do::WindowMoved{});
            after_frame_settled(view, device, t.sequence, t.ack, out);
            return out;
          },
          [&](const Unopened& u) { return on_unopened(view, device, u); },
          [&](const Dispatched& d) {
            RouteActions out;
            record_frame(device, *d.frame, d.sender_key, out);
            return out;
          },
          [&](const DispatchFailed& f) { return on_dispatch_failed(view, device, f); },
      },
      input);
}

std::optional<RouteAction> next_push(const RouteView& view, const remote::PersistedDevice& device) {
  // One item at a time: nothing is pushed while a frame is in flight.
  if (view.in_flight) return std::nullopt;
  if (!device.pending.empty())
    return route_do::SendFrame{device.pending.front().sequence, device.pending.front().raw};
  // Pending frames go first, oldest first. A bare acknowledgement goes out only with an empty
  // window, and sequence 0 means nothing has arrived to acknowledge.
  if (device.last_incoming_sequence > 0) return route_do::Acknowledge{device.last_incoming_sequence};
  return std::nullopt;
}

ActionPlace place_of(const RouteAction& action) {
  using namespace route_do;
  // These eight actions run on the pool, CountFailures and DropFrame may run on either side, and
  // every other action runs on the worker.
  if (std::holds_alternative<RecordAccepted>(action) || std::holds_alternative<TakeFrame>(action) ||
      std::holds_alternative<RecordFrame>(action) || std::holds_alternative<QueueMetadata>(action) ||
      std::holds_alternative<AnnounceOnline>(action) || std::holds_alternative<Settle>(action) ||
      std::holds_alternative<FailRestartTasks>(action) || std::holds_alternative<SetOnline>(action))
    return ActionPlace::pool;
  if (std::holds_alternative<CountFailures>(action) || std::holds_alternative<DropFrame>(action))
    return ActionPlace::either;
  return ActionPlace::worker;
}

std::string describe(const RouteAction& action) {
  // A value outside the listed cases falls back to normal here and to keep in fate.
  auto cause = [](EndCause c) {
    switch (c) {
      case EndCause::protocol_fault:
        return "protocol_fault";
      case EndCause::policy_refusal:
        return "policy_refusal";
      case EndCause::normal:
        break;
    }
    return "normal";
  };
  auto fate = [](RouteFate f) {
    switch (f) {
      case RouteFate::forget:
        return "forget";
      case RouteFate::stop:
        return "stop";
      case RouteFate::keep:
        break;
    }
    return "keep";
  };
  using namespace route_do;
  return std::visit(
      Overload{
          [](const Trace& t) { return "trace:" + t.text; },
          [](const Healthy&) { return std::string("healthy"); },
          [&](const Fate& f) { return std::string("fate:") + fate(f.fate); },
          [&](const End& e) { return std::string("end:") + cause(e.cause); },
          [](const PeerEnded&) { return std::string("peer_ended"); },
          [](const NextTick&) { return std::string("next_tick"); },
          [](const Ping&) { return std::string("ping"); },
          [](const SendFrame& s) { return "send:" + std::to_string(s.sequence); },
          [](const Acknowledge& a) { return "ack:" + std::to_string(a.sequence); },
          [](const SetOnline& s) { return std::string(s.online ? "online" : "offline"); },
          [](const RecordAccepted& r) {
            // Example: sequence 5 with 6 alongside reads record_accepted:5+send:6.
            return "record_accepted:" + std::to_string(r.sequence) +
                   (r.alongside ? "+send:" + std::to_string(r.alongside->sequence) : "");
          },
          [](const TakeFrame& t) { return "take:" + std::to_string(t.frame->sequence); },
          [](const RecordFrame& r) {
            return "record:" + std::to_string(r.sequence) + (r.sender_key.empty() ? "" : "/" + r.sender_key);
          },
          [](const QueueMetadata&) { return std::string("metadata"); },
          [](const AnnounceOnline&) { return std::string("announce_online"); },
          [](const Settle& s) {
            return "settle:" + std::to_string(s.taken.sequence) + (s.taken.window_moved ? "+moved" : "");
          },
          [](const ClearInFlight&) { return std::string("clear_in_flight"); },
          [](const WindowMoved&) { return std::string("window_moved"); },
          [](const FailRestartTasks&) { return std::string("fail_restart_tasks"); },
          [](const Push&) { return std::string("push"); },
          [](const CountFailures& c) {
            // Example: sequence 9 that failed twice reads failures:9x2.
            return "failures:" + std::to_string(c.failures.sequence) + "x" + std::to_string(c.failures.count);
          },
          [](const DropFrame&) { return std::string("drop"); },
      },
      action);
}

LoopStage after_failed_attempt(RouteFate fate) {
  switch (fate) {
    case RouteFate::forget:
      return LoopStage::forget;
    case RouteFate::stop:
      return LoopStage::finish;
    case RouteFate::keep:
      break;
  }
  // keep, or any value outside the listed cases, backs off before the next attempt.
  return LoopStage::back_off;
}

LoopStage after_connection(const LiveOutcome& outcome, bool stopped) {
  // Checked before the fate, so a failed first push reconnects at once even when the fate says
  // forget or stop.
  if (outcome.first_push_failed) return LoopStage::connect;  // at once, no back-off
  if (outcome.fate == RouteFate::forget) return LoopStage::forget;
  // A stop request finishes the loop only after forget is ruled out, so a route marked forget is
  // forgotten even while stopping.
  if (outcome.fate == RouteFate::stop || stopped) return LoopStage::finish;
  return LoopStage::back_off;
}

}  // namespace velmora::relay::detail
