// Holding off system sleep, for keep-awake. The Linux layer takes a
// systemd-logind "sleep" inhibitor lock; tests use a recording fake.
#pragma once

#include <functional>
#include <memory>

#include "velmora/common/result.hpp"

namespace velmora::platform {

// One hold on system sleep. Used by one thread at a time (the keep-awake thread).
class SleepInhibitor {
 public:
  virtual ~SleepInhibitor() = default;

  // Asks the system not to sleep. While a hold is already in place this only
  // confirms it; after a failure the next call tries afresh. Display sleep is
  // never held off. May block briefly (bounded by the layer's own time-out).
  virtual Status acquire() = 0;

  // Gives the hold back; nothing happens when none is held. Never fails.
  virtual void release() = 0;
};

using SleepInhibitorFactory = std::function<std::unique_ptr<SleepInhibitor>()>;

}  // namespace velmora::platform
