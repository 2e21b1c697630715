// The eight Remote IPC commands. Each returns the RemoteStateView as JSON or
// one message text, which reaches the page unchanged. The synchronous ones run
// on the main thread; the others run as runtime tasks and may block on the
// relay, never holding a Remote lock across a network call.
#pragma once

#include <memory>
#include <string>

#include "velmora/common/json.hpp"
#include "velmora/common/result.hpp"

namespace velmora {
class AppHandle;
class Runtime;
}  // namespace velmora

namespace velmora::remote {
class RemoteService;
}

namespace velmora::pairing {

class RemoteRuntime;
using ServicePtr = std::shared_ptr<remote::RemoteService>;

// The page's view of the Remote state: the stand-by reason, or the view after
// dropping an expired pairing (in memory only; no event). Any thread.
Result<json::Value> remote_state_snapshot(const ServicePtr& service);

// The commands that only read or copy the state take the service; those that
// call the relay or move its workers take the whole Remote runtime.
Result<json::Value> remote_get_state(const ServicePtr& service);
Result<json::Value> remote_set_enabled(AppHandle& app, Runtime& runtime, RemoteRuntime& remote_runtime,
                                       bool enabled);
Result<json::Value> remote_start_pairing(AppHandle& app, RemoteRuntime& remote_runtime);
Result<json::Value> remote_refresh_pairing(AppHandle& app, RemoteRuntime& remote_runtime);
Result<json::Value> remote_confirm_pairing(AppHandle& app, Runtime& runtime, RemoteRuntime& remote_runtime);
Result<json::Value> remote_cancel_pairing(AppHandle& app, RemoteRuntime& remote_runtime);
Result<json::Value> remote_copy_pairing_code(AppHandle& app, const ServicePtr& service);
Result<json::Value> remote_revoke_device(AppHandle& app, Runtime& runtime, RemoteRuntime& remote_runtime,
                                         const std::string& device_id);

}  // namespace velmora::pairing
