// Remote events: the 32 application message types exchanged with a paired
// phone inside sealed envelopes, their strict JSON reader and compact writer,
// and the value checks every event passes in both directions.
//
// Everything here is a pure function of its input: any thread may call it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "velmora/common/json.hpp"
#include "velmora/common/result.hpp"

namespace velmora::remote_protocol {

inline constexpr std::size_t MAX_REMOTE_EVENT_BYTES = 65'536;
// Largest integer an event or relay frame may carry (2^53 - 1).
inline constexpr std::uint64_t MAX_WIRE_INTEGER = 9'007'199'254'740'991ULL;
inline constexpr std::uint64_t PROMPT_LIFETIME_MS = 86'400'000;
inline constexpr std::uint64_t MAX_LOCAL_ARTIFACT_BYTES = 104'831'944;
// Production relay host; the relay endpoints and the artifact URL derive from it.
inline constexpr std::string_view DEFAULT_RELAY_HOST = "relay.velmora.app";
inline constexpr std::string_view ARTIFACT_UPLOAD_URL = "https://relay.velmora.app/v1/artifacts";

// Payload types, one per event type. Each lists its own members in wire order
// through `names` and `fields()`; the codec is generic over that list.
namespace event {

#define VELMORA_EVENT(Name, type_text, ...)             \
  static constexpr std::string_view type = type_text;   \
  auto fields() { return std::tie(__VA_ARGS__); }       \
  auto fields() const { return std::tie(__VA_ARGS__); } \
  bool operator==(const Name&) const = default

#define VELMORA_EMPTY_EVENT(Name, type_text)                \
  static constexpr std::string_view type = type_text;       \
  static constexpr std::array<std::string_view, 0> names{}; \
  std::tuple<> fields() const { return {}; }                \
  bool operator==(const Name&) const = default

struct TaskCreate {
  std::string task_id, content;
  static constexpr std::array<std::string_view, 2> names{"task_id", "content"};
  VELMORA_EVENT(TaskCreate, "task.create", task_id, content);
};
struct TaskCancel {
  std::string task_id;
  static constexpr std::array<std::string_view, 1> names{"task_id"};
  VELMORA_EVENT(TaskCancel, "task.cancel", task_id);
};
struct ConversationListRequest {
  std::string request_id, before_cursor;
  static constexpr std::array<std::string_view, 2> names{"request_id", "before_cursor"};
  VELMORA_EVENT(ConversationListRequest, "conversation.list.request", request_id, before_cursor);
};
struct ConversationListSnapshot {
  std::string request_id;
  std::uint64_t revision = 0;
  std::string conversations_json;
  bool has_more = false;
  std::string older_cursor, requested_cursor;
  static constexpr std::array<std::string_view, 6> names{"request_id", "revision",     "conversations_json",
                                                         "has_more",   "older_cursor", "requested_cursor"};
  VELMORA_EVENT(ConversationListSnapshot, "conversation.list.snapshot", request_id, revision,
                conversations_json, has_more, older_cursor, requested_cursor);
};
struct ConversationListFailed {
  std::string request_id, error_code;
  static constexpr std::array<std::string_view, 2> names{"request_id", "error_code"};
  VELMORA_EVENT(ConversationListFailed, "conversation.list.failed", request_id, error_code);
};
struct ConversationOpen {
  std::string request_id, conversation_id, before_cursor;
  static constexpr std::array<std::string_view, 3> names{"request_id", "conversation_id", "before_cursor"};
  VELMORA_EVENT(ConversationOpen, "conversation.open", request_id, conversation_id, before_cursor);
};
struct ConversationCreate {
  std::string request_id, task_id, content;
  static constexpr std::array<std::string_view, 3> names{"request_id", "task_id", "content"};
  VELMORA_EVENT(ConversationCreate, "conversation.create", request_id, task_id, content);
};
struct ConversationCreated {
  std::string request_id, task_id, conversation_id;
  static constexpr std::array<std::string_view, 3> names{"request_id", "task_id", "conversation_id"};
  VELMORA_EVENT(ConversationCreated, "conversation.created", request_id, task_id, conversation_id);
};
struct ConversationSnapshot {
  std::string request_id, conversation_id;
  std::uint64_t revision = 0;
  bool active = false;
  std::string messages_json;
  bool has_more = false;
  std::string older_cursor, requested_cursor;
  static constexpr std::array<std::string_view, 8> names{"request_id",   "conversation_id", "revision",
                                                         "active",       "messages_json",   "has_more",
                                                         "older_cursor", "requested_cursor"};
  VELMORA_EVENT(ConversationSnapshot, "conversation.snapshot", request_id, conversation_id, revision, active,
                messages_json, has_more, older_cursor, requested_cursor);
};
struct ConversationUnavailable {
  std::string request_id, conversation_id, error_code;
  bool tombstone = false;
  static constexpr std::array<std::string_view, 4> names{"request_id", "conversation_id", "error_code",
                                                         "tombstone"};
  VELMORA_EVENT(ConversationUnavailable, "conversation.unavailable", request_id, conversation_id, error_code,
                tombstone);
};
struct ConversationContinue {
  std::string conversation_id, task_id, content;
  static constexpr std::array<std::string_view, 3> names{"conversation_id", "task_id", "content"};
  VELMORA_EVENT(ConversationContinue, "conversation.continue", conversation_id, task_id, content);
};
struct MessageDelta {
  std::string task_id, stream_id, delta;
  static constexpr std::array<std::string_view, 3> names{"task_id", "stream_id", "delta"};
  VELMORA_EVENT(MessageDelta, "message.delta", task_id, stream_id, delta);
};
struct MessageCompleted {
  std::string task_id, stream_id, content;
  static constexpr std::array<std::string_view, 3> names{"task_id", "stream_id", "content"};
  VELMORA_EVENT(MessageCompleted, "message.completed", task_id, stream_id, content);
};
struct ToolStarted {
  std::string task_id, call_id, tool_name, input_json;
  static constexpr std::array<std::string_view, 4> names{"task_id", "call_id", "tool_name", "input_json"};
  VELMORA_EVENT(ToolStarted, "tool.started", task_id, call_id, tool_name, input_json);
};
struct ToolCompleted {
  std::string task_id, call_id;
  bool succeeded = false;
  std::string output_json;
  static constexpr std::array<std::string_view, 4> names{"task_id", "call_id", "succeeded", "output_json"};
  VELMORA_EVENT(ToolCompleted, "tool.completed", task_id, call_id, succeeded, output_json);
};
struct ApprovalRequired {
  std::string task_id, approval_id, tool_name, summary;
  std::uint64_t expires_at = 0;
  static constexpr std::array<std::string_view, 5> names{"task_id", "approval_id", "tool_name", "summary",
                                                         "expires_at"};
  VELMORA_EVENT(ApprovalRequired, "approval.required", task_id, approval_id, tool_name, summary, expires_at);
};
struct ApprovalApproved {
  std::string task_id, approval_id, scope;
  static constexpr std::array<std::string_view, 3> names{"task_id", "approval_id", "scope"};
  VELMORA_EVENT(ApprovalApproved, "approval.approved", task_id, approval_id, scope);
};
struct ApprovalRejected {
  std::string task_id, approval_id, scope;
  static constexpr std::array<std::string_view, 3> names{"task_id", "approval_id", "scope"};
  VELMORA_EVENT(ApprovalRejected, "approval.rejected", task_id, approval_id, scope);
};
struct DirectoryRequested {
  std::string task_id, request_id, reason, path;
  bool writable = false;
  std::uint64_t expires_at = 0;
  static constexpr std::array<std::string_view, 6> names{"task_id", "request_id", "reason",
                                                         "path",    "writable",   "expires_at"};
  VELMORA_EVENT(DirectoryRequested, "directory.requested", task_id, request_id, reason, path, writable,
                expires_at);
};
struct DirectoryResponded {
  std::string task_id, request_id;
  bool granted = false;
  static constexpr std::array<std::string_view, 3> names{"task_id", "request_id", "granted"};
  VELMORA_EVENT(DirectoryResponded, "directory.responded", task_id, request_id, granted);
};
struct QuestionRequested {
  std::string task_id, request_id, prompt_json;
  std::uint64_t expires_at = 0;
  static constexpr std::array<std::string_view, 4> names{"task_id", "request_id", "prompt_json",
                                                         "expires_at"};
  VELMORA_EVENT(QuestionRequested, "question.requested", task_id, request_id, prompt_json, expires_at);
};
struct QuestionResponded {
  std::string task_id, request_id, answer;
  static constexpr std::array<std::string_view, 3> names{"task_id", "request_id", "answer"};
  VELMORA_EVENT(QuestionResponded, "question.responded", task_id, request_id, answer);
};
struct PlanProposed {
  std::string task_id, request_id, plan;
  std::uint64_t expires_at = 0;
  static constexpr std::array<std::string_view, 4> names{"task_id", "request_id", "plan", "expires_at"};
  VELMORA_EVENT(PlanProposed, "plan.proposed", task_id, request_id, plan, expires_at);
};
struct PlanResponded {
  std::string task_id, request_id;
  bool approved = false;
  std::string feedback;
  static constexpr std::array<std::string_view, 4> names{"task_id", "request_id", "approved", "feedback"};
  VELMORA_EVENT(PlanResponded, "plan.responded", task_id, request_id, approved, feedback);
};
struct ArtifactCreated {
  std::string task_id, artifact_id, file_name, media_type;
  std::uint64_t size = 0;
  std::string sha256, download_url;
  std::uint64_t expires_at = 0;
  static constexpr std::array<std::string_view, 8> names{
      "task_id", "artifact_id", "file_name", "media_type", "size", "sha256", "download_url", "expires_at"};
  VELMORA_EVENT(ArtifactCreated, "artifact.created", task_id, artifact_id, file_name, media_type, size,
                sha256, download_url, expires_at);
};
struct TaskCompleted {
  std::string task_id;
  static constexpr std::array<std::string_view, 1> names{"task_id"};
  VELMORA_EVENT(TaskCompleted, "task.completed", task_id);
};
struct TaskFailed {
  std::string task_id, error_code, safe_message;
  static constexpr std::array<std::string_view, 3> names{"task_id", "error_code", "safe_message"};
  VELMORA_EVENT(TaskFailed, "task.failed", task_id, error_code, safe_message);
};
struct DeviceOnline {
  VELMORA_EMPTY_EVENT(DeviceOnline, "device.online");
};
struct DeviceOffline {
  VELMORA_EMPTY_EVENT(DeviceOffline, "device.offline");
};
struct DeviceBusy {
  VELMORA_EMPTY_EVENT(DeviceBusy, "device.busy");
};
struct DeviceMetadata {
  std::string device_name, platform, app_version;
  static constexpr std::array<std::string_view, 3> names{"device_name", "platform", "app_version"};
  VELMORA_EVENT(DeviceMetadata, "device.metadata", device_name, platform, app_version);
};
struct DeviceRevoked {
  std::string revoked_role, revoked_key_id;
  static constexpr std::array<std::string_view, 2> names{"revoked_role", "revoked_key_id"};
  VELMORA_EVENT(DeviceRevoked, "device.revoked", revoked_role, revoked_key_id);
};

#undef VELMORA_EVENT
#undef VELMORA_EMPTY_EVENT

}  // namespace event

// Variant index = the type's fixed number (0..31); it also indexes the role masks.
using RemoteEventPayload =
    std::variant<event::TaskCreate, event::TaskCancel, event::ConversationListRequest,
                 event::ConversationListSnapshot, event::ConversationListFailed, event::ConversationOpen,
                 event::ConversationCreate, event::ConversationCreated, event::ConversationSnapshot,
                 event::ConversationUnavailable, event::ConversationContinue, event::MessageDelta,
                 event::MessageCompleted, event::ToolStarted, event::ToolCompleted, event::ApprovalRequired,
                 event::ApprovalApproved, event::ApprovalRejected, event::DirectoryRequested,
                 event::DirectoryResponded, event::QuestionRequested, event::QuestionResponded,
                 event::PlanProposed, event::PlanResponded, event::ArtifactCreated, event::TaskCompleted,
                 event::TaskFailed, event::DeviceOnline, event::DeviceOffline, event::DeviceBusy,
                 event::DeviceMetadata, event::DeviceRevoked>;

inline constexpr std::size_t REMOTE_EVENT_TYPE_COUNT = std::variant_size_v<RemoteEventPayload>;
static_assert(REMOTE_EVENT_TYPE_COUNT == 32);

// A plain value, moved along the sending path; owned by its holder.
struct RemoteEvent {
  std::string event_id;
  std::string device_id;
  std::string session_id;
  std::uint64_t created_at = 0;
  RemoteEventPayload payload;

  bool operator==(const RemoteEvent&) const = default;
};

// Role masks over the variant index: which side may send each type. Sealing on
// the desktop accepts only DESKTOP_SENT_TYPES; opening only PHONE_SENT_TYPES.
inline constexpr std::uint32_t PHONE_SENT_TYPES = 0xF8000000u | (1u << 0) | (1u << 1) | (1u << 2) |
                                                  (1u << 5) | (1u << 6) | (1u << 10) | (1u << 16) |
                                                  (1u << 17) | (1u << 19) | (1u << 21) | (1u << 23);
inline constexpr std::uint32_t DESKTOP_SENT_TYPES =
    0xFF000000u | (1u << 3) | (1u << 4) | (1u << 7) | (1u << 8) | (1u << 9) | (1u << 11) | (1u << 12) |
    (1u << 13) | (1u << 14) | (1u << 15) | (1u << 18) | (1u << 20) | (1u << 22);
inline constexpr bool phone_may_send(std::size_t index) {
  return index < 32 && (PHONE_SENT_TYPES >> index) & 1u;
}
inline constexpr bool desktop_may_send(std::size_t index) {
  return index < 32 && (DESKTOP_SENT_TYPES >> index) & 1u;
}

// The "type" text of a variant index; empty for an index outside 0..31.
std::string_view remote_event_type_name(std::size_t index);
// The variant index of a "type" text, or "unsupported Remote event type".
Result<std::size_t> remote_event_type_index(std::string_view type);
// All members of a type in wire order, the six common ones first, or
// "unsupported Remote event type".
Result<std::vector<std::string_view>> remote_event_field_set(std::string_view type);

// Reads one event from envelope plaintext and validates it.
Result<RemoteEvent> decode_remote_event(std::string_view text);
// Writes one event compactly in wire order. Callers validate first.
Result<std::string> encode_remote_event(const RemoteEvent& event);
// The same text appended to `out`, so a caller can build a larger message in
// one buffer; on failure `out` is left as it was.
Status append_remote_event(std::string& out, const RemoteEvent& event);
// The room the text of `event` takes when few of its characters need escaping.
std::size_t encoded_remote_event_size_hint(const RemoteEvent& event);
// The value checks; the first failing check's text.
Status validate_remote_event(const RemoteEvent& event);

// JSON member readers: "invalid <name>" when the member is missing or of the
// wrong kind. Integers must be non-negative JSON integers <= 2^53 - 1.
Result<std::string> json_string_field(const json::Value& object, std::string_view name);
Result<std::uint64_t> json_u64_field(const json::Value& object, std::string_view name);
Result<bool> json_bool_field(const json::Value& object, std::string_view name);

}  // namespace velmora::remote_protocol
