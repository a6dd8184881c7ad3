#include "dialect/ir.hpp"

#include "error.hpp"

namespace velmora {
namespace {

constexpr std::string_view kShapeNoColumns = "rowShape 缺少 columns";
constexpr std::string_view kColumnNoAlias = "列缺 alias";
constexpr std::string_view kShapePathTooLong = "列 {} 的 path 超过 {} 段：拒绝还原";

bool json_flag(const JsonValue& obj, std::string_view key) {
  const JsonValue* value = member(obj, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

JsonValue strings_value(const std::vector<std::string>& items) {
  JsonValue out = JsonValue::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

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
  if (const JsonValue* ones = member(value, "ones"); ones != nullptr && ones->is_array()) {
    for (const auto& flag : *ones) col.ones.push_back(flag.is_boolean() && flag.get<bool>());
  } else if (col.is_array) {
    col.ones.push_back(col.one);
  }
  if (const JsonValue* sub = member(value, "subShape"); sub != nullptr && !sub->is_null()) {
    col.sub_shape = std::make_shared<const RowShape>(RowShape::from_value(*sub));
  }
  return col;
}

}  // namespace

RowCol RowCol::scalar(std::string alias, std::vector<std::string> path) {
  RowCol col;
  col.alias = std::move(alias);
  col.path = std::move(path);
  return col;
}

JsonValue RowCol::to_value() const {
  JsonValue ones_value = JsonValue::array();
  for (bool flag : ones) ones_value.push_back(flag);
  return JsonValue{
      {"alias", alias},
      {"always", always},
      {"bool", bool_},
      {"isArray", is_array},
      {"json", json},
      {"one", one},
      {"ones", std::move(ones_value)},
      {"path", strings_value(path)},
      {"subShape", sub_shape ? sub_shape->to_value() : JsonValue(nullptr)},
  };
}

JsonValue RowShape::to_value() const {
  JsonValue cols = JsonValue::array();
  for (const auto& col : columns) cols.push_back(col.to_value());
  return JsonValue{{"columns", std::move(cols)}, {"present", present.value_or("")}};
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

JsonValue SqlStmt::to_value() const& { return SqlStmt(*this).to_value(); }

JsonValue SqlStmt::to_value() && {
  return JsonValue{
      {"isWrite", is_write},
      {"params", std::move(params)},
      {"returning", strings_value(returning)},
      {"rowShape", row_shape ? row_shape->to_value() : JsonValue(nullptr)},
      {"text", text},
  };
}

}  // namespace velmora
