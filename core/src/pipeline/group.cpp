/*
 * Turns a group argument {by, agg} into a GroupSpec and then into the stage list of a grouped
 * query. parse checks each key (a scalar field, an object sub-path, or a path through a to-one
 * relation) and each alias and aggregate, and must finish first, since every later check and
 * rewrite reads the spec. build_stages validates the selection, having and sort against the spec,
 * then emits joins, the condition match, $group, a keyless fallback row, the having match, order
 * and $project. $group keeps keys under _id, so renamed moves having and sort keys there and
 * projection moves them back out.
 */
#include "pipeline/group.hpp"

#include <algorithm>
#include <set>

#include "access/access.hpp"
#include "access/read.hpp"
#include "command/cmd.hpp"
#include "error.hpp"
#include "pipeline/lookup.hpp"
#include "pipeline/projection.hpp"
#include "pipeline/util.hpp"
#include "schema/registry.hpp"
#include "schema/validate.hpp"
#include "sort_keys.hpp"
#include "text.hpp"

namespace velmora::group {
namespace {

// Message templates for fail; each "{}" is filled, in order, from the list passed beside the
// template.
constexpr std::string_view kGroupNotObject = "$group 参数必须是对象 { by, agg }";
constexpr std::string_view kByNotArray = "$group.by 必须是字段名数组（省略 / [] = 全表单组）";
constexpr std::string_view kByNotText = "$group.by 的元素必须是字段名字符串";
constexpr std::string_view kByRelation = "$group 的 by 键 \"{}\" 是关系名（分组键仅支持标量域，不支持关系字段）";
constexpr std::string_view kByManyRelation =
    "$group 的 by 键 \"{}\" 走 many 关系 \"{}\"（会扇出行数破坏聚合语义；仅支持 one 关系路径）";
constexpr std::string_view kByRelationField = "$group 的 by 键 \"{}\" 引用了关系 \"{}\" 的 schema 外字段 \"{}\"";
constexpr std::string_view kByUnknown = "$group 的 by 键 \"{}\" 引用了 schema 外字段 \"{}\"";
constexpr std::string_view kByArray = "$group 的 by 键 \"{}\" 是数组字段（分组键仅支持标量域）";
constexpr std::string_view kByObject = "$group 的 by 键 \"{}\" 是对象字段（须用点号路径指明子字段，如 \"{}.<子字段>\"）";
constexpr std::string_view kByScalarPath = "$group 的 by 键 \"{}\" 是标量字段 \"{}\" 下的点号路径（只有对象字段有子字段）";
constexpr std::string_view kByObjectPathFeature = "$group.by object 点号路径";
constexpr std::string_view kByDuplicate = "$group.by 存在重复键 \"{}\"";
constexpr std::string_view kAggNotObject = "$group.agg 必须是对象 { 别名: { 算子: 字段 } }";
constexpr std::string_view kAliasEmpty = "$group.agg 的别名不能为空";
constexpr std::string_view kAliasKey = "$group.agg 别名 \"{}\" 与 by 键冲突";
constexpr std::string_view kAliasName = "$group.agg 别名 \"{}\" 不能为 _id、含点号或以 $ 开头（分组结果的字段名）";
constexpr std::string_view kAggDefNotObject = "$group.agg \"{}\" 的定义必须是对象";
constexpr std::string_view kAggOneOperator = "$group.agg \"{}\" 必须恰有一个算子键";
constexpr std::string_view kAggOperator = "$group.agg \"{}\" 的算子 {} 不在白名单（$count/$sum/$avg/$min/$max）";
constexpr std::string_view kAggOperand = "$group.agg \"{}\"（{}）必须带标量字段名（$count 可用 \"*\"）";
constexpr std::string_view kAggRelation = "$group 的 agg \"{}\"（{}）引用了关系 \"{}\"（仅支持标量字段）";
constexpr std::string_view kAggDotted = "$group 的 agg \"{}\"（{}）字段 \"{}\" 不可为点号路径（仅支持标量字段）";
constexpr std::string_view kAggUnknown = "$group 的 agg \"{}\"（{}）引用了 schema 外字段 \"{}\"";
constexpr std::string_view kAggNotScalar = "$group 的 agg \"{}\"（{}）字段 \"{}\" 必须是标量字段";
constexpr std::string_view kGroupEmpty = "$group 至少需要 by 键或 agg 别名之一";

constexpr std::string_view kHavingNotObject = "$having 必须是条件对象";
constexpr std::string_view kHavingNeedsArray = "$having 的 {} 需要数组";
constexpr std::string_view kHavingOperator = "$having 不支持操作符 {}（仅可引用 by 键 / agg 别名，支持 $and/$or/$nor）";
constexpr std::string_view kHavingUnknown = "$having 引用了未声明的字段 \"{}\"（仅可引用 by 键 / agg 别名）";

constexpr std::string_view kSelectsRelation = "$group 查询不支持关系字段（选择集仅可为 by 键 / agg 别名，无关系下钻）";
constexpr std::string_view kSelectsNothing = "$group 查询必须显式选择输出字段（by 键 / agg 别名）";
constexpr std::string_view kSelectsUnknown = "选择集字段 \"{}\" 未在 $group 的 by 键 / agg 别名中声明";
constexpr std::string_view kSortUnknown = "$sort 键 \"{}\" 不在 $group 的 by 键 / agg 别名域内";

// The operand that lets $count count every document; it yields an AggDef with no field.
constexpr std::string_view kCountAll = "*";

bool is_accumulator(std::string_view op) {
  return op == "$count" || op == "$sum" || op == "$avg" || op == "$min" || op == "$max";
}

bool is_logical(std::string_view key) { return key == "$and" || key == "$or" || key == "$nor"; }

// Whether `path` is `prefix` or a path below it.
bool covers(std::string_view prefix, std::string_view path) {
  // The character after the prefix must be a dot, so covers("a", "a.b") and covers("a", "a") hold
  // while covers("a", "ab") does not.
  return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '.');
}

// A key through a relation names a relation of the schema before its first
// dot; a field of that name wins, as everywhere a path is read.
const RelationDef* key_relation(const Schema& schema, std::string_view key) {
  const size_t dot = key.find('.');
  if (dot == std::string_view::npos) return nullptr;
  const std::string_view head = key.substr(0, dot);
  // For "owner.name" this returns the relation owner unless the schema also has a field named
  // owner; a key with no dot never goes through a relation.
  return schema.field(head) == nullptr ? schema.relation(head) : nullptr;
}

// The part of a key inside one model (the root, or the related model of
// `relation`): a scalar field, or a path below an object field.
void check_key_path(const Registry& registry, const Schema& model, std::string_view key, std::string_view path,
                    std::string_view relation) {
  // With no dot, substr(0, npos) keeps the whole path, so head is the field itself; for
  // "addr.city" head is "addr".
  const size_t dot = path.find('.');
  const std::string_view head = path.substr(0, dot);
  const FieldDef* field = model.field(head);
  if (field == nullptr) {
    // An empty relation means the root model; inside a related model the message names the
    // relation as well.
    if (relation.empty()) fail(kByUnknown, {key, head});
    fail(kByRelationField, {key, relation, head});
  }
  if (field->type == "array") fail(kByArray, {key});
  if (field->type == "object") {
    if (dot == std::string_view::npos) fail(kByObject, {key, key});
    // A sub-path below an object field passes the checks here, but forbid_t2q is given the
    // registry and this feature name to decide on it.
    forbid_t2q(registry, kByObjectPathFeature);
  } else if (dot != std::string_view::npos) {
    // Only object fields have sub-fields, so "price.x" on a scalar field price is refused.
    fail(kByScalarPath, {key, head});
  }
}

void check_key(const Schema& schema, const Registry& registry, const std::string& key) {
  // A bare relation name is refused, unless a field of the same name shadows it.
  if (schema.field(key) == nullptr && schema.relation(key) != nullptr) fail(kByRelation, {key});
  if (const RelationDef* rel = key_relation(schema, key)) {
    const size_t dot = key.find('.');
    const std::string head = key.substr(0, dot);
    if (rel->type != "one") fail(kByManyRelation, {key, head});
    const Schema& target = registry.get(rel->model);
    // The part after the first dot is checked in the related model: "owner.name" checks "name"
    // against owner's model, and error messages name the relation.
    check_key_path(registry, target, key, std::string_view(key).substr(dot + 1), head);
    return;
  }
  check_key_path(registry, schema, key, key, "");
}

// Checks one definition such as {"$sum": "price"}: exactly one whitelisted operator whose operand
// is a top-level scalar field of the root schema, giving AggDef{"$sum", "price"}. The "*" operand
// is special only for $count; {"$sum": "*"} goes on to the field checks and fails as an unknown
// field.
AggDef parse_aggregate(const Schema& schema, const std::string& alias, const JsonValue& definition) {
  if (!definition.is_object()) fail(kAggDefNotObject, {alias});
  if (definition.size() != 1) fail(kAggOneOperator, {alias});
  const auto& [op, operand] = *definition.get_ref<const JsonObject&>().begin();
  if (!is_accumulator(op)) fail(kAggOperator, {alias, op});
  if (!operand.is_string()) fail(kAggOperand, {alias, op});
  const std::string& field = operand.get_ref<const std::string&>();
  if (op == "$count" && field == kCountAll) return AggDef{op, std::nullopt};
  // The relation check comes before the dot check, so a bare relation name gets the relation
  // message.
  if (schema.field(field) == nullptr && schema.relation(field) != nullptr) fail(kAggRelation, {alias, op, field});
  if (field.find('.') != std::string::npos) fail(kAggDotted, {alias, op, field});
  const FieldDef* def = schema.field(field);
  if (def == nullptr) fail(kAggUnknown, {alias, op, field});
  if (def->type == "object" || def->type == "array") fail(kAggNotScalar, {alias, op, field});
  return AggDef{op, field};
}

// Example: alias "a" clashes with key "a.b" and alias "a.b" with key "a", while alias "ab" and key
// "a" do not.
void check_alias(const GroupSpec& spec, const std::string& alias) {
  if (alias.empty()) fail(kAliasEmpty);
  // A key and an alias that nest into one another would collide in the
  // result document.
  if (std::any_of(spec.by.begin(), spec.by.end(),
                  [&](const std::string& key) { return covers(alias, key) || covers(key, alias); })) {
    fail(kAliasKey, {alias});
  }
  // _id is taken by the group keys in the $group stage, and the alias itself becomes a field name
  // of that stage.
  if (alias == "_id" || alias.starts_with('$') || alias.find('.') != std::string::npos) fail(kAliasName, {alias});
}

// Where a group key sits in the group result.
std::string renamed(const GroupSpec& spec, std::string_view key) {
  // Aliases, and any name that is not a key, stay as they are. With by ["x"] key "x" becomes
  // "_id"; with by ["x", "y.z"] key "y.z" becomes "_id.y.z", matching the nested _id that
  // group_stage builds.
  if (!spec.is_key(key)) return std::string(key);
  if (spec.by.size() == 1) return "_id";
  return concat({"_id.", key});
}

JsonValue rewrite_having(const GroupSpec& spec, const JsonValue& having) {
  // Non-object items, such as those inside a logical array, are kept unchanged.
  if (!having.is_object()) return having;
  JsonValue out = JsonValue::object();
  for (const auto& [key, value] : having.get_ref<const JsonObject&>()) {
    // Only names at this level are renamed: an operator object under a key, such as {"$gt": 3}, is
    // copied as it is, while $and/$or/$nor arrays are rewritten item by item.
    if (is_logical(key) && value.is_array()) {
      JsonValue items = JsonValue::array();
      for (const JsonValue& item : value) items.push_back(rewrite_having(spec, item));
      out[key] = std::move(items);
    } else {
      out[renamed(spec, key)] = value;
    }
  }
  return out;
}

JsonValue rewrite_order(const GroupSpec& spec, const JsonValue& sort) {
  // Renames each sort key with renamed, so a group key sorts by its place under _id.
  return rewrite_sort(sort, [&spec](std::string_view key) { return renamed(spec, key); });
}

// object[p1][p2]...[pn] = value, creating the objects on the way; nothing
// is inserted where a member on the way is not an object.
void insert_nested(JsonValue& object, std::string_view path, JsonValue value) {
  // Example: path "b.c" into {} gives {"b": {"c": value}}; each segment before the last steps one
  // object deeper.
  JsonValue* at = &object;
  size_t start = 0;
  for (size_t dot = path.find('.'); dot != std::string_view::npos; dot = path.find('.', start)) {
    // operator[] inserts a null member when the segment is missing, and that member becomes an
    // object; an existing non-object member stops the walk before anything is written.
    JsonValue& next = (*at)[std::string(path.substr(start, dot - start))];
    if (next.is_null()) next = JsonValue::object();
    if (!next.is_object()) return;
    at = &next;
    start = dot + 1;
  }
  (*at)[std::string(path.substr(start))] = std::move(value);
}

// A field path expression: "price" becomes "$price".
JsonValue field_ref(std::string_view field) { return concat({"$", field}); }

void check_selection(const GroupSpec& spec, const Ast& ast) {
  // Grouped rows have no relations to descend into, and at least one key or alias must be
  // selected.
  if (!ast.relations.empty()) fail(kSelectsRelation);
  if (ast.fields.empty()) fail(kSelectsNothing);
  for (const std::string& field : ast.fields) {
    if (!spec.is_key(field) && !spec.is_alias(field)) fail(kSelectsUnknown, {field});
  }
}

void check_sort(const GroupSpec& spec, const JsonValue& sort) {
  // Sort keys are checked under their query names, before rewrite_order moves group keys under
  // _id.
  for (const SortTerm& entry : sort_keys(sort)) {
    if (!spec.is_key(entry.key) && !spec.is_alias(entry.key)) fail(kSortUnknown, {entry.key});
  }
}

// The lookup of a to-one relation a key passes through. The related
// documents it joins are those the caller may read: a key must not group by
// the fields of a document its owner or row conditions hide.
void append_relation_join(JsonArray& out, std::string_view name, const RelationDef& rel, const Access& access) {
  // The join variable is g_<name>, bound to the local field; the sub-pipeline keeps related rows
  // whose foreign field equals it and which pass the caller's row conditions.
  const Schema& target = access.registry().get(rel.model);
  const std::string var = concat({"g_", name});
  JsonArray matches;
  matches.push_back(rel_match_expr(rel.foreign_field, var, false));
  access.read(target).push_row_conditions(matches);
  JsonArray sub;
  sub.push_back(stage("$match", match_all(std::move(matches))));
  JsonValue body = JsonValue::object();
  body["as"] = name;
  body["from"] = target.collection;
  body["let"] = stage(var, field_ref(rel.local_field));
  body["pipeline"] = std::move(sub);
  out.push_back(stage("$lookup", std::move(body)));
  // After the $unwind, a key such as "owner.name" reads the joined document by the same path;
  // documents with no readable match are kept, with that key absent.
  out.push_back(unwind_stage(name));
}

JsonValue group_stage(const GroupSpec& spec, const std::vector<const std::pair<std::string, AggDef>*>& needed) {
  JsonValue group = JsonValue::object();
  // Example: by ["a", "b.c"] gives _id {"a": "$a", "b": {"c": "$b.c"}}; no keys give _id null, one
  // group over all documents.
  if (spec.by.empty()) {
    group["_id"] = nullptr;
  } else if (spec.by.size() == 1) {
    group["_id"] = field_ref(spec.by.front());
  } else {
    JsonValue id = JsonValue::object();
    for (const std::string& key : spec.by) insert_nested(id, key, field_ref(key));
    group["_id"] = std::move(id);
  }
  // Only the aggregates build_stages found in use get an accumulator, each stored under its alias.
  for (const auto* agg : needed) group[agg->first] = acc_expr(agg->second);
  return stage("$group", std::move(group));
}

// Without keys there is one group over everything, which must give its row
// even when no document matches: counts are 0 there, the rest null.
void append_one_row(JsonArray& out, const std::vector<const std::pair<std::string, AggDef>*>& needed) {
  // Example: needed n = {"$count": "*"} and s = {"$sum": "x"} give the fallback {_id: null, n: 0,
  // s: null}.
  JsonValue fallback = JsonValue{{"_id", nullptr}};
  for (const auto* agg : needed) {
    fallback[agg->first] = agg->second.op == "$count" ? JsonValue(uint64_t{0}) : JsonValue();
  }
  // $facet with an empty sub-pipeline gathers every group row into __rows and emits one document
  // even from no input; the first element of __rows, or the fallback when there is none, becomes
  // the row.
  out.push_back(stage("$facet", JsonValue{{"__rows", JsonValue::array()}}));
  JsonValue first = stage("$arrayElemAt", JsonValue::array({"$__rows", uint64_t{0}}));
  JsonValue root = stage("$ifNull", JsonValue::array({std::move(first), std::move(fallback)}));
  out.push_back(stage("$replaceRoot", JsonValue{{"newRoot", std::move(root)}}));
}

JsonValue projection(const GroupSpec& spec, const Ast& ast) {
  // _id is excluded; the selected keys are copied out of it under their own names.
  JsonValue out = JsonValue{{"_id", uint64_t{0}}};
  const bool one_key = spec.by.size() == 1;
  for (const std::string& field : ast.fields) {
    if (!spec.is_key(field)) continue;
    if (field == "_id") {
      // A key literally named _id: with one key the group _id is that key's value and stays in
      // place; with several it sits at _id._id, where insert_nested put it.
      out["_id"] = one_key ? JsonValue(kProjected) : JsonValue("$_id._id");
    } else {
      // Example: by ["x", "y"] projects x from "$_id.x"; with a single key it reads "$_id"
      // directly.
      out[field] = one_key ? JsonValue("$_id") : JsonValue(concat({"$_id.", field}));
    }
  }
  // A set, not a scan of the selection per alias: both may be long.
  const std::set<std::string_view, std::less<>> selected(ast.fields.begin(), ast.fields.end());
  for (const auto& [alias, agg] : spec.aggregates) {
    if (selected.contains(alias)) out[alias] = kProjected;
  }
  return out;
}

JsonArray build_stages(const GroupSpec& spec, const Ast& ast, const GroupArgs& args, const Schema& schema,
                       const Access& access) {
  // Everything is validated before any stage is built, so a bad selection, having or sort fails
  // without partial output.
  check_selection(spec, ast);
  if (args.having != nullptr) {
    validate_condition(*args.having);
    if (access.registry().text2query()) refuse_nested_quantifiers(*args.having);
    validate_having(spec, *args.having);
  }
  if (args.sort != nullptr) check_sort(spec, *args.sort);

  // Only the aggregates the result shows, the having tests or the sort
  // orders by are computed.
  std::set<std::string, std::less<>> used(ast.fields.begin(), ast.fields.end());
  if (args.having != nullptr) {
    collect_having_agg_refs(*args.having, [&](std::string_view key) { return spec.is_alias(key); }, used);
  }
  if (args.sort != nullptr) {
    for (std::string_view key : sort_key_names(*args.sort)) used.emplace(key);
  }
  std::vector<const std::pair<std::string, AggDef>*> needed;
  // needed keeps the byte order of spec.aggregates, so the accumulators of $group come out in a
  // stable order.
  for (const auto& agg : spec.aggregates) {
    if (used.contains(agg.first)) needed.push_back(&agg);
  }

  JsonArray out;
  // Several keys through one relation, such as "owner.name" and "owner.age", share one lookup;
  // joined remembers the relation names already added.
  std::set<std::string, std::less<>> joined;
  for (const std::string& key : spec.by) {
    const RelationDef* rel = key_relation(schema, key);
    if (rel == nullptr) continue;
    const std::string name = key.substr(0, key.find('.'));
    if (joined.insert(name).second) append_relation_join(out, name, *rel, access);
  }
  // The condition was checked with the query's other arguments.
  if (args.condition != nullptr) out.push_back(stage("$match", *args.condition));
  // The joins and the condition come before $group, so the condition filters documents, while the
  // having $match after it filters groups.
  out.push_back(group_stage(spec, needed));
  if (spec.by.empty()) append_one_row(out, needed);
  // Group keys in the having are renamed to their _id paths; aliases keep their names.
  if (args.having != nullptr) out.push_back(stage("$match", rewrite_having(spec, *args.having)));
  const std::optional<JsonValue> sort = args.sort ? std::optional(rewrite_order(spec, *args.sort)) : std::nullopt;
  // The sort is rewritten the same way; skip and limit then count groups, not documents.
  append_order(out, sort ? &*sort : nullptr, args.skip, args.limit);
  // The $project comes last, so having and sort can still read aggregates that the selection
  // leaves out.
  out.push_back(stage("$project", projection(spec, ast)));
  return out;
}

// Whether a stage document carries the given operator, as in holds(s, "$group").
bool holds(const JsonValue& stage, std::string_view key) { return stage_value(stage, key) != nullptr; }

}  // namespace

// Only names are checked here: a value such as {"$gt": 3} under a key is not inspected, and the
// items of a logical array that are objects are checked recursively.
void validate_having(const GroupSpec& spec, const JsonValue& having) {
  if (!having.is_object()) fail(kHavingNotObject);
  for (const auto& [key, value] : having.get_ref<const JsonObject&>()) {
    if (is_logical(key)) {
      if (!value.is_array()) fail(kHavingNeedsArray, {key});
      for (const JsonValue& item : value) {
        if (item.is_object()) validate_having(spec, item);
      }
    } else if (key.starts_with('$')) {
      // Any other operator at this level, such as $expr, is refused.
      fail(kHavingOperator, {key});
    } else if (!spec.is_key(key) && !spec.is_alias(key)) {
      fail(kHavingUnknown, {key});
    }
  }
}

JsonValue acc_expr(const AggDef& def) {
  // Example for {"$count": "price"}: values 3, null and a missing field give $ifNull results 3,
  // null and null, so the $cond adds 1, 0 and 0 and the count is 1.
  if (def.op == "$count") {
    if (!def.field) return stage("$sum", uint64_t{1});
    // Documents whose field is present and not null.
    JsonValue value = stage("$ifNull", JsonValue::array({field_ref(*def.field), nullptr}));
    JsonValue is_null = stage("$eq", JsonValue::array({std::move(value), nullptr}));
    return stage("$sum", stage("$cond", JsonValue::array({std::move(is_null), uint64_t{0}, uint64_t{1}})));
  }
  // For an AggDef from parse_aggregate, which admits only the five whitelisted operators, any op
  // other than these three is $max.
  const bool named = def.op == "$sum" || def.op == "$avg" || def.op == "$min";
  const std::string_view op = named ? std::string_view(def.op) : std::string_view("$max");
  return stage(op, field_ref(*def.field));
}

// Linear scan over the keys in their given order.
bool GroupSpec::is_key(std::string_view name) const { return std::find(by.begin(), by.end(), name) != by.end(); }

// lower_bound needs aggregates sorted by alias; parse appends them in the agg object's iteration
// order, so that order must be byte order.
bool GroupSpec::is_alias(std::string_view name) const {
  // The aliases are in byte order.
  const auto it = std::lower_bound(aggregates.begin(), aggregates.end(), name,
                                   [](const auto& agg, std::string_view key) { return agg.first < key; });
  return it != aggregates.end() && it->first == name;
}

GroupSpec parse(const Schema& schema, const JsonValue& group, const Registry& registry) {
  if (!group.is_object()) fail(kGroupNotObject);
  GroupSpec spec;
  // non_null(member(...)) treats a missing and a null by alike, as an omitted list.
  if (const JsonValue* by = non_null(member(group, "by"))) {
    if (!by->is_array()) fail(kByNotArray);
    for (const JsonValue& item : *by) {
      if (!item.is_string()) fail(kByNotText);
      const std::string& key = item.get_ref<const std::string&>();
      check_key(schema, registry, key);
      // Each key is checked against the schema first, then for a duplicate among the keys already
      // accepted.
      if (spec.is_key(key)) fail(kByDuplicate, {key});
      spec.by.push_back(key);
    }
  }
  if (const JsonValue* agg = non_null(member(group, "agg"))) {
    if (!agg->is_object()) fail(kAggNotObject);
    // Aliases are checked only after every by key is in spec.by, so check_alias sees all keys.
    for (const auto& [alias, definition] : agg->get_ref<const JsonObject&>()) {
      check_alias(spec, alias);
      spec.aggregates.emplace_back(alias, parse_aggregate(schema, alias, definition));
    }
  }
  // Either part alone is enough: keys without aggregates give the distinct key values, and
  // aggregates without keys give one row over all documents.
  if (spec.by.empty() && spec.aggregates.empty()) fail(kGroupEmpty);
  return spec;
}

JsonArray grouped_pipeline(const Schema& schema, const JsonValue& group, const Ast& ast, const GroupArgs& args,
                           const Access& access) {
  const GroupSpec spec = parse(schema, group, access.registry());
  return build_stages(spec, ast, args, schema, access);
}

JsonValue sort_fields(const JsonValue& group, const JsonValue& sort) {
  // Reads the raw group argument rather than a GroupSpec, so it can run before parse; a missing or
  // non-object agg leaves every sort key counted as a field.
  const JsonValue* agg = member(group, "agg");
  if (agg == nullptr || !agg->is_object()) return sort;
  // Keys keep their names; the third argument is true exactly for keys that are not members of
  // agg.
  return rewrite_sort(
      sort, [](std::string_view key) { return std::string(key); },
      [agg](std::string_view key) { return !agg->contains(key); });
}

// Example: [$lookup, $unwind, $match, $group, $match having, $sort, $limit, $project] keeps the
// first five and appends {"$count": name}; the keyless $facet and $replaceRoot are kept too, so a
// keyless group counts one row.
JsonArray count_stages(const JsonArray& grouped, std::string_view name) {
  JsonArray out;
  bool after_group = false;
  for (const JsonValue& s : grouped) {
    // Stages before $group are kept whatever they are; only after it does an ordering or
    // projection stage end the copy.
    after_group = after_group || holds(s, "$group");
    if (after_group && (holds(s, "$sort") || holds(s, "$skip") || holds(s, "$limit") || holds(s, "$project"))) {
      break;
    }
    out.push_back(s);
  }
  out.push_back(stage("$count", std::string(name)));
  return out;
}

}  // namespace velmora::group
