#include "velmora/common/lazy_library.hpp"

#include <dlfcn.h>

namespace velmora {

LazyLibrary::LazyLibrary(const char* soname, std::initializer_list<const char*> names)
    : soname_(soname), names_(names) {}

void LazyLibrary::open() {
  // The loader's reason names the file and what failed ("cannot open shared
  // object file", "undefined symbol: ..."); dlerror is per thread, and this
  // thread made the call.
  const auto unavailable = [this] {
    const char* reason = ::dlerror();
    missing_ = std::string(soname_) + " could not be loaded: " + (reason ? reason : "unknown reason");
  };
  // Never closed: the library's threads and callbacks may outlive any user.
  void* handle = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return unavailable();
  std::vector<void*> found;
  for (const char* name : names_) {
    void* address = ::dlsym(handle, name);
    if (!address) return unavailable();  // an older library than the headers: all or nothing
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

const std::string& LazyLibrary::missing() {
  std::call_once(opened_, [this] { open(); });
  return missing_;
}

std::string LazyLibrary::failure(std::string_view what) {
  std::string text(what);
  if (!missing().empty()) text.append(": ").append(missing_);
  return text;
}

}  // namespace velmora
