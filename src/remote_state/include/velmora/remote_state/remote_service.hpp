// The Remote service: the desktop's Remote identity, the persisted Remote
// state behind its state lock, and the map of relay workers behind the worker
// lock. One instance lives for the whole application as managed state.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "velmora/common/result.hpp"

namespace velmora::remote {

// Five texts describing this desktop, built once by the setup hook.
struct LocalDeviceMetadata {
  std::string ws_base;      // the local agent server's WebSocket base
  std::string api_token;    // the local agent server's API token
  std::string device_name;
  std::string platform;     // "windows" on the wire: the protocol has no Linux value
  std::string app_version;
};

class RemoteService;

// Loads (or on a first start creates) the identity, secrets and remote.json.
// Touches no network and starts no worker. Any thread; called once at setup.
Result<std::shared_ptr<RemoteService>> load_remote_service(const LocalDeviceMetadata& metadata,
                                                           const std::filesystem::path& state_file);

// The stand-by service used when loading failed: fresh keys and state, nothing
// read or saved, and every Remote command fails with `reason`.
std::shared_ptr<RemoteService> new_ephemeral_remote_service(const std::filesystem::path& state_file,
                                                            std::string reason,
                                                            const LocalDeviceMetadata& metadata);

// Set only in the stand-by service.
const std::optional<std::string>& unavailable_reason(const RemoteService& service);

}  // namespace velmora::remote
