// One Remote task against the local agent server's WebSocket: connect, wait
// for its ready event, send the task text, then perform what the turn
// (local_turn.hpp) makes of the server's events until the turn is done, while
// serving the phone's commands and the prompt deadlines. Everything runs on
// the runner's strand.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <variant>

#include "bridge_core.hpp"
#include "local_turn.hpp"
#include "prompt_expiry.hpp"
#include "velmora/local_agent/bounds.hpp"
#include "velmora/local_agent/local_event.hpp"
#include "velmora/local_agent/task_socket.hpp"
#include "velmora/remote_state/remote_service.hpp"
#include "velmora/remote_state/tasks.hpp"

namespace velmora::task_bridge::detail {

namespace net = boost::asio;
namespace ev = remote_protocol::event;
using namespace local_agent;  // the server's socket, event reader and the bounds its texts get
using boost::system::error_code;
using net::awaitable;
using net::use_awaitable;
using namespace net::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// VELMORA_TRY for coroutines.
#define VELMORA_CO_TRY(expr)                                                            \
  do {                                                                                  \
    auto velmora_co_result_ = (expr);                                                   \
    if (!velmora_co_result_.ok()) co_return std::move(velmora_co_result_).take_error(); \
  } while (false)

namespace {

constexpr std::size_t kMaxMessageBytes = LOCAL_EVENT_MAX_BYTES;

using Ws = TaskSocket;

struct Inbound {
  enum class Kind { text, other, closed, ended, error } kind = Kind::ended;
  std::string data;
};
struct Tick {};
// Commands arrived (or their channel closed); the session takes them itself.
struct CommandsReady {};
// The bridge's expiry check found the task's prompt due.
struct ExpiryDue {};
// What the session loop waits for: the server, the phone's commands, a flush
// tick or a prompt's deadline.
using Input = std::variant<Inbound, CommandsReady, Tick, ExpiryDue>;
using InputChannel = net::experimental::channel<void(error_code, Input)>;

// The server's texts read and not yet handled, bounded in bytes as well as in
// messages: a text that would pass the bound waits until the session has
// handled what is held (a text alone always passes). Shared by the reader and
// the session on the runner's strand.
struct ReadBudget {
  explicit ReadBudget(const net::any_io_executor& ex) : room(ex) {}
  std::size_t held = 0;
  std::size_t proposed = 0;  // the tool proposals' stored text, reported alongside
  bool waiting = false;
  bool closed = false;
  net::steady_timer room;  // cancelled when held bytes are released
  LocalSessionProbe probe;
  void report() const {
    if (probe) probe(LocalSessionLoad{held, proposed, waiting});
  }
  void release(std::size_t bytes) {
    held -= std::min(held, bytes);
    room.cancel();
    report();
  }
};
constexpr std::size_t kReadBudgetBytes = LOCAL_EVENT_MAX_BYTES;

awaitable<void> read_local_events(std::shared_ptr<Ws> ws, std::shared_ptr<InputChannel> inbox,
                                  std::shared_ptr<ReadBudget> budget) {
  for (;;) {
    Inbound in;
    // Read straight into the text the session takes: no second copy.
    const TaskSocket::Read read = co_await ws->read(in.data);
    if (read == TaskSocket::Read::closed) {
      in.kind = Inbound::Kind::closed;
    } else if (read == TaskSocket::Read::ended) {
      in.kind = Inbound::Kind::ended;
    } else if (read == TaskSocket::Read::failed) {
      in.kind = Inbound::Kind::error;
    } else if (read == TaskSocket::Read::text) {
      in.kind = Inbound::Kind::text;
      while (budget->held > 0 && budget->held + in.data.size() > kReadBudgetBytes && !budget->closed) {
        budget->waiting = true;
        budget->report();
        budget->room.expires_at(Clock::time_point::max());
        co_await budget->room.async_wait(net::as_tuple(use_awaitable));
        budget->waiting = false;
      }
      if (budget->closed) co_return;
      budget->held += in.data.size();
      budget->report();
    } else {
      in.kind = Inbound::Kind::other;
    }
    const bool last = in.kind == Inbound::Kind::closed || in.kind == Inbound::Kind::ended ||
                      in.kind == Inbound::Kind::error;
    auto [send_ec] =
        co_await inbox->async_send(error_code{}, Input{std::move(in)}, net::as_tuple(use_awaitable));
    if (send_ec || last) co_return;
  }
}

// Rings the session's inbox once per batch of arrivals on the command channel.
// The commands stay there: the session also takes them while one of its
// events waits for the route. Ends when the inbox closes or `timer` is
// cancelled with the channel closed.
awaitable<void> ring_on_commands(std::shared_ptr<CommandChannel> commands,
                                 std::shared_ptr<InputChannel> inbox,
                                 std::shared_ptr<net::steady_timer> timer) {
  std::uint64_t seen = 0;  // the channel's first count: a command queued already rings at once
  for (;;) {
    timer->expires_at(Clock::time_point::max());
    if (commands->watch(seen, timer)) {
      co_await timer->async_wait(net::as_tuple(use_awaitable));
      commands->unwatch(timer);
    }
    const std::uint64_t now_seen = commands->ticket();
    if (now_seen == seen) {
      if (!commands->is_open() || !inbox->is_open()) co_return;
      continue;  // cancelled without an arrival
    }
    seen = now_seen;
    auto [ec] =
        co_await inbox->async_send(error_code{}, Input{CommandsReady{}}, net::as_tuple(use_awaitable));
    if (ec) co_return;
  }
}

// The flush timer's view: when the loop next wants a tick. Nothing is due
// while the turn holds too little text, so a waiting task has no timer of
// its own running (its prompt deadlines are the bridge's one timer's).
struct TickPlan {
  Clock::time_point next_flush;
  bool flush_enabled = false;
  bool tick_queued = false;
  bool done = false;
  Clock::time_point due() const { return flush_enabled ? next_flush : Clock::time_point::max(); }
};

awaitable<void> run_ticks(std::shared_ptr<net::steady_timer> timer, std::shared_ptr<TickPlan> plan,
                          std::shared_ptr<InputChannel> inbox, std::chrono::milliseconds idle_period) {
  while (!plan->done) {
    // One tick in the queue at a time: later ticks are delayed, not bunched.
    timer->expires_at(plan->tick_queued ? Clock::now() + idle_period : plan->due());
    auto [ec] = co_await timer->async_wait(net::as_tuple(use_awaitable));
    if (plan->done) co_return;
    if (ec || plan->tick_queued || Clock::now() < plan->due()) continue;  // re-planned
    plan->tick_queued = true;
    auto [send_ec] = co_await inbox->async_send(error_code{}, Input{Tick{}}, net::as_tuple(use_awaitable));
    if (send_ec) co_return;
  }
}

class LocalSession {
 public:
  LocalSession(std::shared_ptr<BridgeCore> core, const SessionInputs& in) : core_(std::move(core)), in_(in) {}

  awaitable<Status> run() {
    auto result = co_await run_connected();
    // Release everything; the helpers end on the closed channels.
    expiry_watch_.reset();
    if (plan_) plan_->done = true;
    if (ticker_) ticker_->cancel();
    if (budget_) {
      budget_->closed = true;
      budget_->room.cancel();
    }
    if (inbox_) inbox_->close();
    if (ringer_) ringer_->cancel();
    if (ws_) ws_->drop();
    co_return result;
  }

 private:
  awaitable<Status> run_connected() {
    VELMORA_CO_TRY(co_await connect());
    VELMORA_CO_TRY(co_await wait_ready());
    const std::string first = LocalTurn::opening_message(in_.content);
    if (!co_await write_text(first)) co_return fail("local sidecar send failed");
    auto ex = co_await net::this_coro::executor;
    const auto now = Clock::now();
    turn_.emplace(in_.task_id, in_.remote_session_id, core_->timing.flush_period, now);
    plan_ = std::make_shared<TickPlan>();  // no flush is due before text is held
    ticker_ = std::make_shared<net::steady_timer>(ex);
    ringer_ = std::make_shared<net::steady_timer>(ex);
    serving_ = ServeWhileWaiting{in_.commands, [this] { return serve_commands(); }};
    net::co_spawn(ex, ring_on_commands(in_.commands, inbox_, ringer_), net::detached);
    net::co_spawn(ex, run_ticks(ticker_, plan_, inbox_, core_->timing.expiry_period), net::detached);
    // The bridge's one expiry timer rings this session only when its prompt is due.
    expiry_watch_ = core_->expiry->watch(
        in_.sink.route_id, in_.remote_session_id, in_.task_id,
        [ex, inbox = std::weak_ptr<InputChannel>(inbox_), due = expiry_due_] {
          net::post(ex, [inbox, due] {
            *due = true;  // seen after the loop's next input even when the inbox is full now
            if (auto open = inbox.lock()) open->try_send(error_code{}, Input{ExpiryDue{}});
          });
        });
    co_return co_await loop();
  }

  awaitable<Status> connect() {
    auto address = task_socket_address(local_endpoint(*core_->inner), in_.local_session_id);
    if (!address) co_return std::move(address).take_error();

    auto ex = co_await net::this_coro::executor;
    ws_ = std::make_shared<Ws>(ex);
    inbox_ = std::make_shared<InputChannel>(ex, 4);
    budget_ = std::make_shared<ReadBudget>(ex);
    budget_->probe = core_->probe;
    VELMORA_CO_TRY(co_await open_task_socket(*ws_, std::move(*address), core_->timing.connect_timeout));
    // Beast answers pings itself; before the ready event one still counts as
    // a first message that is not the ready event.
    ws_->on_control([inbox = inbox_, ready = ready_seen_](bool close) {
      if (!*ready && !close) inbox->try_send(error_code{}, Input{Inbound{Inbound::Kind::other, {}}});
    });
    net::co_spawn(ex, read_local_events(ws_, inbox_, budget_), net::detached);
    co_return success();
  }

  awaitable<Status> wait_ready() {
    auto ex = co_await net::this_coro::executor;
    std::optional<Input> first;
    auto receive = [&]() -> awaitable<void> {
      auto [ec, input] = co_await inbox_->async_receive(net::as_tuple(use_awaitable));
      if (!ec) first = std::move(input);
    };
    auto limit = [&]() -> awaitable<void> {
      net::steady_timer t(ex, core_->timing.ready_timeout);
      co_await t.async_wait(net::as_tuple(use_awaitable));
    };
    co_await (receive() || limit());
    *ready_seen_ = true;
    if (!first) co_return fail("local sidecar startup timeout");
    const auto* in = std::get_if<Inbound>(&*first);
    if (!in) co_return fail("invalid local sidecar ready event");
    budget_->release(in->data.size());
    switch (in->kind) {
      case Inbound::Kind::ended:
      case Inbound::Kind::error:
        co_return fail("local sidecar closed");
      case Inbound::Kind::other:
      case Inbound::Kind::closed:
        co_return fail("invalid local sidecar ready event");
      case Inbound::Kind::text:
        break;
    }
    co_return read_ready_event(in->data);
  }

  awaitable<Status> loop() {
    for (;;) {
      auto [ec, input] = co_await inbox_->async_receive(net::as_tuple(use_awaitable));
      if (ec) co_return fail("local sidecar closed");
      if (std::holds_alternative<Tick>(input)) {
        plan_->tick_queued = false;
      } else if (std::holds_alternative<CommandsReady>(input)) {
        VELMORA_CO_TRY(co_await serve_commands());
      } else if (auto* in = std::get_if<Inbound>(&input)) {
        const std::size_t bytes = in->data.size();
        bool finished = false;
        auto handled = co_await on_inbound(*in, finished);
        budget_->release(bytes);
        VELMORA_CO_TRY(std::move(handled));
        if (finished) co_return success();
      }
      if (*expiry_due_) {
        *expiry_due_ = false;
        VELMORA_CO_TRY(co_await check_expiry());
      }
      TurnActions timed = turn_->on_time(Clock::now());
      bool ended = false;
      VELMORA_CO_TRY(co_await perform(timed, ended));
      const auto flush_due = turn_->flush_due();
      if (flush_due) plan_->next_flush = *flush_due;
      if (flush_due.has_value() != plan_->flush_enabled) {
        plan_->flush_enabled = flush_due.has_value();
        ticker_->cancel();  // re-plan the next tick
      }
    }
  }

  // Sends the staged payload. Payloads are staged in a member, never passed
  // as temporaries into a co_await: GCC 12 destroys those twice. While it
  // waits for the route, the phone's commands are still taken.
  awaitable<Status> send_staged() {
    remote_protocol::RemoteEventPayload payload = std::move(staged_);
    auto sent = co_await emit_event_when_online(core_, in_.sink, in_.remote_session_id, std::move(payload),
                                                &serving_);
    // A prompt or an artifact that expired while the phone was away was
    // dropped: the task goes on (a prompt is answered for the phone as it
    // expires) to its own end.
    if (!sent && sent.error_kind() == ErrorKind::expired) co_return success();
    co_return sent;
  }

  // Answers every command queued so far, in order. A closed channel (its
  // queue dropped) ends the session.
  awaitable<Status> serve_commands() {
    while (CommandPtr command = in_.commands->try_receive()) VELMORA_CO_TRY(co_await on_command(*command));
    if (!in_.commands->is_open()) co_return fail("local task command channel closed");
    co_return success();
  }

  awaitable<bool> write_text(const std::string& text) { co_return co_await ws_->write_text(text); }

  awaitable<Status> on_inbound(Inbound& in, bool& finished) {
    switch (in.kind) {
      case Inbound::Kind::ended:
      case Inbound::Kind::closed:
        co_return fail("local sidecar closed");
      case Inbound::Kind::error:
        co_return fail("local sidecar failed");
      case Inbound::Kind::other:
        co_return success();
      case Inbound::Kind::text:
        break;
    }
    TurnActions actions;
    {
      auto event = read_task_event(in.data);
      in.data = std::string();  // the parsed event holds what counts now
      if (!event) co_return std::move(event).take_error();
      actions = turn_->on_event(std::move(*event), core_->inner->now_ms());
    }
    if (turn_->proposed_bytes() != budget_->proposed) {
      budget_->proposed = turn_->proposed_bytes();
      budget_->report();
    }
    co_return co_await perform(actions, finished);
  }

  // Performs the turn's actions in order; the first failure ends them, and
  // the session with it.
  awaitable<Status> perform(TurnActions& actions, bool& finished) {
    for (auto& action : actions) {
      if (auto* emit = std::get_if<turn::Emit>(&action)) {
        staged_ = std::move(emit->payload);
        VELMORA_CO_TRY(co_await send_staged());
      } else if (auto* record = std::get_if<turn::Record>(&action)) {
        auto stored = store_prompt(record->prompt);
        if (!stored) co_return unrecorded(std::move(stored), finished);
        turn_->prompt_recorded(record->prompt);
      } else if (std::holds_alternative<turn::PublishArtifacts>(action)) {
        VELMORA_CO_TRY(co_await publish());
      } else if (std::holds_alternative<turn::End>(action)) {
        finished = true;
        co_return success();
      } else {
        co_return std::get<turn::Fail>(action).error;
      }
    }
    co_return success();
  }

  Status store_prompt(const PromptRecord& prompt) {
    if (prompt.kind == remote::PromptKind::approval)
      return remote::set_task_pending_approval(*core_->inner, in_.sink.route_id, in_.remote_session_id,
                                               in_.task_id, prompt.id, prompt.expires_at_ms);
    return remote::set_task_pending_interaction(
        *core_->inner, in_.sink.route_id, in_.remote_session_id, in_.task_id, prompt.id,
        std::string(prompt_kind_name(prompt.kind)), prompt.expires_at_ms);
  }

  // A record completed while this runner lived (a restart report, a retired
  // prompt) takes no prompt: the phone has heard of the task's end, so the
  // runner ends without another event.
  static Status unrecorded(Status stored, bool& finished) {
    if (stored.error_kind() != ErrorKind::completed) return stored;
    finished = true;
    return success();
  }

  static void answer(TaskCommand& command, Status status) {
    try {
      command.reply.set_value(std::move(status));
    } catch (const std::future_error&) {
    }
  }

  awaitable<Status> on_command(TaskCommand& command) {
    const CommandTurn step =
        std::visit([&](const auto& kind) { return turn_->on_command(kind); }, command.kind);
    if (step.write.empty()) {
      answer(command, step.refused);
      co_return success();
    }
    if (!co_await write_text(step.write)) {
      answer(command, fail(step.failed));
      co_return step.fatal ? Status(fail(step.failed)) : success();
    }
    if (step.answers_prompt) turn_->prompt_answered();
    answer(command, success());
    co_return success();
  }

  Result<std::optional<remote::PromptKind>> take_expired_prompt(std::uint64_t now) {
    auto due = core_->inner->with_state([&](remote::RemoteState& state) -> Result<bool> {
      for (const auto& t : state.persisted.tasks) {
        if (t.route_id != in_.sink.route_id || t.remote_session_id != in_.remote_session_id ||
            t.task_id != in_.task_id)
          continue;
        return prompt_due(t, now);
      }
      return false;
    });
    if (!due) return std::move(due).take_error();
    if (!*due) return std::optional<remote::PromptKind>{};
    return remote::consume_pending_prompt(*core_->inner, in_.sink.route_id, in_.remote_session_id,
                                          in_.task_id, now);
  }

  awaitable<Status> check_expiry() {
    auto expired = take_expired_prompt(core_->inner->now_ms());
    if (!expired) co_return std::move(expired).take_error();
    if (!*expired) co_return success();
    const std::string reply = LocalTurn::expired_reply(**expired);
    auto ex = co_await net::this_coro::executor;
    // Both sides return nothing, as in `wait_ready`: the race is compiled once.
    bool written = false;
    auto write = [&]() -> awaitable<void> { written = co_await write_text(reply); };
    auto limit = [&]() -> awaitable<void> {
      net::steady_timer t(ex, core_->timing.expired_reply_timeout);
      co_await t.async_wait(net::as_tuple(use_awaitable));
    };
    auto outcome = co_await (write() || limit());
    if (outcome.index() == 1) co_return fail("local expired-input response timed out");
    if (!written) co_return fail("local expired-input response failed");
    turn_->prompt_answered();
    co_return success();
  }

  // The task's artifacts, each sent as it comes.
  awaitable<Status> publish() {
    if (!core_->artifacts) co_return success();
    ArtifactRequest request{in_.sink.route_id, in_.local_session_id, in_.remote_session_id, in_.task_id,
                            in_.created_at_ms};
    // Unpaired, the phone will never fetch them: the publication stops at its next step.
    request.stopped = stopped_once_unpaired(core_, in_.sink.route_id);
    std::vector<ev::ArtifactCreated> artifacts;
    artifacts = co_await publish_artifacts(core_, request);
    for (auto& artifact : artifacts) {
      staged_ = std::move(artifact);
      VELMORA_CO_TRY(co_await send_staged());
    }
    co_return success();
  }

  std::shared_ptr<BridgeCore> core_;
  const SessionInputs& in_;
  std::shared_ptr<Ws> ws_;
  std::shared_ptr<InputChannel> inbox_;
  std::shared_ptr<ReadBudget> budget_;
  std::shared_ptr<net::steady_timer> ticker_;
  std::shared_ptr<net::steady_timer> ringer_;
  ServeWhileWaiting serving_;
  std::shared_ptr<TickPlan> plan_;
  std::shared_ptr<bool> ready_seen_ = std::make_shared<bool>(false);
  std::shared_ptr<bool> expiry_due_ = std::make_shared<bool>(false);  // on the strand
  PromptExpiry::Watch expiry_watch_;
  std::optional<LocalTurn> turn_;
  remote_protocol::RemoteEventPayload staged_;
};

}  // namespace

awaitable<Status> run_local_session(std::shared_ptr<BridgeCore> core, const SessionInputs& in) {
  LocalSession session(std::move(core), in);
  co_return co_await session.run();
}

}  // namespace velmora::task_bridge::detail
