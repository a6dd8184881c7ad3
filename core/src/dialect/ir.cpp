/*
 * Converts row shapes and statements to and from the JSON exchanged with the host. The to_value
 * methods write members alphabetically into a pre-sized object. from_value reads a shape back,
 * failing when columns or an alias are missing, dropping non-string path segments and reading any
 * flag that is not boolean true as false. Sub-shapes recurse both ways, each held behind a
 * shared_ptr.
 */
#include "dialect/ir.hpp"

#include "error.hpp"

namespace velmora {
namespace {

constexpr std::string_view kShapeNoColumns = "rowShape 缺少 columns";
constexpr std::string_view kColumnNoAlias = "列缺 alias";
constexpr std::string_view kShapePathTooLong = "列 {} 的 path 超过 {} 段：拒绝还原";

// True only for a boolean true; a missing key, a number or a string reads false.
bool json_flag(const JsonValue& obj, std::string_view key) {
  const JsonValue* value = member(obj, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

JsonValue strings_value(const std::vector<std::string>& items) {
  JsonArray out;
  out.reserve(items.size());
  for (const auto& item : items) out.emplace_back(item);
  return JsonValue(std::move(out));
}

// An empty object with room for `members`. The translations hand back
// statements on every call: their members are appended in key order (no
// search, no initializer-list copies).
JsonValue object_for(size_t members) {
  JsonValue out = JsonValue::object();
  out.get_ref<JsonObject&>().reserve(members);
  return out;
}

// The alias is required. Every other member is optional and defaults to empty or false.
RowCol column_from_value(const JsonValue& value) {
  const std::string* alias = text_member(value, "alias");
  if (alias == nullptr) fail(kColumnNoAlias);
  RowCol col;
  col.alias = *alias;
  if (const JsonValue* path = member(value, "path"); path != nullptr && path->is_array()) {
    // Paths become nesting in the rebuilt documents: bound them like any value.
    if (path->size() > static_cast<size_t>(kMaxJsonDepth)) fail(kShapePathTooLong, {*alias, std::to_string(kMaxJsonDepth)});
    for (const auto& segment : *path) {
      if (segment.is_string()) col.path.push_back(segment.get<std::string>());
    }
  }
  col.is_array = json_flag(value, "isArray");
  col.one = json_flag(value, "one");
  col.always = json_flag(value, "always");
  col.bool_ = json_flag(value, "bool");
  col.json = json_flag(value, "json");
  // Non-boolean entries in ones read as false. Without ones, an array column gets one entry copied
  // from one.
  if (const JsonValue* ones = member(value, "ones"); ones != nullptr && ones->is_array()) {
    for (const auto& flag : *ones) col.ones.push_back(flag.is_boolean() && flag.get<bool>());
  } else if (col.is_array) {
    col.ones.push_back(col.one);
  }
  // A null or missing subShape means none; otherwise it is parsed recursively.
  if (const JsonValue* sub = member(value, "subShape"); sub != nullptr && !sub->is_null()) {
    col.sub_shape = std::make_shared<const RowShape>(RowShape::from_value(*sub));
  }
  return col;
}

}  // namespace

// All flags stay false and ones and sub_shape stay empty.
RowCol RowCol::scalar(std::string alias, std::vector<std::string> path) {
  RowCol col;
  col.alias = std::move(alias);
  col.path = std::move(path);
  return col;
}

// Exactly nine members. A missing sub_shape is written as null, which column_from_value reads back
// as none.
JsonValue RowCol::to_value() const {
  JsonArray ones_value;
  ones_value.reserve(ones.size());
  for (bool flag : ones) ones_value.emplace_back(flag);
  JsonValue out = object_for(9);
  JsonObject& members = out.get_ref<JsonObject&>();
  members.try_emplace("alias", alias);
  members.try_emplace("always", always);
  members.try_emplace("bool", bool_);
  members.try_emplace("isArray", is_array);
  members.try_emplace("json", json);
  members.try_emplace("one", one);
  members.try_emplace("ones", std::move(ones_value));
  members.try_emplace("path", strings_value(path));
  members.try_emplace("subShape", sub_shape ? sub_shape->to_value() : JsonValue(nullptr));
  return out;
}

JsonValue RowShape::to_value() const {
  JsonArray cols;
  cols.reserve(columns.size());
  for (const auto& col : columns) cols.push_back(col.to_value());
  JsonValue out = object_for(2);
  JsonObject& members = out.get_ref<JsonObject&>();
  members.try_emplace("columns", std::move(cols));
  // An absent present is written as "", and from_value reads "" back as absent, so the round trip
  // holds.
  members.try_emplace("present", present.value_or(""));
  return out;
}

RowShape RowShape::from_value(const JsonValue& value) {
  const JsonValue* cols = member(value, "columns");
  if (cols == nullptr || !cols->is_array()) fail(kShapeNoColumns);
  RowShape shape;
  shape.columns.reserve(cols->size());
  for (const auto& col : *cols) shape.columns.push_back(column_from_value(col));
  if (const std::string* present = text_member(value, "present"); present != nullptr && !present->empty()) {
    shape.present = *present;
  }
  return shape;
}

// Copies the statement once and hands the copy to the rvalue overload.
JsonValue SqlStmt::to_value() const& { return SqlStmt(*this).to_value(); }

// params and text are moved out, leaving this statement's copies in a moved-from state.
JsonValue SqlStmt::to_value() && {
  JsonValue out = object_for(5);
  JsonObject& members = out.get_ref<JsonObject&>();
  members.try_emplace("isWrite", is_write);
  members.try_emplace("params", std::move(params));
  members.try_emplace("returning", strings_value(returning));
  members.try_emplace("rowShape", row_shape ? row_shape->to_value() : JsonValue(nullptr));
  members.try_emplace("text", std::move(text));
  return out;
}

}  // namespace velmora
