#pragma once
// The one error type of the planner: a message text. Hosts tell the kinds
// apart by the message prefix, so messages are kept byte for byte.

#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>

namespace velmora {

class CoreError : public std::exception {
 public:
  explicit CoreError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// Fills the "{}" placeholders of a message template from left to right.
// Surplus placeholders stay as they are; surplus arguments are ignored.
std::string format_message(std::string_view tmpl, std::initializer_list<std::string_view> args = {});

// Throws a CoreError built from a template and its placeholder values.
[[noreturn]] void fail(std::string_view tmpl, std::initializer_list<std::string_view> args = {});

inline constexpr std::string_view kPermissionPrefix = "ERR_PERMISSION:";
inline constexpr std::string_view kNoContextMessage =
    "ERR_NO_CONTEXT:require_context 已开启，调用必须携带用户上下文（内部调用请传 {\"internal\": true}）";

enum class ErrorKind { Permission, NoContext, Other };

// Permission is tested first, then the fixed no-context text.
ErrorKind classify_error(std::string_view message);

}  // namespace velmora
