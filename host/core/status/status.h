// The host's one way to say that an operation failed: a Status (ok, or what is wrong) or a
// Result<T> (the value, or the Status of why there is none). Both are [[nodiscard]]: an
// outcome is checked or passed on, never dropped. A library says what is wrong and, where it
// is one of its caller's settings, which one (setting()); the command line turns that into
// the option's name and an exit status. The image's C ABI keeps its own integer codes.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace plc::host {

class [[nodiscard]] Status {
 public:
  Status() = default;  // success
  static Status error(std::string message, std::string setting = {}) {
    Status s;
    s.failed_ = true;
    s.message_ = std::move(message);
    s.setting_ = std::move(setting);
    return s;
  }
  bool ok() const { return !failed_; }
  // What is wrong, for a user to read; empty when ok.
  const std::string& message() const { return message_; }
  // The caller's setting that the failure is about ("listen", "task"), empty when none.
  const std::string& setting() const { return setting_; }

 private:
  bool failed_ = false;
  std::string message_;
  std::string setting_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: a value converts
  // `error` must not be ok.
  Result(Status error) : status_(std::move(error)) {}  // NOLINT: so does a failure
  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace plc::host
