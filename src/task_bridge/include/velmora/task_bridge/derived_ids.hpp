// Identifiers computed from what they name, so the desktop names the same
// session, prompt, delivery or restart report again after a restart or a
// repeated event: SHA-256 over a labelled transcript, cut and written as
// base64url. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::task_bridge {

// "remote_" + 22 characters: the local agent server's session of a task.
std::string derive_local_session_id(std::string_view route_id, std::string_view remote_session_id,
                                    std::string_view task_id);
// kind + "_" + 22 characters: approval ids and question/directory/plan request ids.
std::string derive_prompt_id(std::string_view kind, std::string_view remote_session_id,
                             std::string_view task_id, std::uint64_t counter, std::string_view reference);
// "delivery_" + 43 characters: echoed by the local agent server.
std::string derive_delivery_id(std::string_view route_id, std::string_view remote_session_id,
                               std::string_view task_id);
// 22 characters: the event id of a task's restart report, the same on every attempt.
std::string derive_stable_event_id(std::string_view reason, std::string_view route_id,
                                   std::string_view remote_session_id, std::string_view task_id);
// 22 characters: stored per device to tell whether device.metadata must be sent again.
std::string derive_local_metadata_hash(std::string_view device_name, std::string_view platform,
                                       std::string_view app_version);
// "stream_" + 11 characters: the stream id of a task's messages.
std::string derive_stream_id(std::string_view task_id);

}  // namespace velmora::task_bridge
