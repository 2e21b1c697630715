// exit() while another thread is between two calls into a lazily opened
// library: exit() runs the static destructors first, then (the Gate was made
// before any library) lets the thread make its second call and waits for it.
// That call must find the library as it was; a destroyed one is a use after
// free, which the sanitizer tree reports as a failed run.
//   lazy_library_exit <curl|pulse|qrencode>
#include <curl/curl.h>
#include <pulse/thread-mainloop.h>
#include <qrencode.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>

namespace {

struct Calls {
  std::string_view library;
  void* (*first)();  // makes the library's instance (and opens it)
  void (*second)(void*);
};

constexpr Calls kCalls[] = {
    // A list, not an easy handle: exit() has also ended libcurl's TLS library.
    {"curl", [] { return static_cast<void*>(curl_slist_append(nullptr, "Velmora: 1")); },
     [](void* list) { curl_slist_free_all(static_cast<curl_slist*>(list)); }},
    {"pulse", [] { return static_cast<void*>(pa_threaded_mainloop_new()); },
     [](void* loop) { pa_threaded_mainloop_free(static_cast<pa_threaded_mainloop*>(loop)); }},
    {"qrencode",
     [] { return static_cast<void*>(QRcode_encodeString("velmora", 0, QR_ECLEVEL_M, QR_MODE_8, 1)); },
     [](void* code) { QRcode_free(static_cast<QRcode*>(code)); }},
};

// Holds the thread between its two calls until it is destroyed.
class Gate {
 public:
  ~Gate() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void start(const Calls& calls) {
    thread_ = std::thread([this, &calls] {
      void* made = calls.first();
      std::unique_lock lock(mutex_);
      inside_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
      lock.unlock();
      calls.second(made);
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return inside_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool inside_ = false;
  bool released_ = false;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const Calls* chosen = nullptr;
  for (const Calls& calls : kCalls)
    if (argc == 2 && calls.library == argv[1]) chosen = &calls;
  if (!chosen) {
    std::fputs("usage: lazy_library_exit <curl|pulse|qrencode>\n", stderr);
    return 2;
  }
  // Made before the library's instance, so exit() destroys it after that.
  static Gate gate;
  gate.start(*chosen);
  std::exit(0);
}
