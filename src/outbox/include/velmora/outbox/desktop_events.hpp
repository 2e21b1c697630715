// Events the desktop originates: completing an event with a fresh id and
// time, the presence and metadata events, and handing an event to a route's
// acknowledgement window. Building reads only immutable service data, so
// these need no lock; enqueuing takes the state lock. Any thread.
#pragma once

#include <string>

#include "velmora/common/clock.hpp"
#include "velmora/common/result.hpp"
#include "velmora/outbox/ack_window.hpp"
#include "velmora/remote_protocol/remote_event.hpp"

namespace velmora::remote {
class RemoteInner;
}

namespace velmora::outbox {

// Adds a random event_id (16 bytes, base64url) and created_at (ms since the
// epoch, 0 before 1970), then validates.
Result<remote_protocol::RemoteEvent> new_local_event(std::string device_id, std::string session_id,
                                                     remote_protocol::RemoteEventPayload payload,
                                                     const Clock& clock = SystemClock::instance());

// The key identifier of the desktop's identity key: every desktop event's device_id.
std::string desktop_key_id(const remote::RemoteInner& inner);

// session_id "device". They fail only when the random source fails.
Result<remote_protocol::RemoteEvent> new_device_metadata_event(const remote::RemoteInner& inner);
Result<remote_protocol::RemoteEvent> new_device_presence_event(const remote::RemoteInner& inner,
                                                               remote_protocol::RemoteEventPayload payload);

// Seals the event into the route's window and saves it; nothing is sent.
Status enqueue_remote_event(remote::RemoteInner& inner, const std::string& route_id,
                            remote_protocol::RemoteEvent event);
Status enqueue_remote_event(remote::RemoteInner& inner, const std::string& route_id,
                            remote_protocol::RemoteEvent event, const EnvelopeSealer& seal);

}  // namespace velmora::outbox
