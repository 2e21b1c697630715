#include "velmora/common/lazy_library.hpp"

#include <dlfcn.h>

namespace velmora {

LazyLibrary::LazyLibrary(const char* soname, std::initializer_list<const char*> names)
    : soname_(soname), names_(names) {}

void LazyLibrary::open() {
  // Never closed: the library's threads and callbacks may outlive any user.
  void* handle = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return;
  std::vector<void*> found;
  for (const char* name : names_) {
    void* address = ::dlsym(handle, name);
    if (!address) return;  // an older library than the headers: all or nothing
    found.push_back(address);
  }
  addresses_ = std::move(found);
}

void* LazyLibrary::symbol(std::string_view name) {
  std::call_once(opened_, [this] { open(); });
  for (std::size_t i = 0; i < addresses_.size(); ++i)
    if (name == names_[i]) return addresses_[i];
  return nullptr;
}

}  // namespace velmora
