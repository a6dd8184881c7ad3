#pragma once
// How the planner reaches the host's compute functions. The planner never
// knows what runs behind it; the binding supplies the implementation.

#include <string_view>

#include "types.hpp"

namespace velmora {

// Raised for a function reference that has no implementation; with no
// registry at all it names the computed column.
inline constexpr std::string_view kFnNotRegistered = "计算列 {} 未注册同步实现";

class FnRegistry {
 public:
  virtual ~FnRegistry() = default;
  // The value of a synchronous computed column for one document; throws
  // CoreError with the callback's failure as the message.
  virtual JsonValue call_sync(std::string_view fn_ref, const JsonValue& doc) = 0;
  // Asynchronous columns are computed by the host itself, never from here.
  virtual JsonValue call_async(std::string_view fn_ref, const JsonValue& doc) = 0;
};

}  // namespace velmora
