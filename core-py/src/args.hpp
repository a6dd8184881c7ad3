#pragma once
// Argument conversion shared by every method: typed parameters fail with a
// TypeError naming the parameter; JSON parameters follow the value bridge.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>

#include "permission.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

namespace velmora::py {

namespace nb = nanobind;

std::string text_arg(nb::handle obj, const char* name);
bool bool_arg(nb::handle obj, const char* name);
// `now`: an int within signed 64 bits (OverflowError outside it).
int64_t now_arg(nb::handle obj, const char* name = "now");
// `total`: a float, or an int taken as one.
double float_arg(nb::handle obj, const char* name);
// A sequence of str; a single str is refused.
std::vector<std::string> roles_arg(nb::handle obj, const char* name);

JsonValue json_arg(nb::handle obj);
// Query parameters: anything that does not convert to an object is none.
JsonValue params_arg(nb::handle obj);
// A batch: anything that does not convert to a list is empty.
JsonArray list_arg(nb::handle obj);
// Host-supplied ids: the str items of a list, in order; anything else is none.
std::vector<std::string> ids_arg(nb::handle obj);
// None is no context; a dict is the caller; anything else is a TypeError.
std::optional<Context> ctx_arg(nb::handle obj, const char* name = "ctx");
// None and JSON null both mean no override.
std::optional<JsonValue> route_override_arg(nb::handle obj);

inline const Context* ctx_ptr(const std::optional<Context>& ctx) { return ctx ? &*ctx : nullptr; }

// The last steps of every method that takes a route override: refuse it in
// the text2query profile (after planning, so planning errors win), rewrite
// the result, which is a command, convert to Python.
nb::any finish_with_override(const Registry& registry, JsonValue result,
                                const std::optional<JsonValue>& route_override);
// The same for a result that holds other data beside its commands (the
// caller's document, a query's post-processing tree, its sort): only the
// named members are rewritten, so data that happens to carry "kind" and
// "collection" keys comes back as it was.
nb::any finish_with_override_in(const Registry& registry, JsonValue result,
                                   std::initializer_list<std::string_view> commands,
                                   const std::optional<JsonValue>& route_override);

}  // namespace velmora::py
