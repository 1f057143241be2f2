#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace base {

// What kind of failure an error is, so a caller can look inside a chain of wrapped errors.
enum class ErrorKind {
  plain,
  exit,  // a child process ran but exited unsuccessfully or died by a signal
};

// A failure as a value. An error made from a cause keeps the cause; its text is a fixed prefix
// followed by the cause's text. Immutable, cheap to copy, safe to share between threads.
class Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::plain);

  // prefix is the whole fixed part, separator included, e.g. "获取 ActiveEnterTimestamp 失败: ".
  static Error wrap(std::string_view prefix, Error cause);

  const std::string& text() const noexcept { return text_; }
  ErrorKind kind() const noexcept { return kind_; }
  const Error* cause() const noexcept { return cause_.get(); }

  // Whether this error or any error it was made from is of the kind.
  bool has(ErrorKind kind) const noexcept;

 private:
  std::string text_;
  ErrorKind kind_;
  std::shared_ptr<const Error> cause_;
};

}  // namespace base
