// A system library opened on its first use instead of at exec. What the first
// frame does not need (the HTTP client's libcurl, the microphone's PulseAudio,
// the tray's AppIndicator, the pairing QR encoder) then costs the start-up
// nothing: each of them drags in tens of shared libraries of its own.
//
// A user defines the library's functions it calls (same C names and types as
// the library's header, so call sites stay as they are) and forwards each one
// through `call`. When the library or any of its names is missing, `call`
// returns a value-initialised result (a null handle, 0) instead of calling,
// so the library's own "could not create" path reports it.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <vector>

namespace velmora {

class LazyLibrary {
 public:
  // Opens nothing yet. `soname` is the versioned name the headers match
  // ("libcurl.so.4"); `names` every function that `call` will be asked for.
  LazyLibrary(const char* soname, std::initializer_list<const char*> names);
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // The address of `name`, opening the library on the first call (any thread);
  // nullptr when the library, or any of the names it was made with, is missing.
  void* symbol(std::string_view name);

  template <auto& Fn, class... Args>
  auto call(std::string_view name, Args... args) {
    using F = std::remove_reference_t<decltype(Fn)>*;
    auto* f = reinterpret_cast<F>(symbol(name));
    using R = decltype(f(args...));
    if (!f) return R();
    return f(args...);
  }

 private:
  void open();

  const char* soname_;
  std::vector<const char*> names_;
  std::vector<void*> addresses_;  // by index of names_; empty when missing
  std::once_flag opened_;
};

}  // namespace velmora
