// The per-route sequence and acknowledgement window: outgoing events become
// numbered pending frames saved before they are sent; incoming frames are
// recorded with the phone's exchange key and acknowledgement; relay
// acceptances shrink the window.
//
// The record steps are pure functions of one device record. The service
// operations follow the Remote state rule (lock, copy, change, save, commit)
// and may be called from any thread or task; they never touch the network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "velmora/common/result.hpp"
#include "velmora/remote_protocol/relay_frame.hpp"
#include "velmora/remote_protocol/remote_event.hpp"
#include "velmora/remote_state/records.hpp"

namespace velmora::remote {
class RemoteInner;
}

namespace velmora::outbox {

inline constexpr std::size_t MAX_PENDING_FRAMES = 64;

// Seals `event` for `device` with the given sequence and acknowledgement and
// returns the content fields of its relay.ciphertext frame.
using EnvelopeSealer = std::function<Result<remote_protocol::RelayCiphertext>(
    const remote::PersistedDevice& device, std::uint64_t sequence, std::uint64_t ack,
    const remote_protocol::RemoteEvent& event)>;

// The phone may acknowledge what it acknowledged before up to the last frame
// the desktop numbered; nothing older, nothing not yet sent.
bool peer_ack_fits(const remote::PersistedDevice& device, std::uint64_t ack);

// Record steps (no lock, no save); on failure the record may be half changed,
// so callers work on a copy.
Status check_peer_ack(remote::PersistedDevice& device, std::uint64_t ack);
Status record_incoming_frame(remote::PersistedDevice& device, const std::string& sender_exchange_key,
                             std::uint64_t sequence, std::uint64_t ack);
Status record_relay_sequence(remote::PersistedDevice& device, std::uint64_t sequence);
Status append_outgoing_event(remote::PersistedDevice& device, const remote_protocol::RemoteEvent& event,
                             const EnvelopeSealer& seal);

// Service operations on the route's device; "Remote device is unavailable"
// when the route has none. Each saves remote.json before it returns success.
// An empty sender key records the frame without learning the phone's key
// (a refused first frame: the key is learnt with the next one).
Status accept_incoming_frame(remote::RemoteInner& inner, const std::string& route_id,
                             const std::string& sender_exchange_key, std::uint64_t sequence,
                             std::uint64_t ack);
Status accept_relay_sequence(remote::RemoteInner& inner, const std::string& route_id, std::uint64_t sequence);
Status enqueue_outgoing_event(remote::RemoteInner& inner, const std::string& route_id,
                              const remote_protocol::RemoteEvent& event, const EnvelopeSealer& seal);
// The same with the Remote envelope sealed by the service's desktop keys.
Status enqueue_outgoing_event(remote::RemoteInner& inner, const std::string& route_id,
                              const remote_protocol::RemoteEvent& event);

// How many frames the route's window holds, without copying them.
Result<std::size_t> pending_frame_count(remote::RemoteInner& inner, const std::string& route_id);

// The Remote envelope sealer of a service (it reads only the immutable keys).
EnvelopeSealer desktop_envelope_sealer(const remote::RemoteInner& inner);

}  // namespace velmora::outbox
