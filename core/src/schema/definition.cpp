/*
 * Turns a host's schema definition object into the normalized Schema and refuses malformed shapes
 * through fail with a formatted message. build_schema drives it in a fixed order: the timestamps
 * setting, the fields (adding createdAt and updatedAt when timestamps are on), the relations, and
 * then the computed columns, whose aggregates are checked against the relations just read. The
 * plain settings follow, and only at the end does check_definition_keys look for misspelt keys.
 * Schema's own lookups are small finders over its maps, and get_default gives each field type's
 * zero value.
 */
#include "schema/definition.hpp"

#include <algorithm>
#include <array>

#include "error.hpp"
#include "schema/definition_keys.hpp"

namespace velmora {
namespace {

constexpr std::string_view kFieldDefInvalid = "字段 {} 定义类型非法（须为类型字符串或对象）";
constexpr std::string_view kStrategyInvalid =
    "字段 {} 的 strategy \"{}\" 非法（仅支持 \"autoincrement\"，且仅限 _id 字段）";
constexpr std::string_view kTimestampsInvalid = "timestamps 仅支持 true/false/'ms'/'s'，实际 {}";
constexpr std::string_view kAggWithFn = "计算列 \"{}\" 不能同时声明 agg 与 fn/asyncFn（二选一）";
constexpr std::string_view kAggNotObject = "计算列 \"{}\" 的 agg 必须是对象，如 {\"$count\": \"lessons\"}";
constexpr std::string_view kAggOneKey = "计算列 \"{}\" 的 agg 必须且只能声明一个算子键";
constexpr std::string_view kAggOperator = "计算列 \"{}\" 的 agg 算子 {} 不在白名单（$count/$sum/$avg/$min/$max）";
constexpr std::string_view kAggPathText =
    "计算列 \"{}\" 的 agg 取值必须是关系路径字符串（如 \"lessons\" / \"lessons.duration\"）";
constexpr std::string_view kAggUnknownRelation = "计算列 \"{}\" 的 agg 引用的关系 \"{}\" 未在 schema 中定义";
constexpr std::string_view kAggPathDepth =
    "计算列 \"{}\" 的 agg 关系路径 \"{}\" 非法：仅支持单级「关系.字段」（二级路径首批不支持）";
constexpr std::string_view kAggCountField =
    "计算列 \"{}\" 的 $count 仅支持关系整行计数（如 \"lessons\"），按字段计数待 P5";
constexpr std::string_view kAggNeedsField = "计算列 \"{}\" 的 agg 算子 {} 必须引用关系字段（如 \"lessons.duration\"）";

// The only aggregate operators validate_agg accepts; anything else, such as "$first", is refused.
constexpr std::array<std::string_view, 5> kAggOperators = {"$count", "$sum", "$avg", "$min", "$max"};

// Falls back whenever text_member yields no text, so a missing key and a non-text value read the
// same way.
std::string text_or(const JsonValue& obj, std::string_view key, std::string_view fallback) {
  const std::string* text = text_member(obj, key);
  return text ? *text : std::string(fallback);
}

// An empty text counts as absent, so a compute whose "type" is "" still ends up as "any" through
// value_or.
std::optional<std::string> non_empty_text(const JsonValue& obj, std::string_view key) {
  const std::string* text = text_member(obj, key);
  if (text == nullptr || text->empty()) return std::nullopt;
  return *text;
}

bool truthy_member(const JsonValue& obj, std::string_view key) {
  const JsonValue* m = member(obj, key);
  return m != nullptr && is_truthy(*m);
}

// Reads the object form of a field. "required" is true only for a JSON boolean true, so
// "required": 1 reads as false, and a nested "fields" is kept raw only when it is truthy.
FieldDef field_from_object(const std::string& name, const JsonValue& def) {
  FieldDef field;
  field.type = text_or(def, "type", "");
  const JsonValue* required = member(def, "required");
  field.required = required != nullptr && required->is_boolean() && required->get<bool>();
  if (const JsonValue* d = non_null(member(def, "default"))) field.default_value = *d;
  field.read = name_list(member(def, "read"));
  field.write = name_list(member(def, "write"));
  if (const JsonValue* nested = member(def, "fields"); nested != nullptr && is_truthy(*nested)) {
    field.fields = *nested;
  }
  // A strategy that is not text is ignored here, while any text other than "autoincrement" fails
  // and names both the field and the text.
  if (const std::string* strategy = text_member(def, "strategy")) {
    if (*strategy != "autoincrement") fail(kStrategyInvalid, {name, *strategy});
    field.strategy = *strategy;
  }
  return field;
}

// Timestamps are on unless the definition says false; anything but the four
// accepted spellings is refused rather than guessed.
bool read_timestamps(const JsonValue& defn) {
  const JsonValue* ts = non_null(member(defn, "timestamps"));
  if (ts == nullptr) return true;
  if (ts->is_boolean()) return ts->get<bool>();
  if (ts->is_string() && (*ts == "s" || *ts == "ms")) return true;
  fail(kTimestampsInvalid, {json_text(*ts)});
}

// A missing key takes a default, so a relation "lessons" declared as {} becomes type "many",
// localField "_id" and foreignField "lessons", with an empty model.
RelationDef relation_from(const std::string& name, const JsonValue& def) {
  RelationDef rel;
  rel.model = text_or(def, "model", "");
  rel.type = text_or(def, "type", "many");
  rel.local_field = text_or(def, "localField", "_id");
  rel.foreign_field = text_or(def, "foreignField", name);
  rel.read = name_list(member(def, "read"));
  return rel;
}

// Checks are ordered so that each later one can rely on the earlier ones: no fn or asyncFn, an
// object with exactly one operator key, a listed operator, and a non-empty path text other than
// "*". The relation named before any dot must exist in `relations`.
void validate_agg(const std::string& column, const ComputeDef& compute, const JsonValue& agg,
                  const NameMap<RelationDef>& relations) {
  if (compute.is_fn || compute.is_async) fail(kAggWithFn, {column});
  if (!agg.is_object()) fail(kAggNotObject, {column});
  if (agg.size() != 1) fail(kAggOneKey, {column});
  // The object holds exactly one member at this point, so begin() is that operator and its path.
  const auto& [op, value] = *agg.get_ref<const JsonObject&>().begin();
  if (std::find(kAggOperators.begin(), kAggOperators.end(), op) == kAggOperators.end()) {
    fail(kAggOperator, {column, op});
  }
  if (!value.is_string() || value == "" || value == "*") fail(kAggPathText, {column});
  const std::string& path = value.get_ref<const std::string&>();
  // Worked cases: with "lessons.duration", dot is 7, the relation is "lessons" and the rest is
  // "duration", which is valid for $sum but refused for $count. "lessons.a.b" fails the depth
  // check, and a bare "lessons" is accepted only for $count.
  const size_t dot = path.find('.');
  const std::string relation = path.substr(0, dot);
  if (relations.find(relation) == relations.end()) fail(kAggUnknownRelation, {column, relation});
  if (dot != std::string::npos) {
    const std::string_view rest = std::string_view(path).substr(dot + 1);
    if (rest.empty() || rest.find('.') != std::string_view::npos) fail(kAggPathDepth, {column, path});
    if (op == "$count") fail(kAggCountField, {column});
  } else if (op != "$count") {
    fail(kAggNeedsField, {column, op});
  }
}

// is_fn and is_async are read before agg because validate_agg refuses an aggregate declared
// together with either of them.
ComputeDef compute_from(const std::string& name, const JsonValue& def, const NameMap<RelationDef>& relations) {
  ComputeDef compute;
  compute.is_fn = truthy_member(def, "fn");
  compute.is_async = truthy_member(def, "asyncFn");
  compute.type = non_empty_text(def, "type").value_or("any");
  compute.fn_ref = non_empty_text(def, "fnRef");
  // A missing or unreadable "depends" becomes an empty list rather than staying absent.
  compute.depends = name_list(member(def, "depends")).value_or(std::vector<std::string>{});
  compute.read = name_list(member(def, "read"));
  // A falsy agg is treated as absent and is neither validated nor stored.
  if (const JsonValue* agg = member(def, "agg"); agg != nullptr && is_truthy(*agg)) {
    validate_agg(name, compute, *agg, relations);
    compute.agg = *agg;
  }
  return compute;
}

}  // namespace

bool Schema::id_is_autoincrement() const {
  const FieldDef* id = field("_id");
  return id != nullptr && id->strategy == "autoincrement";
}

// A single key column such as ["user_id"] gives "user_id", while a composite key or no key gives
// "_id".
std::string_view Schema::id_column() const {
  if (primary_key && primary_key->size() == 1) return primary_key->front();
  return "_id";
}

const FieldDef* Schema::field(std::string_view name) const {
  auto it = fields.find(name);
  return it == fields.end() ? nullptr : &it->second;
}

const RelationDef* Schema::relation(std::string_view name) const {
  auto it = relations.find(name);
  return it == relations.end() ? nullptr : &it->second;
}

// computes is a vector of pairs, so the lookup is a linear scan that returns the first column with
// that name.
const ComputeDef* Schema::compute(std::string_view name) const {
  for (const auto& [column, def] : computes) {
    if (column == name) return &def;
  }
  return nullptr;
}

std::optional<std::string> Schema::effective_namespace() const {
  if (!namespace_ || namespace_->empty()) return std::nullopt;
  return namespace_;
}

// A text value is shorthand for the type alone, and an object is the full form. Any other value
// fails, and a missing or non-object "fields" gives an empty map.
NameMap<FieldDef> normalize_fields(const JsonValue* fields) {
  NameMap<FieldDef> out;
  if (fields == nullptr || !fields->is_object()) return out;
  for (const auto& [name, def] : fields->items()) {
    if (def.is_string()) {
      FieldDef field;
      field.type = def.get<std::string>();
      out.emplace(name, std::move(field));
    } else if (def.is_object()) {
      out.emplace(name, field_from_object(name, def));
    } else {
      fail(kFieldDefInvalid, {name});
    }
  }
  return out;
}

Schema build_schema(const JsonValue& defn, const std::string& name, const std::string& collection) {
  Schema schema;
  schema.name = name;
  schema.collection = collection;
  schema.timestamps = read_timestamps(defn);
  schema.fields = normalize_fields(member(defn, "fields"));
  // try_emplace leaves a host's own createdAt or updatedAt definition untouched and only adds
  // number fields where they are missing.
  if (schema.timestamps) {
    for (const char* ts : {"createdAt", "updatedAt"}) {
      FieldDef field;
      field.type = "number";
      schema.fields.try_emplace(ts, std::move(field));
    }
  }
  if (const JsonValue* relations = member(defn, "relations"); relations && relations->is_object()) {
    for (const auto& [rel_name, def] : relations->items()) {
      schema.relations.emplace(rel_name, relation_from(rel_name, def));
    }
  }
  // Relations are read first because compute_from checks each aggregate's relation against
  // schema.relations.
  if (const JsonValue* computes = member(defn, "computes"); computes && computes->is_object()) {
    schema.computes.reserve(computes->size());
    for (const auto& [column, def] : computes->items()) {
      schema.computes.emplace_back(column, compute_from(column, def, schema.relations));
    }
  }
  schema.id_prefix = text_or(defn, "idPrefix", "");
  schema.read = name_list(member(defn, "read"));
  schema.write = name_list(member(defn, "write"));
  // An "indexes" value that is not an array is ignored, which leaves the list empty.
  if (const JsonValue* indexes = member(defn, "indexes"); indexes && indexes->is_array()) {
    schema.indexes = indexes->get<JsonArray>();
  }
  if (const std::string* ds = text_member(defn, "datasource")) schema.datasource = *ds;
  if (const std::string* ns = text_member(defn, "namespace")) schema.namespace_ = *ns;
  schema.primary_key = name_list(member(defn, "primaryKey"));
  // After the shapes normalization itself refuses, whose messages come first.
  check_definition_keys(defn, name);
  return schema;
}

// Only these exact spellings get a zero value. "int" gives 0 and "array" gives [], while
// "integer", "number", "bool", "text" or "" fall through to null.
JsonValue get_default(std::string_view type) {
  if (type == "int" || type == "long" || type == "float" || type == "double") return 0;
  if (type == "string") return "";
  if (type == "boolean") return false;
  if (type == "array") return JsonValue::array();
  if (type == "object") return JsonValue::object();
  return nullptr;
}

}  // namespace velmora
