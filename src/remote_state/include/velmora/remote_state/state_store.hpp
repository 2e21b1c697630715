// remote.json: read once at start, rewritten whole after every change. The
// file store writes a 0600 temporary file beside the target, fsyncs it,
// renames it over remote.json and fsyncs the folder, so a crash at any moment
// leaves either the old or the new file. Callers serialise saves (the Remote
// state lock); the store itself keeps no state. Any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "velmora/common/result.hpp"
#include "velmora/remote_state/records.hpp"

namespace velmora::remote {

class RemoteStateStore {
 public:
  virtual ~RemoteStateStore() = default;
  // Nothing: no usable state is stored (no file, or an older format).
  virtual Result<std::optional<PersistedRemoteState>> load_remote_state_file() = 0;
  virtual Status save_remote_state_file(const PersistedRemoteState& state) = 0;
};

std::shared_ptr<RemoteStateStore> make_file_state_store(std::filesystem::path state_file);

}  // namespace velmora::remote
