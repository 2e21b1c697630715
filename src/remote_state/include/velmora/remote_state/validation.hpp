// The checks every device and task of a loaded remote.json passes before the
// Remote service uses it; the first failing rule's text is the result. Pure;
// any thread.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "velmora/common/result.hpp"
#include "velmora/remote_state/keys.hpp"
#include "velmora/remote_state/records.hpp"

namespace velmora::remote {

inline constexpr std::uint64_t MAX_REMOTE_SEQUENCE = 9'007'199'254'740'991ULL;  // 2^53 - 1
inline constexpr std::size_t MAX_PENDING_FRAMES = 64;
inline constexpr std::size_t MAX_PENDING_FRAME_BYTES = 262'144;
inline constexpr std::size_t MAX_CONSUMED_IDS = 32;

// The platforms a stored device may name. A device.metadata report naming
// another platform is refused before it is stored (see update_device_metadata).
bool is_storable_device_platform(std::string_view platform);
// Trimmed not blank, at most 128 bytes, no control characters.
bool is_valid_device_name(std::string_view name);

Status validate_persisted_device(const PersistedDevice& device, const DesktopKeys& keys);
Status validate_persisted_task(const PersistedRemoteTask& task,
                               const std::unordered_set<std::string>& known_routes);

}  // namespace velmora::remote
