// The operating system's store of small secret texts, one item per (service,
// account). On Linux the Secret Service (gnome-keyring, KWallet) through
// libsecret. Texts handed out are the caller's to wipe. Any thread; calls
// block for one D-Bus round trip, or until an unlock prompt is answered, never
// longer than the store's time-out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/common/result.hpp"

namespace velmora::platform {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The item's text, or nothing when no item exists.
  virtual Result<std::optional<std::string>> read_secret(std::string_view service,
                                                         std::string_view account) = 0;
  // Creates or replaces the item.
  virtual Status write_secret(std::string_view service, std::string_view account, std::string_view text) = 0;
  // A missing item counts as deleted.
  virtual Status delete_secret(std::string_view service, std::string_view account) = 0;
};

// How long one call may wait for the Secret Service. A call may show an
// unlock prompt that a person has to read and answer.
inline constexpr std::chrono::milliseconds kSecretServiceTimeout{30000};

// Makes the session's store; the executable chooses the implementation.
using SecretStoreFactory = std::function<std::shared_ptr<SecretStore>()>;

}  // namespace velmora::platform
