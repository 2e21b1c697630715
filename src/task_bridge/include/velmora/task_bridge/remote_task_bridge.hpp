// The desktop's TaskBridge: a paired phone's events become tasks run against
// the local agent server, answers to its prompts and presence updates; what
// the tasks produce goes back as Remote events through the route's window.
//
// Dispatch runs on the calling thread (the worker calls it on the blocking
// pool) and may block for the bounded answer and interrupt waits. Each
// admitted task runs as a coroutine on the runtime's io_context, on a strand
// of its own: its local WebSocket, timers and command channel are served by
// one select, never by a thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "velmora/common/result.hpp"
#include "velmora/outbox/ack_window.hpp"
#include "velmora/remote_protocol/remote_event.hpp"
#include "velmora/task_bridge/conversations.hpp"
#include "velmora/task_bridge/task_bridge.hpp"

namespace velmora {
class AppHandle;
class Runtime;
}  // namespace velmora

namespace velmora::remote {
class RemoteInner;
}

namespace velmora::task_bridge {

// The local agent server's conversations as the phone sees them. May block
// (HTTP); any thread. The default asks the local agent server.
class LocalConversations {
 public:
  virtual ~LocalConversations() = default;
  virtual Result<ConversationPage> list(const std::string& before_cursor) = 0;
  virtual Result<ConversationView> load(const std::string& conversation_id,
                                        const std::string& before_cursor) = 0;
  // Delivers a phone message into a conversation that runs on the desktop.
  virtual Status deliver(const std::string& conversation_id, const std::string& content,
                         const std::string& delivery_id) = 0;
};

struct TaskBridgeTiming {
  std::chrono::milliseconds online_poll{1'000};
  std::chrono::milliseconds flush_period{750};
  std::chrono::milliseconds expiry_period{250};
  std::chrono::milliseconds ready_timeout{20'000};
  // TCP connect and WebSocket upgrade of the local agent server together.
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds answer_timeout{10'000};
  std::chrono::milliseconds expired_reply_timeout{10'000};
  // Conversation followers and desktop responders poll once per
  // `conversation_poll`; list watchers once per `list_watch_period`.
  std::chrono::milliseconds conversation_poll{1'000};
  std::chrono::milliseconds list_watch_period{2'000};
  // Online polls a follower makes before it gives up on a conversation that
  // keeps working.
  std::uint32_t follow_cycle_limit = 3'600;
  // List watchers and desktop responders per route: a phone that opens more
  // sessions stops its oldest ones, so its polling of the local agent server
  // stays bounded.
  std::size_t max_watchers_per_route = 8;
  std::size_t max_responders_per_route = 8;
  // Replies to conversation requests admitted and not yet sent, per route:
  // each holds its finished reply (up to 64 KiB) until the ones asked before
  // it are out, and a phone that keeps asking without acknowledging would
  // grow them without end. 16 is a request for each of the route's watchers
  // and responders at once, and holds at most 1 MiB of replies per phone;
  // a request beyond it gets the busy answer.
  std::size_t max_waiting_replies_per_route = 16;
  // Publications that download, encrypt and upload at once for one route;
  // the others wait without holding a thread. Per route, so one phone's slow
  // downloads never delay another phone's task end.
  std::size_t max_publications_per_route = 2;
};

// What one local task session holds of the local agent server's events: the
// texts read and not yet handled, and the stored text of its tool proposals.
struct LocalSessionLoad {
  std::size_t queued_bytes = 0;
  std::size_t proposed_bytes = 0;
  bool reader_waiting = false;  // the next text waits for the queue to drain
};
// Told on the session's strand each time that changes; tests watch the bounds
// through it.
using LocalSessionProbe = std::function<void(const LocalSessionLoad&)>;

struct TaskBridgeParts {
  std::shared_ptr<LocalConversations> conversations;  // null: the local agent server
  std::shared_ptr<ArtifactPublisher> artifacts;       // null: none
  outbox::EnvelopeSealer seal;                        // null: the Remote envelope with the desktop keys
  TaskBridgeTiming timing;
  LocalSessionProbe probe;  // null: none
};

// The production bridge. `app` and `runtime` outlive every route worker.
std::shared_ptr<TaskBridge> make_remote_task_bridge(std::shared_ptr<remote::RemoteInner> inner,
                                                    AppHandle& app, Runtime& runtime,
                                                    TaskBridgeParts parts = {});

// Bounds of the local task session's tool bookkeeping: a local server that
// announces tools without end keeps at most this many of each queue, the
// oldest dropped first.
inline constexpr std::size_t MAX_OPEN_TOOL_CALLS = 256;

}  // namespace velmora::task_bridge
