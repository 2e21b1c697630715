// One Remote task against the local agent server's WebSocket: connect, wait
// for "ready", send the task text, then turn the server's events into Remote
// events until "turn_done", while serving the phone's commands and the
// prompt deadlines. Everything runs on the runner's strand.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <optional>
#include <variant>

#include "bridge_core.hpp"
#include "velmora/common/json.hpp"
#include "velmora/local_agent/bounds.hpp"
#include "velmora/local_agent/local_event.hpp"
#include "velmora/local_agent/task_socket.hpp"
#include "velmora/remote_state/remote_service.hpp"
#include "velmora/remote_state/tasks.hpp"
#include "velmora/task_bridge/derived_ids.hpp"

namespace velmora::task_bridge::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ev = relay::event;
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

constexpr std::size_t kFlushAtBytes = 8'192;
constexpr std::size_t kTimedFlushBytes = 512;
constexpr std::uint64_t kPromptLifetimeMs = 600'000;

using Ws = TaskSocket;

struct Inbound {
  enum class Kind { text, other, closed, ended, error } kind = Kind::ended;
  std::string data;
};
struct Tick {};
// Commands arrived (or their channel closed); the session takes them itself.
struct CommandsReady {};
// What the session loop waits for: the server, the phone's commands or a
// timer tick.
using Input = std::variant<Inbound, CommandsReady, Tick>;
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
    auto buffer = net::dynamic_buffer(in.data);
    auto [ec, n] = co_await ws->async_read(buffer, net::as_tuple(use_awaitable));
    if (ec || !ws->got_text()) in.data = std::string();
    if (ec == websocket::error::closed) {
      in.kind = Inbound::Kind::closed;
    } else if (ec == net::error::eof) {
      in.kind = Inbound::Kind::ended;
    } else if (ec) {
      in.kind = Inbound::Kind::error;
    } else if (ws->got_text()) {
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

// The timers' shared view: when the loop next wants a tick.
struct TickPlan {
  Clock::time_point next_expiry;
  Clock::time_point next_flush;
  bool flush_enabled = false;
  bool tick_queued = false;
  bool done = false;
  Clock::time_point due() const { return flush_enabled ? std::min(next_expiry, next_flush) : next_expiry; }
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

struct ProposedTool {
  std::string call_id, name, arguments;
};
struct ActiveTool {
  std::string call_id, name;
};
struct Outcome {
  std::string code, message;
};
struct PendingInteraction {
  enum class Kind { question, directory, plan } kind;
  std::string id;
  std::string path;
  bool writable = false;
};

std::string string_member(const json::Value* data, std::string_view name) {
  if (!data) return {};
  const json::Value* v = data->find(name);
  return v && v->is_string() ? v->as_string() : std::string();
}

// Messages to the local agent server (built outside the coroutines: GCC 12
// cannot hold braced member lists with string literals in a coroutine frame).
std::string user_message(const std::string& text) {
  return json::write_sorted(json::Value::object({{"text", text}, {"type", "user_message"}}));
}
std::string approval_message(const std::string& decision) {
  return json::write_sorted(
      json::Value::object({{"decision", decision == "once" ? "once" : "deny"}, {"type", "approval"}}));
}
std::string question_message(const std::string& answer) {
  return json::write_sorted(json::Value::object({{"answer", answer}, {"type", "question_response"}}));
}
std::string directory_message(bool granted, const std::string& path, bool writable) {
  return json::write_sorted(json::Value::object(
      {{"granted", granted}, {"path", path}, {"type", "directory_response"}, {"writable", writable}}));
}
std::string plan_message(bool approved, const std::string& feedback) {
  return json::write_sorted(json::Value::object(
      {{"approved", approved}, {"feedback", feedback}, {"mode", "interactive"}, {"type", "plan_response"}}));
}

template <class T>
void push_bounded(std::deque<T>& queue, T item) {
  if (queue.size() >= MAX_OPEN_TOOL_CALLS) queue.pop_front();
  queue.push_back(std::move(item));
}

class LocalSession {
 public:
  LocalSession(std::shared_ptr<BridgeCore> core, const SessionInputs& in) : core_(std::move(core)), in_(in) {}

  awaitable<Status> run() {
    auto result = co_await run_connected();
    // Release everything; the helpers end on the closed channels.
    if (plan_) plan_->done = true;
    if (ticker_) ticker_->cancel();
    if (budget_) {
      budget_->closed = true;
      budget_->room.cancel();
    }
    if (inbox_) inbox_->close();
    if (ringer_) ringer_->cancel();
    if (ws_) {
      error_code ignored;
      beast::get_lowest_layer(*ws_).socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(*ws_).close();
    }
    co_return result;
  }

 private:
  awaitable<Status> run_connected() {
    VELMORA_CO_TRY(co_await connect());
    VELMORA_CO_TRY(co_await wait_ready());
    const std::string first = user_message(in_.content);
    if (!co_await write_text(first)) co_return fail("local sidecar send failed");
    stream_id_ = derive_stream_id(in_.task_id);
    auto ex = co_await net::this_coro::executor;
    const auto now = Clock::now();
    plan_ = std::make_shared<TickPlan>();
    plan_->next_expiry = now;                              // the expiry timer's first tick is due at once
    plan_->next_flush = now + core_->timing.flush_period;  // the flush timer's is taken
    ticker_ = std::make_shared<net::steady_timer>(ex);
    ringer_ = std::make_shared<net::steady_timer>(ex);
    serving_ = ServeWhileWaiting{in_.commands, [this] { return serve_commands(); }};
    net::co_spawn(ex, ring_on_commands(in_.commands, inbox_, ringer_), net::detached);
    net::co_spawn(ex, run_ticks(ticker_, plan_, inbox_, core_->timing.expiry_period), net::detached);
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
    // Beast answers pings itself; before "ready" one still counts as a first
    // message that is not the ready event.
    ws_->control_callback(
        [inbox = inbox_, ready = ready_seen_](websocket::frame_type kind, beast::string_view) {
          if (!*ready && kind != websocket::frame_type::close)
            inbox->try_send(error_code{}, Input{Inbound{Inbound::Kind::other, {}}});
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
    auto event = json::parse(in->data);
    if (!event) co_return fail("invalid local sidecar ready event");
    const json::Value* type = event->find("type");
    if (!type || !type->is_string() || type->as_string() != "ready")
      co_return fail("local sidecar did not become ready");
    co_return success();
  }

  awaitable<Status> loop() {
    for (;;) {
      auto [ec, input] = co_await inbox_->async_receive(net::as_tuple(use_awaitable));
      if (ec) co_return fail("local sidecar closed");
      if (std::holds_alternative<Tick>(input)) {
        plan_->tick_queued = false;
      } else if (std::holds_alternative<CommandsReady>(input)) {
        VELMORA_CO_TRY(co_await serve_commands());
      } else {
        auto& in = std::get<Inbound>(input);
        const std::size_t bytes = in.data.size();
        bool finished = false;
        auto handled = co_await on_inbound(in, finished);
        budget_->release(bytes);
        VELMORA_CO_TRY(std::move(handled));
        if (finished) co_return success();
      }
      const auto now = Clock::now();
      if (now >= plan_->next_expiry) {
        plan_->next_expiry = now + core_->timing.expiry_period;
        VELMORA_CO_TRY(co_await check_expiry());
      }
      if (buffer_.size() >= kTimedFlushBytes && Clock::now() >= plan_->next_flush) {
        plan_->next_flush = Clock::now() + core_->timing.flush_period;
        VELMORA_CO_TRY(co_await flush());
      }
      const bool enable = buffer_.size() >= kTimedFlushBytes;
      if (enable != plan_->flush_enabled) {
        plan_->flush_enabled = enable;
        ticker_->cancel();  // re-plan the next tick
      }
    }
  }

  // Sends the staged payload. Payloads are staged in a member, never passed
  // as temporaries into a co_await: GCC 12 destroys those twice. While it
  // waits for the route, the phone's commands are still taken.
  awaitable<Status> send_staged() {
    relay::RemoteEventPayload payload = std::move(staged_);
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

  awaitable<bool> write_text(const std::string& text) {
    ws_->text(true);
    auto [ec, n] = co_await ws_->async_write(net::buffer(text), net::as_tuple(use_awaitable));
    co_return !ec;
  }

  // Text beyond one delta's bounds goes out in the following deltas: the
  // phone appends them, so none of the assistant's text is lost.
  awaitable<Status> flush() {
    std::string text = std::move(buffer_);
    buffer_.clear();
    std::string_view rest = text;
    while (!rest.empty()) {
      auto part = clamp_json_prefix(rest, DELTA_MAX_CHARS, EVENT_TEXT_MAX_BYTES);
      rest.remove_prefix(part.consumed == 0 ? rest.size() : part.consumed);
      {
        staged_ = ev::MessageDelta{in_.task_id, stream_id_, std::move(part.text)};
        VELMORA_CO_TRY(co_await send_staged());
      }
    }
    co_return success();
  }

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
    auto event = read_local_event(in.data);
    in.data = std::string();  // the parsed event holds what counts now
    if (!event) co_return std::move(event).take_error();
    const std::string& type = event->type;
    const json::Value* data = event->data ? &*event->data : nullptr;
    if (type == "assistant_delta") {
      const std::string text = string_member(data, "text");
      if (!text.empty()) {
        buffer_ += text;
        if (buffer_.size() >= kFlushAtBytes) VELMORA_CO_TRY(co_await flush());
      }
      co_return success();
    }
    if (!buffer_.empty()) VELMORA_CO_TRY(co_await flush());
    if (type == "assistant_message") {
      const std::string text = string_member(data, "text");
      if (text.empty()) co_return success();
      staged_ = ev::MessageCompleted{in_.task_id, stream_id_,
                                     clamp_json_text(text, COMPLETED_MAX_CHARS, EVENT_TEXT_MAX_BYTES)};
      co_return co_await send_staged();
    }
    if (type == "tool_proposed") {
      const json::Value* args = data ? data->find("arguments") : nullptr;
      // Stored as the event will carry it: the whole text of large arguments
      // would be held for nothing.
      push_bounded(proposed_, ProposedTool{next_call_id(), tool_name(data),
                                           bounded_tool_json(args ? json::write_sorted(*args) : "null")});
      note_proposed();
      co_return success();
    }
    if (type == "tool_started") co_return co_await on_tool_started(data);
    if (type == "tool_finished") co_return co_await on_tool_finished(data);
    if (type == "permission_required") co_return co_await on_permission(data, finished);
    if (type == "question_requested") co_return co_await on_question(data, finished);
    if (type == "directory_requested") co_return co_await on_directory(data, finished);
    if (type == "plan_proposed") co_return co_await on_plan(data, finished);
    if (type == "interrupted") {
      if (!outcome_) outcome_ = Outcome{"task_cancelled", "The task was cancelled."};
      co_return success();
    }
    if (type == "error" || type == "input_rejected") {
      if (!outcome_) outcome_ = Outcome{"local_runtime_failed", "The desktop task failed."};
      co_return success();
    }
    if (type == "turn_done") {
      finished = true;
      co_return co_await finish();
    }
    co_return success();
  }

  std::string next_call_id() { return "call_" + std::to_string(++tool_calls_); }
  void note_proposed() {
    std::size_t bytes = 0;
    for (const auto& p : proposed_) bytes += p.arguments.size();
    budget_->proposed = bytes;
    budget_->report();
  }
  static std::string tool_name(const json::Value* data) {
    return sanitize_tool_name(string_member(data, "name"));
  }

  awaitable<Status> on_tool_started(const json::Value* data) {
    const std::string name = tool_name(data);
    std::string call_id, arguments = "{}";
    auto it = std::find_if(proposed_.begin(), proposed_.end(),
                           [&](const ProposedTool& p) { return p.name == name; });
    if (it != proposed_.end()) {
      call_id = it->call_id;
      arguments = std::move(it->arguments);
      proposed_.erase(it);
    } else {
      call_id = next_call_id();
    }
    push_bounded(active_, ActiveTool{call_id, name});
    staged_ = ev::ToolStarted{in_.task_id, call_id, name, bounded_tool_json(std::move(arguments))};
    co_return co_await send_staged();
  }

  awaitable<Status> on_tool_finished(const json::Value* data) {
    const std::string name = tool_name(data);
    const json::Value* status = data ? data->find("status") : nullptr;
    const bool ok = status && status->is_string() && status->as_string() == "ok";
    std::string output = bounded_tool_json(data ? json::write_sorted(*data) : "null");
    std::string call_id;
    if (auto it =
            std::find_if(active_.begin(), active_.end(), [&](const ActiveTool& a) { return a.name == name; });
        it != active_.end()) {
      call_id = it->call_id;
      active_.erase(it);
    } else if (auto p = std::find_if(proposed_.begin(), proposed_.end(),
                                     [&](const ProposedTool& t) { return t.name == name; });
               p != proposed_.end()) {
      call_id = p->call_id;
      proposed_.erase(p);
    } else {
      co_return success();
    }
    staged_ = ev::ToolCompleted{in_.task_id, call_id, ok, std::move(output)};
    co_return co_await send_staged();
  }

  // A record completed while this runner lived (a restart report, a retired
  // prompt) takes no prompt: the phone has heard of the task's end, so the
  // runner ends without another event.
  static Status unrecorded(Status stored, bool& finished) {
    if (stored.error_kind() != ErrorKind::completed) return stored;
    finished = true;
    return success();
  }

  awaitable<Status> on_permission(const json::Value* data, bool& finished) {
    const std::string name = tool_name(data);
    std::string call_id;
    auto it = std::find_if(proposed_.rbegin(), proposed_.rend(),
                           [&](const ProposedTool& p) { return p.name == name; });
    call_id = it != proposed_.rend() ? it->call_id : next_call_id();
    const std::string approval_id =
        derive_prompt_id("approval", in_.remote_session_id, in_.task_id, tool_calls_, call_id);
    const std::uint64_t expires = core_->inner->now_ms() + kPromptLifetimeMs;
    auto stored = remote::set_task_pending_approval(*core_->inner, in_.sink.route_id, in_.remote_session_id,
                                                    in_.task_id, approval_id, expires);
    if (!stored) co_return unrecorded(std::move(stored), finished);
    std::string summary =
        clamp_json_text(data ? json::write_sorted(*data) : "null", SUMMARY_MAX_CHARS, SUMMARY_MAX_BYTES);
    staged_ = ev::ApprovalRequired{in_.task_id, approval_id, name, std::move(summary), expires};
    co_return co_await send_staged();
  }

  std::pair<std::string, std::uint64_t> record_interaction(std::string_view kind) {
    const std::string id = derive_prompt_id(kind, in_.remote_session_id, in_.task_id, ++prompts_, "");
    const std::uint64_t expires = core_->inner->now_ms() + kPromptLifetimeMs;
    return std::make_pair(id, expires);
  }

  Status store_interaction(const std::string& id, std::string_view kind, std::uint64_t expires) {
    return remote::set_task_pending_interaction(*core_->inner, in_.sink.route_id, in_.remote_session_id,
                                                in_.task_id, id, std::string(kind), expires);
  }

  awaitable<Status> on_question(const json::Value* data, bool& finished) {
    auto [id, expires] = record_interaction("question");
    std::string prompt = data ? json::write_sorted(*data) : "{}";
    if (auto stored = store_interaction(id, "question", expires); !stored)
      co_return unrecorded(std::move(stored), finished);
    pending_ = PendingInteraction{PendingInteraction::Kind::question, id, {}, false};
    staged_ = ev::QuestionRequested{in_.task_id, id, std::move(prompt), expires};
    co_return co_await send_staged();
  }

  awaitable<Status> on_directory(const json::Value* data, bool& finished) {
    auto [id, expires] = record_interaction("directory");
    auto reason = check_local_text(string_member(data, "reason"), PROMPT_TEXT_MAX_CHARS, "directory reason");
    if (!reason) co_return std::move(reason).take_error();
    auto path = check_local_text(string_member(data, "path"), PROMPT_TEXT_MAX_CHARS, "directory path");
    if (!path) co_return std::move(path).take_error();
    const json::Value* w = data ? data->find("writable") : nullptr;
    const bool writable = w && w->is_bool() && w->as_bool();
    if (auto stored = store_interaction(id, "directory", expires); !stored)
      co_return unrecorded(std::move(stored), finished);
    pending_ = PendingInteraction{PendingInteraction::Kind::directory, id, *path, writable};
    staged_ =
        ev::DirectoryRequested{in_.task_id, id, std::move(*reason), std::move(*path), writable, expires};
    co_return co_await send_staged();
  }

  awaitable<Status> on_plan(const json::Value* data, bool& finished) {
    auto [id, expires] = record_interaction("plan");
    auto plan = check_local_text(string_member(data, "plan"), PROMPT_TEXT_MAX_CHARS, "plan");
    if (!plan) co_return std::move(plan).take_error();
    if (plan->empty()) co_return fail("local sidecar proposed an empty plan");
    if (auto stored = store_interaction(id, "plan", expires); !stored)
      co_return unrecorded(std::move(stored), finished);
    pending_ = PendingInteraction{PendingInteraction::Kind::plan, id, {}, false};
    staged_ = ev::PlanProposed{in_.task_id, id, std::move(*plan), expires};
    co_return co_await send_staged();
  }

  static void answer(TaskCommand& command, Status status) {
    try {
      command.reply.set_value(std::move(status));
    } catch (const std::future_error&) {
    }
  }

  awaitable<Status> on_command(TaskCommand& command) {
    if (std::holds_alternative<TaskCommand::Interrupt>(command.kind)) {
      const std::string interrupt = R"({"type":"interrupt"})";
      if (!co_await write_text(interrupt)) {
        answer(command, fail("local interrupt failed"));
        co_return fail("local interrupt failed");
      }
      answer(command, success());
      co_return success();
    }
    if (auto* approval = std::get_if<TaskCommand::Approval>(&command.kind)) {
      const std::string message = approval_message(approval->decision);
      const bool sent = co_await write_text(message);
      answer(command, sent ? success() : Status(fail("local approval failed")));
      co_return success();
    }
    auto& interaction = std::get<TaskCommand::Interaction>(command.kind);
    const auto& value = interaction.answer.value;
    const bool matches = pending_ && pending_->id == interaction.request_id &&
                         ((pending_->kind == PendingInteraction::Kind::question &&
                           std::holds_alternative<InteractionAnswer::Question>(value)) ||
                          (pending_->kind == PendingInteraction::Kind::directory &&
                           std::holds_alternative<InteractionAnswer::Directory>(value)) ||
                          (pending_->kind == PendingInteraction::Kind::plan &&
                           std::holds_alternative<InteractionAnswer::Plan>(value)));
    if (!matches) {
      answer(command, fail("Remote interaction does not match the local prompt"));
      co_return success();
    }
    std::string message;
    if (auto* q = std::get_if<InteractionAnswer::Question>(&value)) {
      message = question_message(q->answer);
    } else if (auto* d = std::get_if<InteractionAnswer::Directory>(&value)) {
      message = directory_message(d->granted, d->granted ? pending_->path : std::string(),
                                  d->granted && pending_->writable);
    } else {
      const auto& p = std::get<InteractionAnswer::Plan>(value);
      message = plan_message(p.approved, p.feedback);
    }
    if (!co_await write_text(message)) {
      answer(command, fail("local interaction response failed"));
      co_return success();
    }
    pending_.reset();
    answer(command, success());
    co_return success();
  }

  Result<std::optional<remote::PromptKind>> take_expired_prompt(std::uint64_t now) {
    auto due = core_->inner->with_state([&](remote::RemoteState& state) -> Result<bool> {
      for (const auto& t : state.persisted.tasks) {
        if (t.route_id != in_.sink.route_id || t.remote_session_id != in_.remote_session_id ||
            t.task_id != in_.task_id)
          continue;
        if (t.pending_approval_id && t.pending_approval_expires_at_ms &&
            *t.pending_approval_expires_at_ms <= now)
          return true;
        return t.pending_interaction_id && t.pending_interaction_expires_at_ms &&
               *t.pending_interaction_expires_at_ms <= now;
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
    std::string reply;
    switch (**expired) {
      case remote::PromptKind::approval:
        reply = R"({"decision":"deny","type":"approval"})";
        break;
      case remote::PromptKind::directory:
        reply = R"({"granted":false,"path":"","type":"directory_response","writable":false})";
        break;
      case remote::PromptKind::question:
        reply = R"({"answer":"","type":"question_response"})";
        break;
      case remote::PromptKind::plan:
        reply =
            R"({"approved":false,"feedback":"The response expired.","mode":"interactive","type":"plan_response"})";
        break;
    }
    auto ex = co_await net::this_coro::executor;
    auto limit = [&]() -> awaitable<void> {
      net::steady_timer t(ex, core_->timing.expired_reply_timeout);
      co_await t.async_wait(net::as_tuple(use_awaitable));
    };
    auto outcome = co_await (write_text(reply) || limit());
    if (outcome.index() == 1) co_return fail("local expired-input response timed out");
    if (!std::get<0>(outcome)) co_return fail("local expired-input response failed");
    pending_.reset();
    co_return success();
  }

  awaitable<Status> finish() {
    if (outcome_) {
      staged_ = ev::TaskFailed{in_.task_id, outcome_->code, outcome_->message};
      co_return co_await send_staged();
    }
    std::vector<ev::ArtifactCreated> artifacts;
    if (core_->artifacts) {
      const ArtifactRequest request{in_.sink.route_id, in_.local_session_id, in_.remote_session_id,
                                    in_.task_id, in_.created_at_ms};
      artifacts = co_await publish_artifacts(core_, request);
    }
    for (auto& artifact : artifacts) {
      staged_ = std::move(artifact);
      VELMORA_CO_TRY(co_await send_staged());
    }
    staged_ = ev::TaskCompleted{in_.task_id};
    co_return co_await send_staged();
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
  std::string stream_id_;
  std::string buffer_;
  std::deque<ProposedTool> proposed_;
  std::deque<ActiveTool> active_;
  std::uint64_t tool_calls_ = 0;
  std::uint64_t prompts_ = 0;
  std::optional<Outcome> outcome_;
  std::optional<PendingInteraction> pending_;
  relay::RemoteEventPayload staged_;
};

}  // namespace

awaitable<Status> run_local_session(std::shared_ptr<BridgeCore> core, const SessionInputs& in) {
  LocalSession session(std::move(core), in);
  co_return co_await session.run();
}

}  // namespace velmora::task_bridge::detail
