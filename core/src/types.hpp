#pragma once
// Shared value model and small helpers over it.
//
// nlohmann::basic_json has what the planner's values need: integers kept
// unsigned when not negative and signed otherwise, and finite doubles. Its
// objects are SortedMaps, whose keys iterate in ascending byte order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The library's own "_json" literal builds its default json type; planner
// code and tests use velmora's literal below, which builds a JsonValue.
#ifndef JSON_USE_GLOBAL_UDLS
#define JSON_USE_GLOBAL_UDLS 0
#endif
#include <nlohmann/json.hpp>

#include "sorted_map.hpp"

namespace velmora {

using JsonValue = nlohmann::basic_json<SortedMap>;
using JsonObject = JsonValue::object_t;
using JsonArray = JsonValue::array_t;

inline namespace literals {
inline JsonValue operator""_json(const char* text, std::size_t size) { return JsonValue::parse(text, text + size); }
}  // namespace literals

// The deepest nesting of arrays and objects a value may have when it enters
// the planner. Recursive walks inside the planner rely on this bound.
inline constexpr int kMaxJsonDepth = 1000;

// An optional list of names: absent when the source value was not an array.
using NameList = std::optional<std::vector<std::string>>;

// null, false, 0 and "" are false; every other value, arrays and objects
// included (even empty), is true.
bool is_truthy(const JsonValue& value);

// Equality where numbers match only within their kind: two integers of the
// same value, or two doubles of the same value (1 and 1.0 differ).
bool strict_equal(const JsonValue& a, const JsonValue& b);

// Compact JSON text with object keys in ascending byte order.
std::string json_text(const JsonValue& value);

// The member `key` of an object value, or nullptr when the value is not an
// object or has no such member.
const JsonValue* member(const JsonValue& value, std::string_view key);

// The text of member `key` when it is a string, else nullptr.
const std::string* text_member(const JsonValue& value, std::string_view key);

// String items of an array, in order; other items are dropped. Absent when
// the value is missing or not an array.
NameList name_list(const JsonValue* value);

// A value that is absent or null reads as absent.
inline const JsonValue* non_null(const JsonValue* value) {
  return value != nullptr && !value->is_null() ? value : nullptr;
}

// Destroys a value's members bottom-up. The library's own destructor moves
// every member of a container onto a heap stack first, which costs more than
// the tree itself for large documents; values here are depth-bounded, so a
// plain recursion is safe. The value is null afterwards.
void release(JsonValue& value) noexcept;

// The text quoted and escaped as Rust's debug form prints a string: "...".
std::string debug_text(std::string_view text);
// The text as Rust's Option<String> debug form prints it: None or Some("...").
std::string debug_option(const std::optional<std::string>& text);

}  // namespace velmora
