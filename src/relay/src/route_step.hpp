// The decisions of a route's live connection, apart from its I/O: given what
// the connection knows of itself, a snapshot of the route's device record and
// one input, the actions to take, in order. No clock, socket, lock or file is
// touched here; the connection (relay_live.cpp) carries out the actions, and
// an action whose outcome the step must judge (opening and dispatching a
// frame, reading the window back) answers with the next input. Also the
// worker loop's stages and what moves it from one to the next. Private to the
// relay library.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmora/common/result.hpp"
#include "velmora/remote_protocol/relay_frame.hpp"
#include "velmora/remote_state/records.hpp"
#include "worker_args.hpp"

namespace velmora::relay::detail {

// Visits a variant with one lambda per alternative.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// The trace name of a WebSocket close code ("Normal", "Library(4003)", ...).
std::string close_code_name(std::uint16_t code);

// The reason the desktop ends a connection; it picks the close code.
enum class EndCause { normal, protocol_fault, policy_refusal };

// What one live connection reports to the worker loop.
struct LiveOutcome {
  bool first_push_failed = false;
  bool healthy = false;
  RouteFate fate = RouteFate::keep;
};

// The incoming sequence whose dispatch last failed, and how often it did;
// kept across the worker's connections.
struct DispatchFailures {
  std::uint64_t sequence = 0;
  unsigned count = 0;
  bool operator==(const DispatchFailures&) const = default;
};

// What the connection knows of itself between inputs.
struct RouteView {
  std::optional<std::uint64_t> in_flight;  // the frame sent and not yet accepted
  bool restart_tasks_left = false;         // tasks open at start not yet failed
  DispatchFailures failures;
};

// ---- inputs ----
namespace route_in {
// The socket is open: tasks left from a restart are failed into the window,
// its head goes out, and a phone known from before learns who we are.
struct Opening {};
struct Stop {};
struct HeartbeatDue {
  std::chrono::steady_clock::time_point now;
  std::chrono::steady_clock::time_point last_inbound;
  std::chrono::milliseconds silence_limit;
  std::chrono::milliseconds period;
};
struct Wake {};  // the outgoing channel rang: push the window's head
struct StreamEnded {};
struct SocketFailed {};
struct PeerClosed {
  std::uint16_t code = 0;  // 0: no close code
};
struct Binary {};
struct ControlFrame {};  // a WebSocket ping or pong (the socket answers pings)
struct Pong {};
struct Undecodable {};
struct Frame {
  remote_protocol::RelayFrame frame;
};
// The frame's envelope did not open: an authentic one whose event is refused
// (`kind` frame_bound) is handled like a frame whose dispatch always fails;
// any other failed authentication.
struct Unopened {
  const remote_protocol::RelayCiphertext* frame;
  ErrorKind kind;
  std::string message;
};
// The envelope opened, from the phone with this exchange key, and its event
// was dispatched.
struct Dispatched {
  const remote_protocol::RelayCiphertext* frame;
  std::string sender_key;
};
// Dispatching a new incoming frame failed with this kind of error.
struct DispatchFailed {
  const remote_protocol::RelayCiphertext* frame;
  std::string sender_key;  // empty when the envelope named none
  ErrorKind kind;
  std::string message;
};
// The frame is recorded (or was settled before); the snapshot is the window
// read back after the record.
struct FrameTaken {
  std::uint64_t sequence;  // the incoming sequence now acknowledged
  std::uint64_t ack;       // the phone's acknowledgement the frame carried
  bool window_moved;       // that acknowledgement shrank the window
  bool operator==(const FrameTaken&) const = default;
};
}  // namespace route_in

using RouteInput =
    std::variant<route_in::Opening, route_in::Stop, route_in::HeartbeatDue, route_in::Wake,
                 route_in::StreamEnded, route_in::SocketFailed, route_in::PeerClosed, route_in::Binary,
                 route_in::ControlFrame, route_in::Pong, route_in::Undecodable, route_in::Frame,
                 route_in::Unopened, route_in::Dispatched, route_in::DispatchFailed, route_in::FrameTaken>;

// The input a received text message makes.
RouteInput text_input(std::string_view text);

// Whether the step needs the device snapshot for this input, read before the
// step (the opening asks whether the phone is known; relay.accepted and
// relay.ciphertext check sequences against the record).
bool needs_snapshot(const RouteInput& input);

// ---- actions ----
namespace route_do {
struct Trace {
  std::string text;
  bool operator==(const Trace&) const = default;
};
struct Healthy {
  bool operator==(const Healthy&) const = default;
};
struct Fate {
  RouteFate fate;
  bool operator==(const Fate&) const = default;
};
// The desktop ends the connection with the closing handshake.
struct End {
  EndCause cause;
  bool operator==(const End&) const = default;
};
// The relay or the network ended it; nothing is left to close.
struct PeerEnded {
  bool operator==(const PeerEnded&) const = default;
};
struct NextTick {
  std::chrono::steady_clock::time_point at;
  bool operator==(const NextTick&) const = default;
};
struct Ping {
  bool operator==(const Ping&) const = default;
};
// Sends a pending frame; it is in flight once sent.
struct SendFrame {
  std::uint64_t sequence;
  std::string raw;
  bool operator==(const SendFrame&) const = default;
};
// A stand-alone relay.ack.
struct Acknowledge {
  std::uint64_t sequence;
  bool operator==(const Acknowledge&) const = default;
};
struct SetOnline {
  bool online;
  bool operator==(const SetOnline&) const = default;
};
// Outbox: the relay holds `sequence`; the window drops it. The frame after
// it, saved long before, goes out while the acceptance is saved: it is in
// flight from then on.
struct RecordAccepted {
  std::uint64_t sequence;
  std::optional<SendFrame> alongside;
  bool operator==(const RecordAccepted&) const = default;
};
// Outbox: open the envelope and dispatch its event; answers with
// route_in::Dispatched, DispatchFailed or Unopened. Points into the input,
// which outlives the actions.
struct TakeFrame {
  const remote_protocol::RelayCiphertext* frame;
  bool operator==(const TakeFrame&) const = default;
};
// Outbox: record an incoming frame as taken, with the key its envelope named
// (empty: none learnt yet) and the phone's acknowledgement.
struct RecordFrame {
  std::uint64_t sequence;
  std::uint64_t ack;
  std::string sender_key;
  bool operator==(const RecordFrame&) const = default;
};
// Queue this desktop's metadata for the phone (behind the window), on
// opening for a known phone and after a new phone's first frame.
struct QueueMetadata {
  bool operator==(const QueueMetadata&) const = default;
};
// Queue a device.online event: a new phone's first frame is recorded.
struct AnnounceOnline {
  bool operator==(const AnnounceOnline&) const = default;
};
// Outbox: read the window back after a recorded frame; answers with
// route_in::FrameTaken.
struct Settle {
  route_in::FrameTaken taken;
  bool operator==(const Settle&) const = default;
};
struct ClearInFlight {
  bool operator==(const ClearInFlight&) const = default;
};
struct WindowMoved {
  bool operator==(const WindowMoved&) const = default;
};
struct FailRestartTasks {
  bool operator==(const FailRestartTasks&) const = default;
};
// Sends the window's head, or a stand-alone relay.ack when it is empty.
struct Push {
  bool operator==(const Push&) const = default;
};
// The dispatch failures now stand at this.
struct CountFailures {
  DispatchFailures failures;
  bool operator==(const CountFailures&) const = default;
};
// The failed frame is acknowledged like a success and dropped (it is logged
// with its error), so the route goes on with the phone's next frame.
struct DropFrame {
  std::string error;
  bool operator==(const DropFrame&) const = default;
};
}  // namespace route_do

using RouteAction =
    std::variant<route_do::Trace, route_do::Healthy, route_do::Fate, route_do::End, route_do::PeerEnded,
                 route_do::NextTick, route_do::Ping, route_do::SendFrame, route_do::Acknowledge,
                 route_do::SetOnline, route_do::RecordAccepted, route_do::TakeFrame, route_do::RecordFrame,
                 route_do::QueueMetadata, route_do::AnnounceOnline, route_do::Settle, route_do::ClearInFlight,
                 route_do::WindowMoved, route_do::FailRestartTasks, route_do::Push, route_do::CountFailures,
                 route_do::DropFrame>;
using RouteActions = std::vector<RouteAction>;

// One step. `device` is the route's record with its window cut to its first
// two frames (null when it could not be read): for a frame's checks, read
// before the step (needs_snapshot()); for the answers of TakeFrame, the same
// record; for FrameTaken, the window read back.
// When an action fails, the connection ends normally and drops the rest.
RouteActions route_step(const RouteView& view, const remote::PersistedDevice* device,
                        const RouteInput& input);

// What a push sends given the window's head: nothing while a frame is in
// flight, the head, or a stand-alone relay.ack of the last incoming sequence.
std::optional<RouteAction> next_push(const RouteView& view, const remote::PersistedDevice& device);

// Where an action is carried out: on the route's worker (its socket, its
// timer, its own fields), on the blocking pool (the outbox's and the bridge's
// work, which takes the state lock and saves), or on either, where the
// connection is at the time (a push reads the window on the pool when it is
// there; its send is the worker's). The pool's actions in a row, with the steps on their answers, take
// one trip; a RecordAccepted whose next frame goes `alongside` is recorded on
// the pool while the worker sends that frame.
enum class ActionPlace { worker, pool, either };
ActionPlace place_of(const RouteAction& action);

// A short name for logs and tests ("ack:3", "end:protocol_fault", ...).
std::string describe(const RouteAction& action);

// ---- the worker loop ----

// Where the worker loop stands; each stage is entered from the one before,
// never by a jump back into the middle of another.
enum class LoopStage {
  connect,   // status check and WebSocket: a socket or a fate
  live,      // the connection runs until it ends
  back_off,  // waits before the next attempt
  forget,    // the route is removed
  finish,    // tasks interrupted, presence cleared, exit reported
};

// After an attempt that gave no socket.
LoopStage after_failed_attempt(RouteFate fate);
// After a connection; `stopped` when the worker was asked to stop.
LoopStage after_connection(const LiveOutcome& outcome, bool stopped);

}  // namespace velmora::relay::detail
