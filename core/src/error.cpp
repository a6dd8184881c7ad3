/*
 * Fills message templates, throws them as CoreError, and recovers a message's kind from its
 * leading prefix, falling back to Validation.
 */
#include "error.hpp"

namespace velmora {

std::string format_message(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(tmpl.size() + 32);
  auto next = args.begin();
  size_t i = 0;
  while (i < tmpl.size()) {
    // A placeholder is replaced only while arguments remain, so format_message("a {} b {}", {"x"})
    // gives "a x b {}".
    if (next != args.end() && tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
      out.append(*next++);
      i += 2;
    } else {
      out.push_back(tmpl[i++]);
    }
  }
  return out;
}

void fail(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  throw CoreError(format_message(tmpl, args));
}

ErrorKind classify_error(std::string_view message) {
  // Permission first: it is the kind a host must never miss.
  if (message.starts_with(kPermissionPrefix)) return ErrorKind::Permission;
  if (message.starts_with(kNoContextMessage)) return ErrorKind::NoContext;
  if (message.starts_with(kParsePrefix)) return ErrorKind::Parse;
  if (message.starts_with(kText2QueryPrefix)) return ErrorKind::Text2Query;
  return ErrorKind::Validation;
}

}  // namespace velmora
