// One managed instance per type, looked up by type by commands and tasks.
// Registration keeps the first instance of a type. Any thread.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

namespace velmora::shell {

class ManagedStates {
  // One address per type; unlike typeid it also works for types that are
  // only declared here (the Remote service is opaque to the shell).
  template <class T>
  struct TypeKey {
    static constexpr char id = 0;
  };

 public:
  // Registers `value` as the instance of T; false (and no change) when T
  // already has one.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(lock_);
    return states_.emplace(&TypeKey<T>::id, std::shared_ptr<void>(std::move(value))).second;
  }

  // The instance of T, or null when none was registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(lock_);
    auto it = states_.find(&TypeKey<T>::id);
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex lock_;
  std::unordered_map<const void*, std::shared_ptr<void>> states_;
};

}  // namespace velmora::shell
