// Value checks of Remote events. Pure: no clock, no state, no settings.
#include <string>

#include "velmora/common/utf8.hpp"
#include "velmora/remote_protocol/relay_frame.hpp"
#include "velmora/remote_protocol/remote_event.hpp"
#include "wire_text.hpp"

namespace velmora::remote_protocol {

namespace {

using namespace std::string_literals;

// Every message built here starts with "invalid Remote " followed by the label, so the label names
// the offending member.
Status invalid_remote(std::string_view what) {
  return fail("invalid Remote " + std::string(what), ErrorKind::invalid);
}

Status remote_id(const std::string& value, std::string_view member) {
  return wire::is_valid_identifier(value) ? success() : invalid_remote(member);
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Lengths count code points, not bytes: "é" is two bytes but counts as one toward max_chars. Empty
// text and any NUL byte are refused.
Status required_text(const std::string& value, std::size_t max_chars, std::string_view label) {
  const std::size_t n = utf8::count(value);
  if (n == 0 || n > max_chars || has_nul(value)) return invalid_remote(label);
  return success();
}

// Unlike required_text, an empty value passes; only the 16,384 code point cap and NUL are
// enforced.
Status free_text(const std::string& value, std::string_view label) {
  if (utf8::count(value) > 16'384 || has_nul(value)) return invalid_remote(label);
  return success();
}

// Nested JSON inside an event is read by the same strict reader as everything
// else; a repeated name is valid JSON there (the later value counts).
Result<json::Value> json_text(const std::string& value, std::string_view label) {
  // The text must be 1 through 49,152 code points without NUL before parsing is tried. The parsed
  // tree is returned so a caller can check its shape, as the question prompt check does; the other
  // callers only need success.
  const std::size_t n = utf8::count(value);
  if (n == 0 || n > 49'152 || has_nul(value)) return invalid_remote(label).take_error();
  json::ParseOptions options;
  options.later_key_wins = true;
  auto parsed = json::parse(value, options);
  if (!parsed) return invalid_remote(label).take_error();
  return parsed;
}

// Accepts expires_at only after created_at and no more than PROMPT_LIFETIME_MS later: with
// created_at 1000, an expires_at of 1000 fails, 1001 passes, and 1000 + PROMPT_LIFETIME_MS is the
// last value allowed.
Status expiry(std::uint64_t created_at, std::uint64_t expires_at, std::string_view label) {
  // created_at <= 2^53-1 was checked first, so the sum cannot overflow.
  if (!(created_at < expires_at) || expires_at > created_at + PROMPT_LIFETIME_MS ||
      expires_at > MAX_WIRE_INTEGER)
    return invalid_remote(label);
  return success();
}

// An empty cursor passes because the loop finds nothing to refuse; otherwise the cursor is up to
// 20 ASCII digits, the length of the largest 64-bit unsigned decimal.
Status cursor(const std::string& value) {
  if (value.size() > 20) return fail("invalid conversation cursor", ErrorKind::invalid);
  for (char c : value)
    if (c < '0' || c > '9') return fail("invalid conversation cursor", ErrorKind::invalid);
  return success();
}

// Any value up to MAX_WIRE_INTEGER is accepted, 0 included.
Status revision(std::uint64_t value) {
  return value <= MAX_WIRE_INTEGER ? success() : fail("invalid conversation revision", ErrorKind::invalid);
}

// Each byte must be an ASCII letter, digit, dot, underscore or hyphen, so any non-ASCII byte
// fails; the length is 1 through 128 bytes.
Status tool_name(const std::string& value) {
  bool ok = !value.empty() && value.size() <= 128;
  for (char c : value)
    ok = ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                c == '_' || c == '-');
  return ok ? success() : fail("invalid Remote tool name", ErrorKind::invalid);
}

// Covers the C0 controls, DEL and the C1 range.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// One decode pass fills both flags; an empty text keeps all_white_space true, so both name checks
// below refuse empty names.
struct NameScan {
  bool all_white_space = true;
  bool has_control = false;
};
NameScan scan_name(std::string_view text) {
  NameScan scan;
  for (std::size_t i = 0; i < text.size();) {
    // Invalid bytes come back as U+FFFD: neither white space nor control.
    const char32_t c = utf8::decode_next(text, i);
    if (!utf8::is_white_space(c)) scan.all_white_space = false;
    if (is_control(c)) scan.has_control = true;
  }
  return scan;
}

// The 255 limit is in bytes; refusing ".", ".." and both slash kinds keeps the name to a single
// path component.
Status artifact_file_name(const std::string& value) {
  const NameScan scan = scan_name(value);
  if (value.size() > 255 || scan.all_white_space || scan.has_control || value == "." || value == ".." ||
      value.find_first_of("/\\") != std::string::npos)
    return fail("invalid Remote artifact filename", ErrorKind::invalid);
  return success();
}

// A token is 1 through 64 bytes of ASCII letters, digits or the listed punctuation; any other
// punctuation or non-ASCII byte fails.
bool is_media_token(std::string_view part) {
  if (part.empty() || part.size() > 64) return false;
  for (char c : part) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$&+-.^_").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Splits at the first slash, so a second slash lands in the subtype and fails its token check:
// "text/plain" passes, while "text/", "/plain" and "a/b/c" fail.
Status media_type(const std::string& value) {
  const auto slash = value.find('/');
  if (slash == std::string::npos || !is_media_token(std::string_view(value).substr(0, slash)) ||
      !is_media_token(std::string_view(value).substr(slash + 1)))
    return fail("invalid Remote media type", ErrorKind::invalid);
  return success();
}

// Uses the same scan as file names, with a 128-byte cap, and separators are allowed here.
Status device_name(const std::string& value) {
  const NameScan scan = scan_name(value);
  if (value.size() > 128 || scan.all_white_space || scan.has_control)
    return fail("invalid Remote device name", ErrorKind::invalid);
  return success();
}

// ARTIFACT_UPLOAD_URL is itself an absolute https URL with a host, no user,
// no fragment, no port and pure ASCII, so byte equality covers every rule.
Status artifact_url(const std::string& value) {
  return value == ARTIFACT_UPLOAD_URL ? success() : fail("invalid Remote artifact URL", ErrorKind::invalid);
}

// Per-type checks; `at` is the event's created_at for expiry rules.
using namespace event;

// std::visit in validate_remote_event picks these overloads by payload type; each checks its
// members in order and returns the first failure.
Status check(const TaskCreate& e, std::uint64_t) {
  VELMORA_TRY(remote_id(e.task_id, "task_id"));
  return required_text(e.content, 32'768, "task content");
}
Status check(const TaskCancel& e, std::uint64_t) { return remote_id(e.task_id, "task_id"); }
Status check(const ConversationListRequest& e, std::uint64_t) {
  VELMORA_TRY(remote_id(e.request_id, "request_id"));
  return cursor(e.before_cursor);
}
Status check(const ConversationListSnapshot& e, std::uint64_t) {
  VELMORA_TRY(remote_id(e.request_id, "request_id"));
  VELMORA_TRY(revision(e.revision));
  // Only that the conversation list parses as JSON is checked, not its shape.
  VELMORA_TRY(json_text(e.conversations_json, "conversation list"));
  VELMORA_TRY(cursor(e.older_cursor));
  return cursor(e.requested_cursor);
}
Status check(const ConversationListFailed& e, std::uint64_t) {
  VELMORA_TRY(remote_id(e.request_id, "request_id"));
  // is_error_code decides which codes are accepted, and the same rule applies to
  // ConversationUnavailable and TaskFailed.
  return is_error_code(e.error_code) ? success()
                                     : fail("invalid conversation error code", ErrorKind::invalid);
}
Status check(const ConversationOpen& e, std::uint64_t) {
  VELMORA_TRY(remote_id(e.request_id, "request_id"));
  VELMORA_TRY(remote_id(e.conversation_id, "conversation_id"));
  return cursor(e.before_cursor);
}
Status check(const ConversationCreate& e, std::uint64_t) {
  VELMORA_TRY(remote_id(e.request_id, "request_id"));
  VELMORA_TRY(remote_id(e.task_id, "task_id"));
  return required_text(e.content, 32'768, "conversation content");
}
Status check(const ConversationCreated& e, std::uint64_t) {
  VELMORA_TRY(remote_id(e.request_id, "request_id"));
  VELMORA_TRY(remote_id(e.task_id, "task_id"));
  return remote_id(e.conversation_id, "conversation_id");
}
Status check(const ConversationSnapshot& e, std::uint64_t) {
  VELMORA_TRY(remote_id(e.request_id, "request_id"));
  VELMORA_TRY(remote_id(e.conversation_id, "conversation_id"));
  VELMORA_TRY(revision(e.revision));
  VELMORA_TRY(json_text(e.messages_json, "conversation messages"));
  VELMORA_TRY(cursor(e.older_cursor));
  return cursor(e.requested_cursor);
}
Status check(const ConversationUnavailable& e, std::uint64_t) {
  VELMORA_TRY(remote_id(e.request_id, "request_id"));
  VELMORA_TRY(remote_id(e.conversation_id, "conversation_id"));
  return is_error_code(e.error_code) ? success()
                                     : fail("invalid conversation error code", ErrorKind::invalid);
}
Status check(const ConversationContinue& e, std::uint64_t) {
  VELMORA_TRY(remote_id(e.conversation_id, "conversation_id"));
  VELMORA_TRY(remote_id(e.task_id, "task_id"));
  return required_text(e.content, 32'768, "conversation content");
}
Status check(const MessageDelta& e, std::uint64_t) {
  VELMORA_TRY(remote_id(e.task_id, "task_id"));
  VELMORA_TRY(remote_id(e.stream_id, "stream_id"));
  // A delta is capped at 16,384 code points, while a completed message below may reach 49,152.
  return required_text(e.delta, 16'384, "stream delta");
}
Status check(const MessageCompleted& e, std::uint64_t) {
  VELMORA_TRY(remote_id(e.task_id, "task_id"));
  VELMORA_TRY(remote_id(e.stream_id, "stream_id"));
  return required_text(e.content, 49'152, "message content");
}
Status check(const ToolStarted& e, std::uint64_t) {
  VELMORA_TRY(remote_id(e.task_id, "task_id"));
  VELMORA_TRY(remote_id(e.call_id, "call_id"));
  VELMORA_TRY(tool_name(e.tool_name));
  VELMORA_TRY(json_text(e.input_json, "tool input"));
  return success();
}
Status check(const ToolCompleted& e, std::uint64_t) {
  VELMORA_TRY(remote_id(e.task_id, "task_id"));
  VELMORA_TRY(remote_id(e.call_id, "call_id"));
  VELMORA_TRY(json_text(e.output_json, "tool output"));
  return success();
}
Status check(const ApprovalRequired& e, std::uint64_t at) {
  VELMORA_TRY(remote_id(e.task_id, "task_id"));
  VELMORA_TRY(remote_id(e.approval_id, "approval_id"));
  VELMORA_TRY(tool_name(e.tool_name));
  VELMORA_TRY(required_text(e.summary, 4'096, "approval summary"));
  // The approval must expire strictly after the event was created and within PROMPT_LIFETIME_MS of
  // it.
  return expiry(at, e.expires_at, "approval expiry");
}
Status check(const ApprovalApproved& e, std::uint64_t) {
  VELMORA_TRY(remote_id(e.task_id, "task_id"));
  VELMORA_TRY(remote_id(e.approval_id, "approval_id"));
  // Only "once" is accepted as an approval scope, just as a rejection below must carry "deny".
  return e.scope == "once" ? success() : fail("invalid Remote approval scope", ErrorKind::invalid);
}
Status check(const ApprovalRejected& e, std::uint64_t) {
  VELMORA_TRY(remote_id(e.task_id, "task_id"));
  VELMORA_TRY(remote_id(e.approval_id, "approval_id"));
  return e.scope == "deny" ? success() : fail("invalid Remote rejection scope", ErrorKind::invalid);
}
Status check(const DirectoryRequested& e, std::uint64_t at) {
  VELMORA_TRY(remote_id(e.task_id, "task_id"));
  VELMORA_TRY(remote_id(e.request_id, "request_id"));
  // Reason and path may be empty; only their length and NUL are checked.
  VELMORA_TRY(free_text(e.reason, "directory reason"));
  VELMORA_TRY(free_text(e.path, "directory path"));
  return expiry(at, e.expires_at, "directory request expiry");
}
Status check(const DirectoryResponded& e, std::uint64_t) {
  VELMORA_TRY(remote_id(e.task_id, "task_id"));
  return remote_id(e.request_id, "request_id");
}
Status check(const QuestionRequested& e, std::uint64_t at) {
  VELMORA_TRY(remote_id(e.task_id, "task_id"));
  VELMORA_TRY(remote_id(e.request_id, "request_id"));
  auto prompt = json_text(e.prompt_json, "question prompt");
  if (!prompt) return std::move(prompt).take_error();
  // Unlike the other nested JSON members, the prompt must be a JSON object, so an array or scalar
  // parses but is refused.
  if (!prompt->is_object()) return fail("invalid Remote question prompt", ErrorKind::invalid);
  return expiry(at, e.expires_at, "question request expiry");
}
Status check(const QuestionResponded& e, std::uint64_t) {
  VELMORA_TRY(remote_id(e.task_id, "task_id"));
  VELMORA_TRY(remote_id(e.request_id, "request_id"));
  return free_text(e.answer, "question answer");
}
Status check(const PlanProposed& e, std::uint64_t at) {
  VELMORA_TRY(remote_id(e.task_id, "task_id"));
  VELMORA_TRY(remote_id(e.request_id, "request_id"));
  VELMORA_TRY(required_text(e.plan, 16'384, "plan"));
  return expiry(at, e.expires_at, "plan request expiry");
}
Status check(const PlanResponded& e, std::uint64_t) {
  VELMORA_TRY(remote_id(e.task_id, "task_id"));
  VELMORA_TRY(remote_id(e.request_id, "request_id"));
  return free_text(e.feedback, "plan feedback");
}
Status check(const ArtifactCreated& e, std::uint64_t at) {
  VELMORA_TRY(remote_id(e.task_id, "task_id"));
  VELMORA_TRY(remote_id(e.artifact_id, "artifact_id"));
  VELMORA_TRY(artifact_file_name(e.file_name));
  VELMORA_TRY(media_type(e.media_type));
  // The hash must be canonical base64url of exactly 32 bytes.
  if (!wire::is_canonical_b64url_of(e.sha256, 32))
    return fail("invalid Remote artifact hash", ErrorKind::invalid);
  // download_url must equal ARTIFACT_UPLOAD_URL byte for byte.
  VELMORA_TRY(artifact_url(e.download_url));
  // size is unsigned, so only the upper bound needs checking, and zero is accepted.
  if (e.size > MAX_LOCAL_ARTIFACT_BYTES) return fail("invalid Remote artifact size", ErrorKind::invalid);
  return expiry(at, e.expires_at, "artifact expiry");
}
Status check(const TaskCompleted& e, std::uint64_t) { return remote_id(e.task_id, "task_id"); }
Status check(const TaskFailed& e, std::uint64_t) {
  VELMORA_TRY(remote_id(e.task_id, "task_id"));
  if (!is_error_code(e.error_code)) return fail("invalid Remote task failure", ErrorKind::invalid);
  // safe_message must be 1 through 2,048 code points without NUL.
  return required_text(e.safe_message, 2'048, "task failure");
}
// No payload rule applies to these three types; they pass once the common members are valid.
Status check(const DeviceOnline&, std::uint64_t) { return success(); }
Status check(const DeviceOffline&, std::uint64_t) { return success(); }
Status check(const DeviceBusy&, std::uint64_t) { return success(); }
Status check(const DeviceMetadata& e, std::uint64_t) {
  VELMORA_TRY(device_name(e.device_name));
  // The platform must match one of four lowercase strings exactly, so any difference in case
  // fails.
  if (e.platform != "ios" && e.platform != "windows" && e.platform != "android" && e.platform != "macos")
    return fail("invalid Remote device platform", ErrorKind::invalid);
  return wire::is_valid_app_version(e.app_version) ? success()
                                                   : fail("invalid Remote app version", ErrorKind::invalid);
}
Status check(const DeviceRevoked& e, std::uint64_t) {
  if (e.revoked_role != "mobile" && e.revoked_role != "desktop")
    return fail("invalid Remote revoked role", ErrorKind::invalid);
  // The revoked key id must be canonical base64url of exactly 16 bytes.
  return wire::is_canonical_b64url_of(e.revoked_key_id, 16)
             ? success()
             : fail("invalid Remote revoked key", ErrorKind::invalid);
}

}  // namespace

// Common identifiers and the timestamp are checked before the payload, and this order matters: the
// expiry sum relies on created_at already being at most MAX_WIRE_INTEGER.
Status validate_remote_event(const RemoteEvent& event) {
  VELMORA_TRY(remote_id(event.event_id, "event_id"));
  VELMORA_TRY(remote_id(event.device_id, "device_id"));
  VELMORA_TRY(remote_id(event.session_id, "session_id"));
  if (event.created_at > MAX_WIRE_INTEGER) return fail("invalid Remote event timestamp", ErrorKind::invalid);
  return std::visit([&](const auto& p) { return check(p, event.created_at); }, event.payload);
}

}  // namespace velmora::remote_protocol
