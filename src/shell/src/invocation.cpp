#include "velmora/shell/invocation.hpp"

#include <utility>

namespace velmora::shell {

Invocation::Invocation(std::string command, json::Value args, std::string window_label, ReplyFn reply)
    : command_(std::move(command)),
      args_(std::move(args)),
      window_label_(std::move(window_label)),
      reply_(std::move(reply)) {}

Invocation::Invocation(Invocation&& other) noexcept
    : command_(std::move(other.command_)),
      args_(std::move(other.args_)),
      window_label_(std::move(other.window_label_)),
      reply_(std::exchange(other.reply_, nullptr)) {}

Invocation::~Invocation() {
  if (reply_) reply_(fail("command " + command_ + " ended without a reply"));
}

void Invocation::answer(Result<json::Value> result) {
  if (!reply_) return;
  auto reply = std::move(reply_);
  reply_ = nullptr;
  reply(std::move(result));
}

void Invocation::resolve(json::Value value) { answer(std::move(value)); }
void Invocation::reject(std::string message) { answer(fail(std::move(message))); }
void Invocation::release() { reply_ = nullptr; }

}  // namespace velmora::shell
