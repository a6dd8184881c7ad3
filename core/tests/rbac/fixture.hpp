#pragma once
// A registry with one model and a policy, and callers built from JSON text.

#include <functional>
#include <optional>
#include <string>

#include "error.hpp"
#include "permission.hpp"
#include "rbac/decide.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

namespace velmora::rbac_test {

inline JsonValue json(const char* text) { return JsonValue::parse(text); }

inline std::optional<Context> caller(const char* text) { return context_from_value(json(text)); }

inline const Context* ptr(const std::optional<Context>& ctx) { return ctx ? &*ctx : nullptr; }

// Post: four plain fields and one only admin may read or write.
inline Registry registry_with(const char* policy) {
  Registry reg;
  reg.register_schema(json(R"({"name": "Post", "fields": {"_id": "string", "title": "string", "body": "string",
      "status": "string", "n": "number", "secret": {"type": "string", "read": ["admin"], "write": ["admin"]}}})"));
  reg.set_exempt_roles({"root"});
  if (policy != nullptr) {
    const JsonValue doc = json(policy);
    reg.set_rbac(&doc);
  }
  return reg;
}

// The message a call fails with, or "" when it succeeds.
inline std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const CoreError& e) {
    return e.message();
  }
  return "";
}

}  // namespace velmora::rbac_test
