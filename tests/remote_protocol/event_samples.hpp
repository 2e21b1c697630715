// One valid event of every type, for round trips, benchmarks and the fakes.
#pragma once

#include <string>
#include <vector>

#include "velmora/remote_protocol/remote_event.hpp"

namespace velmora::remote_protocol::testing {

// The created_at of every sample event; the expiry times in sample_payloads are measured from it.
inline constexpr std::uint64_t kSampleCreatedAt = 1'700'000'000'000;
inline const std::string kSampleKey16 = "AAAAAAAAAAAAAAAAAAAAAA";                       // 16 zero bytes
inline const std::string kSampleKey32 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";  // 32 zero bytes

// Wraps a payload with fixed event and device ids and the sample timestamp. The session can be
// varied, as the exact-text test does.
inline RemoteEvent sample_event(RemoteEventPayload payload, std::string session = "session-1") {
  return RemoteEvent{"evt_1", "device-1", std::move(session), kSampleCreatedAt, std::move(payload)};
}

// Each value passes validate_remote_event and exercises something: escaped quotes and a newline, a
// non-ASCII character, empty optional strings, a 20-digit cursor and JSON-text members.
inline std::vector<RemoteEventPayload> sample_payloads() {
  using namespace event;
  // One minute after creation, so every expiring prompt falls strictly after created_at, as
  // validation requires.
  const std::uint64_t exp = kSampleCreatedAt + 60'000;
  // The order must follow the type table. The round-trip test requires payload i to hold variant
  // index i and the list to have REMOTE_EVENT_TYPE_COUNT entries.
  return {
      TaskCreate{"t1", "Hello \"world\"\n"},
      TaskCancel{"t1"},
      ConversationListRequest{"r1", ""},
      ConversationListSnapshot{"r1", 3, "[{\"id\":\"c1\"}]", true, "17", ""},
      ConversationListFailed{"r1", "not_found"},
      ConversationOpen{"r1", "c1", "12345678901234567890"},
      ConversationCreate{"r1", "t2", "Start here"},
      ConversationCreated{"r1", "t2", "c2"},
      ConversationSnapshot{"r1", "c1", 9, false, "[]", false, "", "5"},
      ConversationUnavailable{"r1", "c1", "deleted", true},
      ConversationContinue{"c1", "t3", "Go on"},
      MessageDelta{"t1", "s1", "pie"},
      MessageCompleted{"t1", "s1", "piece done \u00e9"},
      ToolStarted{"t1", "call-1", "fs.read_file", "{\"path\":\"a\"}"},
      ToolCompleted{"t1", "call-1", true, "null"},
      ApprovalRequired{"t1", "ap1", "shell", "Run ls?", exp},
      ApprovalApproved{"t1", "ap1", "once"},
      ApprovalRejected{"t1", "ap1", "deny"},
      DirectoryRequested{"t1", "d1", "", "/home/u", true, exp},
      DirectoryResponded{"t1", "d1", false},
      QuestionRequested{"t1", "q1", "{\"q\":\"Which?\"}", exp},
      QuestionResponded{"t1", "q1", ""},
      PlanProposed{"t1", "p1", "1. do it", exp},
      PlanResponded{"t1", "p1", true, "fine"},
      ArtifactCreated{"t1", "a1", "report.pdf", "application/pdf", 1024, kSampleKey32,
                      std::string(ARTIFACT_UPLOAD_URL), exp},
      TaskCompleted{"t1"},
      TaskFailed{"t1", "desktop_restarted", "The desktop restarted. Please retry the task."},
      DeviceOnline{},
      DeviceOffline{},
      DeviceBusy{},
      DeviceMetadata{"Kitchen PC", "windows", "0.1.15"},
      DeviceRevoked{"mobile", kSampleKey16},
  };
}

}  // namespace velmora::remote_protocol::testing
