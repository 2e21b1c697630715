// A system library opened on its first use instead of at exec. What the first
// frame does not need (the HTTP client's libcurl, the microphone's PulseAudio,
// the tray's AppIndicator, the pairing QR encoder) then costs the start-up
// nothing: each of them drags in tens of shared libraries of its own.
//
// A user defines the library's functions it calls (same C names and types as
// the library's header, so call sites stay as they are) and forwards each one
// through `call`. When the library or any of its names is missing, `call`
// returns a value-initialised result (a null handle, 0) instead of calling,
// so the library's own "could not create" path reports it, naming the library
// through `failure`.
//
// Those definitions are kept out of the dynamic symbol table (hidden
// visibility): the executable exports its symbols (GLib's gmodule links it
// with --export-dynamic), and an exported stand-in would be bound by the
// library itself and by any other library in the process that calls the
// same names.
//
// A user's instance lives for the whole process (made with `new`, never
// destroyed): exit() runs static destructors while other threads may still be
// inside a call.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <string>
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

  // Why the library could not be opened ("libcurl.so.4 could not be loaded:
  // <the loader's reason>"); empty when it is open. Opens it like `symbol`.
  const std::string& missing();

  // `what`, a caller's failure text, followed by ": " and `missing()` when
  // the library could not be opened; `what` alone when it is open.
  std::string failure(std::string_view what);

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
  std::string missing_;           // why addresses_ is empty, once opened
  std::once_flag opened_;
};

}  // namespace velmora
