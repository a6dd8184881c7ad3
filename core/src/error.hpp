#pragma once
// The one error type of the planner: a message text and its kind. Hosts
// match the messages byte for byte; the kind lets a binding raise a distinct
// exception per kind without parsing the text again.

#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>

namespace velmora {

// Validation covers the structural messages (no prefix); Unsupported the
// requests a SQL backend cannot express exactly; Compute a host compute
// callback that failed.
enum class ErrorKind { Permission, NoContext, Parse, Text2Query, Validation, Unsupported, Compute };

// The kind a message's prefix names; Validation when it names none.
ErrorKind classify_error(std::string_view message);

class CoreError : public std::exception {
 public:
  explicit CoreError(std::string message) : message_(std::move(message)), kind_(classify_error(message_)) {}
  CoreError(std::string message, ErrorKind kind) : message_(std::move(message)), kind_(kind) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  ErrorKind kind() const noexcept { return kind_; }

 private:
  std::string message_;
  ErrorKind kind_;
};

// Fills the "{}" placeholders of a message template from left to right.
// Surplus placeholders stay as they are; surplus arguments are ignored.
std::string format_message(std::string_view tmpl, std::initializer_list<std::string_view> args = {});

// Throws a CoreError built from a template and its placeholder values.
[[noreturn]] void fail(std::string_view tmpl, std::initializer_list<std::string_view> args = {});

inline constexpr std::string_view kPermissionPrefix = "ERR_PERMISSION:";
inline constexpr std::string_view kParsePrefix = "ERR_GQL_PARSE:";
inline constexpr std::string_view kText2QueryPrefix = "ERR_TEXT2QUERY:";
inline constexpr std::string_view kNoContextMessage =
    "ERR_NO_CONTEXT:require_context 已开启，调用必须携带用户上下文（内部调用请传 {\"internal\": true}）";

}  // namespace velmora
