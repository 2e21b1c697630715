// One IPC call from the page: command name, JSON arguments, the calling
// window, and a reply that takes exactly one answer.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "velmora/common/json.hpp"
#include "velmora/common/result.hpp"

namespace velmora::shell {

// Move-only; may be handed to another thread, which then answers it.
class Invocation {
 public:
  using ReplyFn = std::function<void(Result<json::Value>)>;

  Invocation(std::string command, json::Value args, std::string window_label, ReplyFn reply);
  Invocation(Invocation&& other) noexcept;
  Invocation& operator=(Invocation&& other) = delete;
  // An invocation dropped without an answer is answered with an error, so
  // the page's promise never hangs.
  ~Invocation();

  const std::string& command() const { return command_; }
  const json::Value& args() const { return args_; }
  const std::string& window_label() const { return window_label_; }

  // Answers the call; later answers are ignored. Any thread.
  void resolve(json::Value value);
  void reject(std::string message);
  void answer(Result<json::Value> result);
  // Drops the invocation without answering (the caller answers otherwise).
  void release();

 private:
  std::string command_;
  json::Value args_;
  std::string window_label_;
  ReplyFn reply_;
};

}  // namespace velmora::shell
