/*
 * Checks host-supplied conditions, sorts and aggregation pipelines before they reach a command,
 * stopping at the first violation through fail or, for text2query shapes, forbid_t2q_shape. Every
 * tree scan runs on Walk, an explicit stack of iterator frames where the caller decides item by
 * item whether to descend. validate_condition, refuse_nested_quantifiers and foreign_read_stage
 * enter everything. validate_condition_shape and relation_predicate_key enter only logical-group
 * arrays and their object elements, plus "$not" objects for relations. Field shape checks use
 * root_field_type to look up the schema type of the key's segment before its first dot, and they
 * skip "$" keys and relation keys.
 */
#include "schema/validate.hpp"

#include <string>
#include <vector>

#include "command/cmd.hpp"
#include "error.hpp"
#include "schema/regex_guard.hpp"
#include "sort_keys.hpp"

namespace velmora {
namespace {

// Message templates for fail and format_message; each "{}" is filled in order from the argument
// list.
constexpr std::string_view kEmptyLogicalGroup = "{} 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）";
constexpr std::string_view kDeniedOperator =
    "条件包含被拒绝的操作符 {}（服务端执行类，命中拒绝名单）：请改用结构化条件";
constexpr std::string_view kWriteStage = "聚合阶段 {}（写副作用）被拒绝：不允许在查询/聚合中写落盘";
constexpr std::string_view kArrayIndexPath =
    "数组字段索引路径 \"{}\" 不支持过滤条件（各后端数组索引语义不一致；请改用整值过滤或对象点号路径）";

// Label and detail pairs for refuse_shape; the detail's single placeholder takes the condition or
// sort key.
constexpr std::string_view kArrayFieldLabel = "U1 数组字段条件";
constexpr std::string_view kArrayFieldDetail = "数组字段 \"{}\" 不支持过滤条件（U1/D2）";
constexpr std::string_view kObjectFieldLabel = "U2 对象字段条件";
constexpr std::string_view kObjectFieldDetail = "对象字段 \"{}\" 不支持过滤条件（U2/D2）";
constexpr std::string_view kObjectPathLabel = "U3 对象点号路径条件";
constexpr std::string_view kObjectPathDetail = "对象点号路径 \"{}\" 不支持过滤条件（U3/D2）";
constexpr std::string_view kObjectSortLabel = "U4 对象点号路径排序";
constexpr std::string_view kObjectSortDetail = "对象点号路径 \"{}\" 不支持排序（U4/D2）";
constexpr std::string_view kNestedQuantifierLabel = "正则嵌套量词";
// The two placeholders take the pattern and then the key, in the order refuse_nested_quantifiers
// passes them.
constexpr std::string_view kNestedQuantifierDetail =
    "$regex 模式 \"{}\"（\"{}\"）重复了含量词或分支的分组（指数级回溯）";

// "$not" is not a group here; relation_predicate_key handles it on its own branch.
bool is_logical_group(std::string_view key) { return key == "$or" || key == "$and" || key == "$nor"; }

bool is_denied_operator(std::string_view key) {
  return key == "$where" || key == "$function" || key == "$accumulator";
}

bool is_dotted(std::string_view key) { return key.find('.') != std::string_view::npos; }

// Depth-first, in iteration order, with the pending containers on the heap.
// `next` yields the members of objects (with their key) and the elements of
// arrays (without one); the caller descends into an item by `enter`ing it
// before asking for the next one.
class Walk {
 public:
  // Frames hold iterators into the value, and next hands out pointers into it, so the root must
  // outlive the walk and stay unmodified while it runs.
  explicit Walk(const JsonValue& root) { enter(root); }

  // Scalars push nothing, so callers may enter every item; an empty container pushes a frame that
  // next pops at once.
  void enter(const JsonValue& value) {
    if (value.is_structured()) frames_.push_back({value.cbegin(), value.cend(), value.is_object()});
  }

  // The top frame is advanced before returning, so a later enter pushes the child above the
  // parent's remaining members, which resume once the child is exhausted.
  bool next(const std::string*& key, const JsonValue*& value) {
    while (!frames_.empty()) {
      Frame& top = frames_.back();
      if (top.it == top.end) {
        frames_.pop_back();
        continue;
      }
      key = top.object ? &top.it.key() : nullptr;
      value = &*top.it;
      ++top.it;
      return true;
    }
    return false;
  }

 private:
  struct Frame {
    JsonValue::const_iterator it;
    JsonValue::const_iterator end;
    bool object;
  };
  std::vector<Frame> frames_;
};

// A text2query shape refusal; the detail is only built when it is raised.
void refuse_shape(bool text2query, std::string_view label, std::string_view detail, std::string_view key) {
  // With text2query false nothing is refused and the detail message is never formatted.
  if (text2query) forbid_t2q_shape(true, label, format_message(detail, {key}));
}

void check_field_shape(const Schema& schema, std::string_view key, bool text2query) {
  const std::optional<std::string_view> type = root_field_type(schema, key);
  // Keys whose root segment is not a schema field pass unchecked, as do fields of types other than
  // object and array.
  if (!type) return;
  if (*type == "object") {
    if (is_dotted(key)) {
      refuse_shape(text2query, kObjectPathLabel, kObjectPathDetail, key);
    } else {
      refuse_shape(text2query, kObjectFieldLabel, kObjectFieldDetail, key);
    }
  } else if (*type == "array") {
    // A dotted path into an array field, e.g. "tags.0", is refused in every profile; fail throws,
    // so only undotted array keys reach the next line.
    if (is_dotted(key)) fail(kArrayIndexPath, {key});
    refuse_shape(text2query, kArrayFieldLabel, kArrayFieldDetail, key);
  }
}

}  // namespace

void validate_condition(const JsonValue& condition) {
  Walk walk(condition);
  const std::string* key = nullptr;
  const JsonValue* value = nullptr;
  // Every key at every depth is checked: in {"$and": [{"$where": ...}]} the inner key is refused
  // when the walk reaches it.
  while (walk.next(key, value)) {
    if (key != nullptr) {
      // Only an empty array is refused; "$or": [{}] passes this test.
      if (is_logical_group(*key) && value->is_array() && value->empty()) fail(kEmptyLogicalGroup, {*key});
      if (is_denied_operator(*key)) fail(kDeniedOperator, {*key});
      if (const std::string* pattern = regex_pattern(*key, *value)) check_regex_length(*key, *pattern);
    }
    walk.enter(*value);
  }
}

void validate_condition_shape(const Schema& schema, const JsonValue& condition, bool text2query) {
  // A non-object condition also returns before the nested-quantifier check at the end.
  if (!condition.is_object()) return;
  Walk walk(condition);
  const std::string* key = nullptr;
  const JsonValue* value = nullptr;
  while (walk.next(key, value)) {
    if (key == nullptr) {
      // An element of a logical group: only an object is a condition.
      if (value->is_object()) walk.enter(*value);
    } else if (is_logical_group(*key)) {
      if (value->is_array()) walk.enter(*value);
    } else if (!key->starts_with('$') && schema.relation(*key) == nullptr) {
      check_field_shape(schema, *key, text2query);
    }
  }
  // A separate full-depth walk, run only after the shape walk has finished without refusing.
  if (text2query) refuse_nested_quantifiers(condition);
}

void refuse_nested_quantifiers(const JsonValue& condition) {
  Walk walk(condition);
  const std::string* key = nullptr;
  const JsonValue* value = nullptr;
  while (walk.next(key, value)) {
    // Array elements carry no key, so only object members can yield a pattern; elements are still
    // entered.
    const std::string* pattern = key != nullptr ? regex_pattern(*key, *value) : nullptr;
    if (pattern != nullptr && has_nested_quantifier(*pattern)) {
      forbid_t2q_shape(true, kNestedQuantifierLabel, format_message(kNestedQuantifierDetail, {*pattern, *key}));
    }
    walk.enter(*value);
  }
}

void validate_sort_shape(const Schema& schema, const JsonValue& sort, bool text2query) {
  // Runs before the profile test so that a malformed sort is refused in every profile.
  const std::vector<SortTerm> keys = sort_keys(sort);
  if (!text2query) return;
  for (const SortTerm& entry : keys) {
    const std::string_view key = entry.key;
    if (!is_dotted(key) || schema.relation(key) != nullptr) continue;
    // A nullopt type compares unequal to "object", so dotted keys on fields the schema lacks pass.
    if (root_field_type(schema, key) == "object") refuse_shape(true, kObjectSortLabel, kObjectSortDetail, key);
  }
}

void validate_pipeline_stages(const JsonArray& stages) {
  for (const JsonValue& stage : stages) {
    // Each item of an array stage is checked as a condition; stages that are neither arrays nor
    // objects are skipped.
    if (stage.is_array()) {
      for (const JsonValue& item : stage) validate_condition(item);
    } else if (stage.is_object()) {
      for (const auto& [op, argument] : stage.get_ref<const JsonObject&>()) {
        // fail throws, so the argument of a write stage is never walked.
        if (op == "$merge" || op == "$out") fail(kWriteStage, {op});
        validate_condition(argument);
      }
    }
  }
}

const std::string* foreign_read_stage(const JsonArray& stages) {
  for (const JsonValue& stage : stages) {
    Walk walk(stage);
    const std::string* key = nullptr;
    const JsonValue* value = nullptr;
    while (walk.next(key, value)) {
      // Matches at any depth, so a "$lookup" inside a "$facet" branch or a nested pipeline is
      // found; the returned pointer points into stages.
      if (key != nullptr && (*key == "$lookup" || *key == "$graphLookup" || *key == "$unionWith")) return key;
      walk.enter(*value);
    }
  }
  return nullptr;
}

// Follows the route of validate_condition_shape plus "$not" objects; a non-relation field key is
// neither entered nor returned, and the result points into condition.
const std::string* relation_predicate_key(const Schema& schema, const JsonValue& condition) {
  if (!condition.is_object()) return nullptr;
  Walk walk(condition);
  const std::string* key = nullptr;
  const JsonValue* value = nullptr;
  while (walk.next(key, value)) {
    if (key == nullptr) {
      if (value->is_object()) walk.enter(*value);
    } else if (is_logical_group(*key)) {
      if (value->is_array()) walk.enter(*value);
    } else if (*key == "$not") {
      if (value->is_object()) walk.enter(*value);
    } else if (schema.relation(*key) != nullptr) {
      return key;
    }
  }
  return nullptr;
}

bool has_relation_predicate(const Schema& schema, const JsonValue& condition) {
  return relation_predicate_key(schema, condition) != nullptr;
}

std::optional<std::string_view> root_field_type(const Schema& schema, std::string_view key) {
  // Without a dot, find yields npos and substr keeps the whole key; "address.city" looks up
  // "address".
  const FieldDef* field = schema.field(key.substr(0, key.find('.')));
  if (field == nullptr) return std::nullopt;
  return field->type;
}

}  // namespace velmora
