// Interim service until the Remote state subsystem lands: every load fails,
// so the shell runs the stand-by service with its reason.
#include "velmora/remote_state/remote_service.hpp"

namespace velmora::remote {

class RemoteService {
 public:
  std::optional<std::string> unavailable_reason;
  std::filesystem::path state_file;
  LocalDeviceMetadata metadata;
};

Result<std::shared_ptr<RemoteService>> load_remote_service(const LocalDeviceMetadata&, const std::filesystem::path&) {
  return fail("protected Remote storage is unavailable");
}

std::shared_ptr<RemoteService> new_ephemeral_remote_service(const std::filesystem::path& state_file,
                                                            std::string reason,
                                                            const LocalDeviceMetadata& metadata) {
  auto s = std::make_shared<RemoteService>();
  s->unavailable_reason = std::move(reason);
  s->state_file = state_file;
  s->metadata = metadata;
  return s;
}

const std::optional<std::string>& unavailable_reason(const RemoteService& service) {
  return service.unavailable_reason;
}

}  // namespace velmora::remote
