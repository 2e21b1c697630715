// The local agent server's inbox: the approvals, questions, directory
// requests and plans a desktop conversation files there, turned into Remote
// prompts, and the phone's answers turned back into resolution texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "velmora/common/json.hpp"
#include "velmora/common/result.hpp"
#include "velmora/remote_protocol/remote_event.hpp"
#include "velmora/task_bridge/task_bridge.hpp"

namespace velmora::remote {
struct LocalDeviceMetadata;
}

namespace velmora::task_bridge {

struct InboxPrompt {
  struct Approval {
    std::string id, tool_name, summary;
    bool operator==(const Approval&) const = default;
  };
  struct Directory {
    std::string id, reason, path;
    bool writable = false;
    bool operator==(const Directory&) const = default;
  };
  struct Question {
    std::string id, prompt_json;
    bool operator==(const Question&) const = default;
  };
  struct Plan {
    std::string id, plan;
    bool operator==(const Plan&) const = default;
  };
  std::variant<Approval, Directory, Question, Plan> value;
  bool operator==(const InboxPrompt&) const = default;

  const std::string& id() const;
  // "approval", "directory", "question" or "plan": the kind a task record keeps.
  std::string_view kind() const;
};

inline constexpr std::size_t INBOX_ITEMS_EXAMINED = 64;
inline constexpr std::size_t INBOX_RESOLUTION_MAX_BYTES = 24'576;
inline constexpr std::uint64_t INBOX_PROMPT_LIFETIME_MS = 600'000;

// The first usable pending item of `session_id` among the first 64 items of
// an inbox reply; nothing when none qualifies. Pure.
Result<std::optional<InboxPrompt>> inbox_prompt_from_reply(const json::Value& reply,
                                                           std::string_view session_id);

// The Remote prompt event of `prompt` for task `task_id`, due at `expires_at`.
relay::RemoteEventPayload remote_prompt_event(const InboxPrompt& prompt, const std::string& task_id,
                                              std::uint64_t expires_at);

// The resolution text of a phone's answer to the pending prompt, or "Remote
// approval is no longer pending" / "Remote interaction does not match the
// desktop prompt" when it answers something else. Interrupts are not answers.
Result<std::string> inbox_resolution(const std::optional<InboxPrompt>& pending, const TaskCommand& command);

// The resolution a prompt gets when its deadline passes unanswered (a
// question's is empty, which resolving refuses).
std::string expired_resolution(const InboxPrompt& prompt);

// GET /v1/inbox?session_id=…&state=pending; blocks.
Result<std::optional<InboxPrompt>> fetch_local_inbox(const remote::LocalDeviceMetadata& metadata,
                                                     const std::string& session_id);
// POST /v1/inbox/<id>/resolve with {"resolution": …}; blocks.
Status resolve_local_inbox_item(const remote::LocalDeviceMetadata& metadata, const std::string& item_id,
                                const std::string& resolution);

}  // namespace velmora::task_bridge
