// What the task bridge benchmarks share: process CPU time, a wake-up that
// does nothing, and paired routes that are online without a relay.
#pragma once

#include <sys/resource.h>

#include <span>
#include <string>
#include <vector>

#include "velmora/common/app_handle.hpp"
#include "velmora/remote_crypto/base64url.hpp"
#include "velmora/remote_state/keys.hpp"
#include "velmora/remote_state/remote_service.hpp"
#include "velmora/task_bridge/task_bridge.hpp"

namespace velmora::bench {

inline double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class NoWake final : public task_bridge::OutgoingWake {
 public:
  void wake() noexcept override {}
};

// `count` paired routes marked online; their phones exist only as keys.
inline std::vector<std::string> add_online_routes(remote::RemoteInner& inner, AppHandle& app, int count) {
  std::vector<std::string> routes;
  for (int r = 0; r < count; ++r) {
    remote::Key32 k{};
    k.fill(static_cast<std::uint8_t>(10 + r));
    remote::PersistedDevice d;
    d.route_id = remote::b64url_encode(k);
    d.peer_identity_public_key = d.route_id;
    d.peer_key_id = remote::b64url_encode(std::span<const std::uint8_t>(k.data(), 16));
    d.peer_exchange_public_key = remote::b64url_encode(remote::x25519_public_key(inner.keys()));
    d.local_capability_key_id = remote::key_id_from_public_key(remote::ed25519_public_key(inner.keys()));
    (void)inner.update<void>([&](remote::PersistedRemoteState& s) -> Status {
      s.devices.push_back(d);
      return success();
    });
    remote::set_route_online(inner, d.route_id, true, app);
    routes.push_back(d.route_id);
  }
  return routes;
}

}  // namespace velmora::bench
