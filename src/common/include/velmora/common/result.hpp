// Result<T>: a value or one English message text. Used across every component
// boundary; exceptions never cross one.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace velmora {

// What a failure means to a caller that decides what to do next (try again,
// drop the input, end a connection). Set where the error is made, so callers
// branch on it and never on the text.
enum class ErrorKind {
  general,      // not classified: may pass when tried again
  transient,    // a lock or a save that may pass when tried again
  window_full,  // the route's acknowledgement window has no room yet
  frame_bound,  // the request itself is refused (its type, ids, sender, the records' limits)
  invalid,      // a value failed its check
  unavailable,  // the record it names (a paired device, a task) is not there
  completed,    // the task it names has already ended
  expired,      // its own deadline passed before it could be sent: dropped
};

// Whether the same request may pass when tried again; the one rule for every
// caller that retries or drops.
constexpr bool retry_may_help(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::frame_bound:
    case ErrorKind::invalid:
    case ErrorKind::unavailable:
    case ErrorKind::completed:
    case ErrorKind::expired:
      return false;
    case ErrorKind::general:
    case ErrorKind::transient:
    case ErrorKind::window_full:
      break;
  }
  return true;
}

// The failure side of a Result: one message text, shown as is, and its kind.
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::general;
};

inline Error fail(std::string message, ErrorKind kind = ErrorKind::general) {
  return Error{std::move(message), kind};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT(implicit)
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const {
    assert(!ok());
    return std::get<1>(v_).message;
  }
  ErrorKind error_kind() const {
    assert(!ok());
    return std::get<1>(v_).kind;
  }
  Error take_error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT(implicit)

  bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }
  const std::string& error() const {
    assert(failed_);
    return error_.message;
  }
  ErrorKind error_kind() const {
    assert(failed_);
    return error_.kind;
  }
  Error take_error() && {
    assert(failed_);
    return std::move(error_);
  }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

inline Status success() { return {}; }

}  // namespace velmora

// Propagates a failure out of a function returning any Result.
#define VELMORA_TRY(expr)                                                              \
  do {                                                                                 \
    auto&& velmora_try_result_ = (expr);                                               \
    if (!velmora_try_result_.ok()) return std::move(velmora_try_result_).take_error(); \
  } while (false)
