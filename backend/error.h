#pragma once

// The error value of every operation that can fail. A default-constructed
// Error means success; a failed one carries a lower-case message that wraps
// its cause after a colon ("failed opening SQLite database at 'x': disk I/O
// error").

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace brightwren {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message)
      : message_(std::make_shared<const std::string>(std::move(message))) {}

  bool ok() const { return message_ == nullptr; }
  // True when this is a failure, so `if (Error err = f()) return err;` reads naturally.
  explicit operator bool() const { return message_ != nullptr; }

  const std::string& message() const {
    static const std::string kEmpty;
    return message_ ? *message_ : kEmpty;
  }

  // Marks an error as deliberately ignored.
  void Ignore() const {}

 private:
  std::shared_ptr<const std::string> message_;  // Null on success; shared so copies are cheap.
};

template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// "context: cause". Wrapping a success yields a success.
template <typename... Args>
Error Wrap(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  if (cause.ok()) return cause;
  return Error(fmt::format(format, std::forward<Args>(args)...) + ": " + cause.message());
}

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  // The error; a success when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace brightwren
