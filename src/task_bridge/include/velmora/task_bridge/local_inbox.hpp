// The local agent server's inbox items turned into Remote prompts, and the
// phone's answers turned back into the server's answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "velmora/common/result.hpp"
#include "velmora/local_agent/answers.hpp"
#include "velmora/local_agent/inbox.hpp"
#include "velmora/remote_protocol/remote_event.hpp"
#include "velmora/task_bridge/task_bridge.hpp"

namespace velmora::task_bridge {

// The inbox items themselves and their calls are the local agent server's.
using local_agent::expired_resolution;
using local_agent::fetch_local_inbox;
using local_agent::INBOX_ITEMS_EXAMINED;
using local_agent::inbox_prompt_from_reply;
using local_agent::INBOX_PROMPT_LIFETIME_MS;
using local_agent::INBOX_RESOLUTION_MAX_BYTES;
using local_agent::InboxPrompt;
using local_agent::LocalAnswer;
using local_agent::resolve_local_inbox_item;

// The Remote prompt event of `prompt` for task `task_id`, due at `expires_at`.
remote_protocol::RemoteEventPayload remote_prompt_event(const InboxPrompt& prompt, const std::string& task_id,
                                                        std::uint64_t expires_at);

// The phone's answers as the local agent server takes them, for a task
// socket and an inbox alike; a granted directory gives back the prompt's
// `path` and its access.
LocalAnswer to_local_answer(const TaskCommand::Approval& approval);
LocalAnswer to_local_answer(const InteractionAnswer& answer, const std::string& path, bool writable);

// The resolution text of a phone's answer to the pending prompt, or "Remote
// approval is no longer pending" / "Remote interaction does not match the
// desktop prompt" when it answers something else. Interrupts are not answers.
Result<std::string> inbox_resolution(const std::optional<InboxPrompt>& pending, const TaskCommand& command);

}  // namespace velmora::task_bridge
