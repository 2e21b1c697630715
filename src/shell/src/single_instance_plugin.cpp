/*
 * Keeps one running instance of the application. claim_single_instance_or_exit asks the claimer
 * for the instance, and a secondary start passes on its arguments, working folder and activation
 * token, then exits at once. In the primary, the guard's listener thread hands each later start to
 * SecondStarts, which queues it until the plugin's initialize attaches the App and then posts it
 * to the main thread for on_second_instance. The plugin owns the guard, so the guard lives exactly
 * as long as the plugin.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>

#include "velmora/common/log.hpp"
#include "velmora/platform/instance_guard.hpp"
#include "velmora/shell/setup.hpp"

namespace velmora::shell {
namespace {

// Later starts reach the guard's listener thread before the application may
// exist; they wait here until it does.
class SecondStarts {
 public:
  void deliver(platform::SecondStart start) {
    std::lock_guard lock(lock_);
    // The lock orders this against attach, so no start is lost between the queue being drained and
    // app_ being set, and arrival order is kept.
    if (app_) forward(std::move(start));
    else waiting_.push_back(std::move(start));
  }
  void attach(App& app) {
    std::lock_guard lock(lock_);
    app_ = &app;
    // Drains the queue in arrival order while still holding the lock.
    for (auto& start : waiting_) forward(std::move(start));
    waiting_.clear();
  }

 private:
  void forward(platform::SecondStart start) {
    App& app = *app_;
    // Runs later on the main thread. The actions are looked up when it runs, so the start is
    // dropped if no AppWindowActions is managed by then.
    app.dispatch_to_main([&app, start = std::move(start)] {
      if (auto actions = app.states().get<AppWindowActions>())
        on_second_instance(*actions, start.args, start.working_dir, start.activation_token);
    });
  }

  std::mutex lock_;
  // Null until attach; once set, starts skip the queue.
  App* app_ = nullptr;
  std::deque<platform::SecondStart> waiting_;
};

class SingleInstancePlugin final : public Plugin {
 public:
  SingleInstancePlugin(std::unique_ptr<platform::InstanceGuard> guard, std::shared_ptr<SecondStarts> starts)
      : guard_(std::move(guard)), starts_(std::move(starts)) {}

  std::string name() const override { return "single-instance"; }
  Status initialize(App& app) override {
    starts_->attach(app);
    return success();
  }
  // Claims no commands.
  bool handle(std::string_view, Invocation&, App&) override { return false; }

 private:
  std::unique_ptr<platform::InstanceGuard> guard_;
  std::shared_ptr<SecondStarts> starts_;
};

// The launcher's token for raising a window: Wayland's, else X11's.
std::string activation_token_from_environment() {
  // The first non-empty variable wins, and an empty string means there is no token.
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"})
    if (const char* value = std::getenv(name); value && *value) return value;
  return {};
}

}  // namespace

Result<std::unique_ptr<Plugin>> claim_single_instance_or_exit(std::string identifier,
                                                              std::vector<std::string> args,
                                                              platform::InstanceClaimer claim_instance) {
  auto starts = std::make_shared<SecondStarts>();
  // Without a claimer, the plugin holds no guard and nothing ever calls deliver.
  if (!claim_instance)
    return std::unique_ptr<Plugin>(std::make_unique<SingleInstancePlugin>(nullptr, starts));
  platform::InstanceOptions options;
  options.identifier = std::move(identifier);
  std::error_code ec;
  // If the working folder cannot be read, an empty path is sent.
  platform::SecondStart self{std::move(args), std::filesystem::current_path(ec).string(),
                             activation_token_from_environment()};
  auto claim = claim_instance(options, self, [starts](platform::SecondStart start) {
    starts->deliver(std::move(start));  // on the guard's listener thread
  });
  if (!claim) return std::move(claim).take_error();
  if (claim->role == platform::InstanceRole::secondary) {
    // The running instance has the arguments; this start ends here.
    if (claim->dropped_args > 0)
      log_line("[velmora] the running instance got only the first arguments; too long to hand over: ",
               std::to_string(claim->dropped_args) + " left out");
    // _exit skips stdio flushing and exit handlers, so buffered output, such as the log line
    // above, is flushed first.
    std::fflush(nullptr);
    ::_exit(0);
  }
  return std::unique_ptr<Plugin>(
      std::make_unique<SingleInstancePlugin>(std::move(claim->guard), std::move(starts)));
}

}  // namespace velmora::shell
