// The local agent server's inbox: the approvals, questions, directory
// requests and plans a desktop conversation files there, read into prompts
// whose texts are bounded, and their resolution.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "velmora/common/json.hpp"
#include "velmora/common/result.hpp"
#include "velmora/local_agent/answers.hpp"
#include "velmora/local_agent/local_sidecar.hpp"

namespace velmora::local_agent {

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
  // The kind of answer it takes.
  LocalAnswer::Kind answer_kind() const;
};

inline constexpr std::size_t INBOX_ITEMS_EXAMINED = 64;
inline constexpr std::size_t INBOX_RESOLUTION_MAX_BYTES = 24'576;
inline constexpr std::uint64_t INBOX_PROMPT_LIFETIME_MS = 600'000;

// The first usable pending item of `session_id` among the first 64 items of
// an inbox reply; nothing when none qualifies. Pure.
Result<std::optional<InboxPrompt>> inbox_prompt_from_reply(const json::Value& reply,
                                                           std::string_view session_id);

// The resolution a prompt gets when its deadline passes unanswered (a
// question's is empty, which resolving refuses).
std::string expired_resolution(const InboxPrompt& prompt);

// GET /v1/inbox?session_id=…&state=pending; blocks.
Result<std::optional<InboxPrompt>> fetch_local_inbox(const Endpoint& endpoint, const std::string& session_id);
// POST /v1/inbox/<id>/resolve with {"resolution": …}; blocks.
Status resolve_local_inbox_item(const Endpoint& endpoint, const std::string& item_id,
                                const std::string& resolution);

}  // namespace velmora::local_agent
