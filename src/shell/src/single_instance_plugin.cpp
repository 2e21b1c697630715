#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "velmora/platform/instance_guard.hpp"
#include "velmora/shell/setup.hpp"

namespace velmora::shell {
namespace {

class SingleInstancePlugin final : public Plugin {
 public:
  explicit SingleInstancePlugin(std::vector<std::string> args) : args_(std::move(args)) {}

  std::string name() const override { return "single-instance"; }

  Status initialize(App& app) override {
    platform::InstanceOptions options;
    options.identifier = app.context().configuration.identifier;
    std::error_code ec;
    platform::SecondStart self{args_, std::filesystem::current_path(ec).string()};
    auto claim = platform::claim_single_instance(options, self, [&app](platform::SecondStart start) {
      // Called on the guard's listener thread.
      app.dispatch_to_main([&app, start = std::move(start)] {
        if (auto actions = app.states().get<AppWindowActions>())
          on_second_instance(*actions, start.args, start.working_dir);
      });
    });
    if (!claim) return std::move(claim).take_error();
    if (claim->role == platform::InstanceRole::secondary) {
      // The running instance has the arguments; this start ends here.
      std::fflush(nullptr);
      ::_exit(0);
    }
    guard_ = std::move(claim->guard);
    return success();
  }

  bool handle(std::string_view, Invocation&, App&) override { return false; }

 private:
  std::vector<std::string> args_;
  std::unique_ptr<platform::InstanceGuard> guard_;
};

}  // namespace

std::unique_ptr<Plugin> single_instance_plugin(std::vector<std::string> args) {
  return std::make_unique<SingleInstancePlugin>(std::move(args));
}

}  // namespace velmora::shell
