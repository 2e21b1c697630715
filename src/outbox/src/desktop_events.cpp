/*
 * Builds complete Remote events for the desktop and hands them to a route's acknowledgement
 * window. Every event passes through complete_event, which adds a random id and the given time,
 * then validates the event. Device events carry the desktop key id and the session id "device".
 */
#include "velmora/outbox/desktop_events.hpp"

#include "velmora/remote_state/keys.hpp"
#include "velmora/remote_state/remote_service.hpp"

namespace velmora::outbox {

using namespace velmora::remote_protocol;  // the codec's types

namespace {
Result<RemoteEvent> complete_event(std::string device_id, std::string session_id, RemoteEventPayload payload,
                                   std::uint64_t created_at) {
  auto event_id = remote::random_message_id();
  // A failed random id source is returned as this event's error, before any validation.
  if (!event_id) return std::move(event_id).take_error();
  RemoteEvent event{std::move(*event_id), std::move(device_id), std::move(session_id), created_at,
                    std::move(payload)};
  VELMORA_TRY(validate_remote_event(event));
  return event;
}
}  // namespace

Result<RemoteEvent> new_local_event(std::string device_id, std::string session_id, RemoteEventPayload payload,
                                    const Clock& clock) {
  // now_ms reads the clock that was passed in, so a caller can supply any Clock in place of the
  // system one.
  return complete_event(std::move(device_id), std::move(session_id), std::move(payload),
                        remote::now_ms(clock));
}

std::string desktop_key_id(const remote::RemoteInner& inner) { return inner.desktop_key_id(); }

Result<RemoteEvent> new_device_metadata_event(const remote::RemoteInner& inner) {
  const auto& m = inner.metadata();
  // The metadata passed the same rules when the service was loaded.
  return complete_event(desktop_key_id(inner), "device",
                        event::DeviceMetadata{m.device_name, m.platform, m.app_version}, inner.now_ms());
}

Result<RemoteEvent> new_device_presence_event(const remote::RemoteInner& inner, RemoteEventPayload payload) {
  return complete_event(desktop_key_id(inner), "device", std::move(payload), inner.now_ms());
}

Status enqueue_remote_event(remote::RemoteInner& inner, const std::string& route_id, RemoteEvent event,
                            const EnvelopeSealer& seal) {
  // The event is moved into a local and passed by const reference, which the sealer reads during
  // the update.
  const RemoteEvent owned = std::move(event);
  return enqueue_outgoing_event(inner, route_id, owned, seal);
}

Status enqueue_remote_event(remote::RemoteInner& inner, const std::string& route_id, RemoteEvent event) {
  return enqueue_remote_event(inner, route_id, std::move(event), desktop_envelope_sealer(inner));
}

}  // namespace velmora::outbox
