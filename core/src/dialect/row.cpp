#include "dialect/row.hpp"

#include <charconv>
#include <unordered_map>

#include "error.hpp"
#include "text.hpp"

namespace velmora {
namespace {

constexpr std::string_view kJsonTooDeep = "列 {} 的 JSON 文本嵌套超过 {} 层：拒绝还原";

const JsonValue* cell(const JsonValue* row, const std::string& alias) {
  return row != nullptr ? member(*row, alias) : nullptr;
}

bool non_null_cell(const JsonValue* row, const std::string& alias) {
  const JsonValue* value = cell(row, alias);
  return value != nullptr && !value->is_null();
}

// JSON text from the database, parsed within the nesting the planner allows
// for the rest of the document.
JsonValue parse_json_cell(const std::string& text, const RowCol& col) {
  const int limit = kMaxJsonDepth - static_cast<int>(col.path.size());
  JsonValue::parser_callback_t guard = [&](int depth, JsonValue::parse_event_t event, JsonValue&) {
    if ((event == JsonValue::parse_event_t::object_start || event == JsonValue::parse_event_t::array_start) &&
        depth >= limit) {
      fail(kJsonTooDeep, {col.alias, std::to_string(limit)});
    }
    return true;
  };
  return JsonValue::parse(text, guard, false);
}

std::optional<bool> bool_of(const JsonValue& value) {
  if (value.is_number()) {
    const double d = value.get<double>();
    if (d == 1) return true;
    if (d == 0) return false;
    return std::nullopt;
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    double d = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (d == 1) return true;
    if (d == 0) return false;
  }
  return std::nullopt;
}

// A key that no JSON text can equal: NUL, then a count.
std::string private_key(size_t n) {
  std::string key(1, '\0');
  key += std::to_string(n);
  return key;
}

bool lists_key(const std::string* present, const std::string& key) {
  if (present == nullptr) return false;
  const std::string framed = concat({",", key, ","});
  return present->find(framed) != std::string::npos;
}

}  // namespace

void merge_path(JsonValue& doc, std::span<const std::string> path, JsonValue value, const std::string* present,
                bool always, bool to_bool) {
  if (path.empty()) return;
  if (to_bool) {
    if (auto b = bool_of(value)) value = *b;
  }
  if (path.size() >= 2) {
    // A nested leaf that is not written leaves no empty parents behind.
    if (value.is_null() && !always) return;
    auto& members = doc.get_ref<JsonObject&>();
    auto [it, inserted] = members.try_emplace(path[0], JsonValue::object());
    if (!it->second.is_object()) return;
    // The present list names top-level keys only: it says nothing below.
    merge_path(it->second, path.subspan(1), std::move(value), nullptr, always, false);
    return;
  }
  if (value.is_null() && !always && !lists_key(present, path[0])) return;
  doc.get_ref<JsonObject&>().insert_or_assign(std::string(path[0]), std::move(value));
}

JsonValue build_object(const std::vector<const RowCol*>& columns, const std::vector<const JsonValue*>& rows,
                       size_t depth, const std::string* present) {
  JsonValue doc = JsonValue::object();
  const JsonValue* first = rows.empty() ? nullptr : rows.front();
  for (const RowCol* col : columns) {
    const size_t n = col->path.size();
    if (!(n == depth + 1 || (n > depth + 1 && !col->is_array))) continue;
    const JsonValue* found = cell(first, col->alias);
    JsonValue value = found != nullptr ? *found : JsonValue(nullptr);
    bool always = col->always;
    if (col->json && value.is_string()) {
      JsonValue parsed = parse_json_cell(value.get_ref<const std::string&>(), *col);
      if (!parsed.is_discarded()) {
        // The JSON null literal is a value the document has, unlike SQL NULL.
        always = always || parsed.is_null();
        value = std::move(parsed);
      }
    }
    merge_path(doc, std::span(col->path).subspan(depth), std::move(value), present, always, col->bool_);
  }

  std::vector<const std::string*> relations;
  for (const RowCol* col : columns) {
    if (!col->is_array || col->path.size() <= depth + 1) continue;
    const std::string& name = col->path[depth];
    if (std::none_of(relations.begin(), relations.end(), [&](const std::string* r) { return *r == name; })) {
      relations.push_back(&name);
    }
  }
  for (const std::string* relation : relations) {
    std::vector<const RowCol*> rel_cols;
    for (const RowCol* col : columns) {
      if (col->is_array && col->path.size() > depth + 1 && col->path[depth] == *relation) rel_cols.push_back(col);
    }
    const RowCol& head = *rel_cols.front();
    const bool one = depth < head.ones.size() ? head.ones[depth] : head.one;
    const RowCol* child_id = nullptr;
    for (const RowCol* col : rel_cols) {
      if (col->path.size() == depth + 2 && col->path[depth + 1] == "_id") {
        child_id = col;
        break;
      }
    }
    std::unordered_map<std::string, size_t> index;
    std::vector<std::vector<const JsonValue*>> children;
    for (const JsonValue* row : rows) {
      if (row == nullptr || !row->is_object()) continue;
      if (std::none_of(rel_cols.begin(), rel_cols.end(), [&](const RowCol* c) { return non_null_cell(row, c->alias); })) {
        continue;  // an outer join that found nothing
      }
      std::string key;
      if (child_id != nullptr && non_null_cell(row, child_id->alias)) {
        key = json_text(*cell(row, child_id->alias));
      } else {
        key = private_key(index.size());
      }
      auto [it, inserted] = index.try_emplace(std::move(key), children.size());
      if (inserted) children.emplace_back();
      children[it->second].push_back(row);
    }
    JsonValue value;
    if (one) {
      value = children.empty() ? JsonValue(nullptr) : build_object(rel_cols, children.front(), depth + 1, nullptr);
    } else {
      value = JsonValue::array();
      for (const auto& child_rows : children) value.push_back(build_object(rel_cols, child_rows, depth + 1, nullptr));
    }
    doc.get_ref<JsonObject&>().insert_or_assign(*relation, std::move(value));
  }
  return doc;
}

JsonValue restore_rows(const RowShape& shape, const JsonArray& rows) {
  std::vector<const RowCol*> columns;
  columns.reserve(shape.columns.size());
  const RowCol* identity = nullptr;
  for (const auto& col : shape.columns) {
    columns.push_back(&col);
    if (identity == nullptr && !col.is_array && col.path.size() == 1 && col.path[0] == "_id") identity = &col;
  }
  std::unordered_map<std::string, size_t> index;
  std::vector<std::vector<const JsonValue*>> groups;
  for (size_t i = 0; i < rows.size(); ++i) {
    const JsonValue& row = rows[i];
    const JsonValue* id = identity != nullptr ? cell(&row, identity->alias) : nullptr;
    // A row without an identity stands alone; no JSON text starts with NUL.
    std::string key = id != nullptr ? json_text(*id) : private_key(i);
    auto [it, inserted] = index.try_emplace(std::move(key), groups.size());
    if (inserted) groups.emplace_back();
    groups[it->second].push_back(&row);
  }
  JsonValue out = JsonValue::array();
  out.get_ref<JsonArray&>().reserve(groups.size());
  for (const auto& group : groups) {
    const std::string* present = nullptr;
    if (shape.present) present = text_member(*group.front(), *shape.present);
    out.push_back(build_object(columns, group, 0, present));
  }
  return out;
}

JsonValue restore_rows_json(const JsonValue& shape, const JsonValue& rows) {
  const RowShape parsed = RowShape::from_value(shape);
  if (!rows.is_array()) return JsonValue::array();
  return restore_rows(parsed, rows.get_ref<const JsonArray&>());
}

}  // namespace velmora
