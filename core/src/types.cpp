/*
 * JSON value helpers used across the planner: a truthiness test, a type-strict equality, compact
 * text for messages, and member lookups that return null instead of throwing. It also provides a
 * recursive release and quoted, escaped text for debug output. All of them only read their
 * arguments except release, which empties the value in place.
 */
#include "types.hpp"

#include <cstdio>

namespace velmora {

bool is_truthy(const JsonValue& value) {
  // Arrays and objects, even empty ones, and any type not listed count as true; an empty string
  // and any zero are false.
  switch (value.type()) {
    case JsonValue::value_t::null:
    case JsonValue::value_t::discarded:
      return false;
    case JsonValue::value_t::boolean:
      return value.get<bool>();
    case JsonValue::value_t::number_integer:
      return value.get<int64_t>() != 0;
    case JsonValue::value_t::number_unsigned:
      return value.get<uint64_t>() != 0;
    case JsonValue::value_t::number_float:
      return value.get<double>() != 0.0;
    case JsonValue::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    default:
      return true;
  }
}

namespace {

// Integers compare by value across the signed and unsigned forms.
bool both_integers(const JsonValue& a, const JsonValue& b) {
  // The signed and unsigned forms both count as integers here.
  return a.is_number_integer() && b.is_number_integer();
}

}  // namespace

bool strict_equal(const JsonValue& a, const JsonValue& b) {
  if (a.is_number() || b.is_number()) {
    // Integers compare by value across signed and unsigned; an integer never equals a float, so 1
    // and 1.0 differ, and a number never equals a non-number.
    if (both_integers(a, b)) return a == b;
    if (a.is_number_float() && b.is_number_float()) return a.get<double>() == b.get<double>();
    return false;
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!strict_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto& oa = a.get_ref<const JsonObject&>();
    const auto& ob = b.get_ref<const JsonObject&>();
    if (oa.size() != ob.size()) return false;
    // Members are paired by position, so equality relies on both objects iterating their keys in
    // the same order.
    for (auto ia = oa.begin(), ib = ob.begin(); ia != oa.end(); ++ia, ++ib) {
      if (ia->first != ib->first || !strict_equal(ia->second, ib->second)) return false;
    }
    return true;
  }
  // Strings, booleans and nulls, whose types already match.
  return a == b;
}

std::string json_text(const JsonValue& value) {
  // No indentation, and invalid UTF-8 in strings is replaced instead of raising an error.
  return value.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

const JsonValue* member(const JsonValue& value, std::string_view key) {
  // Non-objects and missing keys both give null; a found pointer refers into value.
  if (!value.is_object()) return nullptr;
  const auto& obj = value.get_ref<const JsonObject&>();
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &it->second;
}

const std::string* text_member(const JsonValue& value, std::string_view key) {
  const JsonValue* m = member(value, key);
  // A present member that is not a string also gives null.
  return m != nullptr && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

NameList name_list(const JsonValue* value) {
  // Null or a non-array gives nullopt, but any array gives a list even after skipping non-string
  // items: [1, "a"] gives ["a"] and [1] an empty list.
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(value->size());
  for (const auto& item : *value) {
    if (item.is_string()) names.push_back(item.get<std::string>());
  }
  return names;
}

void release(JsonValue& value) noexcept {
  if (value.is_array()) {
    auto& items = value.get_ref<JsonArray&>();
    for (auto& item : items) {
      // Each child is emptied before its container is cleared, and the value itself then becomes
      // null.
      if (item.is_structured()) release(item);
    }
    items.clear();
  } else if (value.is_object()) {
    auto& members = value.get_ref<JsonObject&>();
    for (auto& member : members) {
      if (member.second.is_structured()) release(member.second);
    }
    members.clear();
  }
  value = nullptr;
}

std::string debug_text(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

std::string debug_option(const std::optional<std::string>& text) {
  // An absent text prints None; a present one prints Some("...") with debug_text's escaping.
  if (!text) return "None";
  return "Some(" + debug_text(*text) + ")";
}

}  // namespace velmora
