// The Linux secret store: the session's Secret Service through libsecret.
#pragma once

#include <chrono>
#include <memory>

#include "velmora/platform/secret_store.hpp"

namespace velmora::platform_linux {

// Reaches the service lazily, at the first call, so making it never waits.
// Errors name the cause ("Secret Service is not reachable: ...", "Secret
// Service collection is locked", "Secret Service did not answer within ...");
// the Remote layer turns every one into its own text. `timeout` bounds each
// call (tests use a short one).
std::shared_ptr<platform::SecretStore> make_secret_service_store(
    std::chrono::milliseconds timeout = platform::kSecretServiceTimeout);

}  // namespace velmora::platform_linux
