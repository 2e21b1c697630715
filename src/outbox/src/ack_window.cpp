/*
 * Keeps each route's device record in step with the relay protocol. Outgoing events are sealed,
 * encoded and appended as numbered pending frames. The phone's acks and the relay's accepted
 * sequences then remove frames from the front. The record steps change one PersistedDevice
 * directly. The service operations find the device by route id inside RemoteInner::update and run
 * one step there, so a step's failure comes back through update. pending stays in ascending
 * sequence order and never holds more than MAX_PENDING_FRAMES.
 */
#include "velmora/outbox/ack_window.hpp"

#include <algorithm>

#include "velmora/remote_state/envelope.hpp"
#include "velmora/remote_state/remote_service.hpp"

namespace velmora::outbox {

using namespace velmora::remote_protocol;  // the codec's types

namespace {

Result<remote::PersistedDevice*> find_device(remote::PersistedRemoteState& state,
                                             const std::string& route_id) {
  // The first device with a matching route id is used.
  for (auto& device : state.devices)
    if (device.route_id == route_id) return &device;
  return fail("Remote device is unavailable", ErrorKind::unavailable);
}

template <class Change>
Status update_device(remote::RemoteInner& inner, const std::string& route_id, Change change) {
  return inner.update<void>([&](remote::PersistedRemoteState& state) -> Status {
    auto device = find_device(state, route_id);
    if (!device) return std::move(device).take_error();
    return change(**device);
  });
}

}  // namespace

bool peer_ack_fits(const remote::PersistedDevice& device, std::uint64_t ack) {
  // With last_peer_ack 3 and next_outgoing_sequence 8, acks 3 to 7 fit: 3 repeats the last ack,
  // and 8 would cover a frame not yet numbered.
  return ack >= device.last_peer_ack && ack < device.next_outgoing_sequence;
}

Status check_peer_ack(remote::PersistedDevice& device, std::uint64_t ack) {
  if (!peer_ack_fits(device, ack)) return fail("invalid Remote peer ACK", ErrorKind::invalid);
  device.last_peer_ack = ack;
  // A phone ack also counts as relay acceptance, so a later relay sequence at or below it is taken
  // as a repeat.
  device.last_relay_accepted_sequence = std::max(device.last_relay_accepted_sequence, ack);
  // Every pending frame up to and including ack is dropped.
  std::erase_if(device.pending, [ack](const remote::PersistedPendingFrame& f) { return f.sequence <= ack; });
  return success();
}

Status record_incoming_frame(remote::PersistedDevice& device, const std::string& sender_exchange_key,
                             std::uint64_t sequence, std::uint64_t ack) {
  // The first non-empty sender key is learnt; once one is stored, an empty or different key fails.
  if (!device.peer_exchange_public_key) {
    if (!sender_exchange_key.empty()) device.peer_exchange_public_key = sender_exchange_key;
  } else if (*device.peer_exchange_public_key != sender_exchange_key) {
    return fail("Remote exchange key changed");
  }
  // The incoming sequence is stored before the ack check, and it is the ack sealed into the next
  // outgoing frame.
  device.last_incoming_sequence = sequence;
  return check_peer_ack(device, ack);
}

Status record_relay_sequence(remote::PersistedDevice& device, std::uint64_t sequence) {
  if (sequence <= device.last_relay_accepted_sequence)
    return success();  // a repeat, or covered by the phone's ack
  // The relay must accept frames one at a time and in order: with last accepted 4 and pending
  // front 5, sequence 5 removes that frame, while 6 fails.
  if (sequence != device.last_relay_accepted_sequence + 1 || device.pending.empty() ||
      device.pending.front().sequence != sequence)
    return fail("unexpected Relay accepted sequence");
  device.pending.erase(device.pending.begin());
  device.last_relay_accepted_sequence = sequence;
  return success();
}

Status append_outgoing_event(remote::PersistedDevice& device, const RemoteEvent& event,
                             const EnvelopeSealer& seal) {
  if (device.pending.size() >= MAX_PENDING_FRAMES)
    return fail("Remote ACK window is full", ErrorKind::window_full);
  const std::uint64_t sequence = device.next_outgoing_sequence;
  // Sealing and encoding happen before the record changes, so a failure there leaves pending and
  // the sequence as they were.
  auto sealed = seal(device, sequence, device.last_incoming_sequence, event);
  if (!sealed) return std::move(sealed).take_error();
  auto raw = encode_relay_frame(RelayFrame(*sealed));
  if (!raw) return std::move(raw).take_error();
  // UINT64_MAX is never stored, so sequence + 1 below cannot wrap.
  if (sequence == UINT64_MAX) return fail("Remote sequence exhausted", ErrorKind::frame_bound);
  device.pending.push_back(remote::PersistedPendingFrame{sequence, std::move(*raw)});
  device.next_outgoing_sequence = sequence + 1;
  return success();
}

Status accept_incoming_frame(remote::RemoteInner& inner, const std::string& route_id,
                             const std::string& sender_exchange_key, std::uint64_t sequence,
                             std::uint64_t ack) {
  return update_device(inner, route_id, [&](remote::PersistedDevice& device) {
    return record_incoming_frame(device, sender_exchange_key, sequence, ack);
  });
}

Status accept_relay_sequence(remote::RemoteInner& inner, const std::string& route_id,
                             std::uint64_t sequence) {
  return update_device(inner, route_id, [&](remote::PersistedDevice& device) {
    return record_relay_sequence(device, sequence);
  });
}

Status enqueue_outgoing_event(remote::RemoteInner& inner, const std::string& route_id,
                              const RemoteEvent& event, const EnvelopeSealer& seal) {
  return update_device(inner, route_id, [&](remote::PersistedDevice& device) {
    return append_outgoing_event(device, event, seal);
  });
}

Result<std::size_t> pending_frame_count(remote::RemoteInner& inner, const std::string& route_id) {
  // with_state reads the state without update, so nothing is saved.
  return inner.with_state([&](remote::RemoteState& state) -> Result<std::size_t> {
    auto device = find_device(state.persisted, route_id);
    if (!device) return std::move(device).take_error();
    return (*device)->pending.size();
  });
}

EnvelopeSealer desktop_envelope_sealer(const remote::RemoteInner& inner) {
  // The sealer keeps a reference to inner, so it must not outlive the service.
  return [&inner](const remote::PersistedDevice& device, std::uint64_t sequence, std::uint64_t ack,
                  const RemoteEvent& event) -> Result<RelayCiphertext> {
    auto sealed = remote::seal_envelope(inner.keys(), device, sequence, ack, event);
    if (!sealed) return std::move(sealed).take_error();
    return RelayCiphertext{std::move(sealed->message_id),
                           sealed->sequence,
                           sealed->ack,
                           sealed->sent_at,
                           std::move(sealed->nonce),
                           std::move(sealed->ciphertext)};
  };
}

Status enqueue_outgoing_event(remote::RemoteInner& inner, const std::string& route_id,
                              const RemoteEvent& event) {
  return enqueue_outgoing_event(inner, route_id, event, desktop_envelope_sealer(inner));
}

}  // namespace velmora::outbox
