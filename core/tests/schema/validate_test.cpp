/*
 * Tests the query validators. validate_condition looks for empty logical groups and denied
 * operators. validate_condition_shape and validate_sort_shape check what each field type allows
 * under the standard and text2query profiles. validate_pipeline_stages looks for write stages.
 * has_relation_predicate and root_field_type are also covered. One Post schema, built once, backs
 * all the schema-aware checks, and error_of reduces each run to its CoreError message or "". The
 * final test nests values 300000 levels deep.
 */
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "error.hpp"
#include "schema/definition.hpp"
#include "schema/validate.hpp"

namespace velmora {
namespace {


// t: an array field, m: an object field, name: a text field; author and the
// dotted "m.link" are relations.
const Schema& schema() {
  // A function-local static, built on the first call and shared by every test afterwards.
  // Timestamps are on, so createdAt exists as a number field.
  static const Schema s = build_schema(R"({
    "name": "Post",
    "fields": {"t": "array", "m": {"type": "object"}, "name": "string", "untyped": {}},
    "relations": {"author": {"model": "User"}, "m.link": {"model": "Link"}}
  })"_json, "Post", "posts");
  return s;
}

// A run that throws nothing returns "", the same marker Case::expected uses for a passing value.
std::string error_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const CoreError& e) {
    return e.message();
  }
  return "";
}

// Expected-message builders, one for each kind of violation, each inserting the key it reports.
std::string empty_group(const std::string& key) {
  return key + " 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）";
}
std::string denied(const std::string& key) {
  return "条件包含被拒绝的操作符 " + key + "（服务端执行类，命中拒绝名单）：请改用结构化条件";
}
std::string write_stage(const std::string& key) {
  return "聚合阶段 " + key + "（写副作用）被拒绝：不允许在查询/聚合中写落盘";
}
std::string array_index(const std::string& key) {
  return "数组字段索引路径 \"" + key + "\" 不支持过滤条件（各后端数组索引语义不一致；请改用整值过滤或对象点号路径）";
}
// Text2query refusals share this prefix and bracketed label. u1 to u4 supply the label and detail
// for array fields, object fields, object dot paths and dot-path sorts.
std::string shape(const std::string& label, const std::string& detail) {
  return "ERR_TEXT2QUERY:text2query 档功能收缩 [" + label + "]：" + detail;
}
std::string u1(const std::string& key) {
  return shape("U1 数组字段条件", "数组字段 \"" + key + "\" 不支持过滤条件（U1/D2）");
}
std::string u2(const std::string& key) {
  return shape("U2 对象字段条件", "对象字段 \"" + key + "\" 不支持过滤条件（U2/D2）");
}
std::string u3(const std::string& key) {
  return shape("U3 对象点号路径条件", "对象点号路径 \"" + key + "\" 不支持过滤条件（U3/D2）");
}
std::string u4(const std::string& key) {
  return shape("U4 对象点号路径排序", "对象点号路径 \"" + key + "\" 不支持排序（U4/D2）");
}

struct Case {
  const char* name;
  JsonValue value;
  std::string expected;  // "" when the value passes
};

// gtest picks up this PrintTo through argument-dependent lookup, so a failure shows the case name
// instead of the JSON.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string case_name(const testing::TestParamInfo<Case>& info) { return info.param.name; }

class ValidateCondition : public testing::TestWithParam<Case> {};

TEST_P(ValidateCondition, FirstViolation) {
  EXPECT_EQ(error_of([] { validate_condition(GetParam().value); }), GetParam().expected);
}

// The walk goes depth first and steps into arrays, visiting keys in sorted order, so "$and" is
// reported before "$where". An empty $or, $and or $nor array fails. A group that is not an array,
// a group holding an empty object, and other empty arrays all pass. $where, $function and
// $accumulator fail as keys at any depth, but not as string values.
INSTANTIATE_TEST_SUITE_P(
    Validate, ValidateCondition,
    testing::Values(
        Case{"empty_or", R"({"$or": []})"_json, empty_group("$or")},
        Case{"empty_and", R"({"a": 1, "$and": []})"_json, empty_group("$and")},
        Case{"empty_nor_nested_in_arrays", R"([[{"x": {"$nor": []}}]])"_json, empty_group("$nor")},
        Case{"group_with_empty_condition", R"({"$or": [{}]})"_json, ""},
        Case{"group_not_an_array", R"({"$or": {}, "$and": null})"_json, ""},
        Case{"other_empty_arrays", R"({"$in": [], "tags": []})"_json, ""},
        Case{"where_nested_in_field", R"({"a": {"b": {"$where": "sleep 1"}}})"_json, denied("$where")},
        Case{"function_in_array", R"({"$expr": [{"$function": {}}]})"_json, denied("$function")},
        Case{"accumulator", R"({"$group": {"x": {"$accumulator": {}}}})"_json, denied("$accumulator")},
        Case{"expr_passes", R"({"$expr": {"$gt": ["$a", 1]}})"_json, ""},
        Case{"denied_word_as_value", R"({"op": "$where", "list": ["$function"]})"_json, ""},
        Case{"key_order", R"({"$where": 1, "$and": []})"_json, empty_group("$and")},
        // Depth first: a violation deep under an earlier key wins over a later key.
        Case{"depth_first", R"({"a": {"z": {"$or": []}}, "b": {"$where": 1}})"_json, empty_group("$or")},
        Case{"array_element_order", R"([{"$where": 1}, {"$or": []}])"_json, denied("$where")},
        Case{"scalar", "text", ""}, Case{"null", nullptr, ""}),
    case_name);

struct ShapeCase {
  const char* name;
  JsonValue condition;
  std::string standard;   // expected in the standard profile
  std::string text2query; // expected in the text2query profile
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class ValidateConditionShape : public testing::TestWithParam<ShapeCase> {};

// Each condition is checked once in each profile, and the last argument selects text2query.
TEST_P(ValidateConditionShape, ByProfile) {
  const ShapeCase& c = GetParam();
  EXPECT_EQ(error_of([&] { validate_condition_shape(schema(), c.condition, false); }), c.standard);
  EXPECT_EQ(error_of([&] { validate_condition_shape(schema(), c.condition, true); }), c.text2query);
}

// Array index paths such as "t.0" fail in both profiles; whole array or object fields and object
// dot paths fail only under text2query. Relation keys (including the dotted relation "m.link"),
// operators other than groups, values under a field, and text, untyped or unknown roots are left
// alone. Groups are entered only when they are arrays, and only their object elements are checked.
INSTANTIATE_TEST_SUITE_P(
    Validate, ValidateConditionShape,
    testing::Values(
        ShapeCase{"array_field", R"({"t": "x"})"_json, "", u1("t")},
        ShapeCase{"array_index", R"({"t.0": "x"})"_json, array_index("t.0"), array_index("t.0")},
        ShapeCase{"object_field", R"({"m": {"a": 1}})"_json, "", u2("m")},
        ShapeCase{"object_path", R"({"m.a.b": 1})"_json, "", u3("m.a.b")},
        ShapeCase{"other_types", R"({"name": 1, "name.x": 1, "untyped": 1, "createdAt": 1, "nope.x": 1})"_json, "",
                  ""},
        ShapeCase{"relations_skipped", R"({"author": {"t": 1}, "author.t": 1, "m.link": 1})"_json, "", ""},
        ShapeCase{"operators_skipped", R"({"$expr": {"$gt": ["$t", 1]}, "$not": {"t.0": 1}, "$text": {"m": 1}})"_json,
                  "", ""},
        ShapeCase{"field_condition_not_entered", R"({"name": {"t.0": 1}})"_json, "", ""},
        ShapeCase{"inside_groups", R"({"$and": [{"$or": [{"name": 1}, {"m.a": 1}]}]})"_json, "", u3("m.a")},
        ShapeCase{"group_not_array", R"({"$or": {"t.0": 1}})"_json, "", ""},
        ShapeCase{"group_non_object_elements", R"({"$nor": ["t.0", [{"t.0": 1}], {"t": 1}]})"_json, "", u1("t")},
        ShapeCase{"key_order", R"({"m.a": 1, "t.0": 1})"_json, array_index("t.0"), u3("m.a")},
        // A group's elements come before the keys that follow it.
        ShapeCase{"group_before_later_keys", R"({"$and": [{"t.1": 1}], "m": 1})"_json, array_index("t.1"),
                  array_index("t.1")},
        ShapeCase{"not_an_object", R"([{"t.0": 1}])"_json, "", ""}),
    [](const testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

// Under text2query, only object dot paths are refused for sorting; whole fields, array index
// paths, text paths, relations and unknown roots all pass.
TEST(Validate, SortShape) {
  const auto check = [](const JsonValue& sort, bool text2query) {
    return error_of([&] { validate_sort_shape(schema(), sort, text2query); });
  };
  EXPECT_EQ(check(R"({"m.a": 1})"_json, false), "");
  EXPECT_EQ(check(R"({"m.a": 1})"_json, true), u4("m.a"));
  EXPECT_EQ(check(R"({"m.a": -1, "m.b": 1})"_json, true), u4("m.a"));
  EXPECT_EQ(check(R"({"m": 1, "t.0": 1, "name.x": 1, "author.name": 1, "m.link": 1, "nope.x": 1})"_json, true), "");
  // The ordered form is checked the same way, in its own order.
  EXPECT_EQ(check(R"([["name", 1], ["m.b", -1], ["m.a", 1]])"_json, true), u4("m.b"));
  EXPECT_EQ(check(R"([["name", 1], ["m.b", -1]])"_json, false), "");
  EXPECT_EQ(check(R"([{"m.a": 1}])"_json, false), "sort 列表项 {\"m.a\":1} 不是 [\"键\", 1 或 -1] 对");
}

class ValidatePipelineStages : public testing::TestWithParam<Case> {};

TEST_P(ValidatePipelineStages, FirstViolation) {
  // Each case's value is an array, read by reference as the JsonArray the validator takes.
  const JsonArray& stages = GetParam().value.get_ref<const JsonArray&>();
  EXPECT_EQ(error_of([&] { validate_pipeline_stages(stages); }), GetParam().expected);
}

// $out and $merge stages are refused. Each stage body also goes through the condition checks,
// including inside $lookup pipelines and array stages. The first violation is reported by stage
// order and then member order, and non-object stages pass.
INSTANTIATE_TEST_SUITE_P(
    Validate, ValidatePipelineStages,
    testing::Values(
        Case{"out", R"([{"$match": {"a": 1}}, {"$out": "copy"}])"_json, write_stage("$out")},
        Case{"merge", R"([{"$merge": {"into": "copy"}}])"_json, write_stage("$merge")},
        Case{"where_in_match", R"([{"$match": {"$where": "1"}}])"_json, denied("$where")},
        Case{"empty_group_in_lookup", R"([{"$lookup": {"pipeline": [{"$match": {"$or": []}}]}}])"_json,
             empty_group("$or")},
        Case{"array_stage", R"([[{"a": 1}, {"$function": {}}]])"_json, denied("$function")},
        Case{"stage_order", R"([{"$match": {"$where": 1}}, {"$out": "x"}])"_json, denied("$where")},
        Case{"member_order", R"([{"$match": {"$where": 1}, "$out": "x"}])"_json, denied("$where")},
        Case{"other_values", R"([1, "x", null, {}, []])"_json, ""},
        Case{"plain", R"([{"$match": {"a": 1}}, {"$sort": {"a": 1}}, {"$limit": 5}])"_json, ""}),
    case_name);

struct PredicateCase {
  const char* name;
  JsonValue condition;
  bool expected;
};

void PrintTo(const PredicateCase& c, std::ostream* os) { *os << c.name; }

class HasRelationPredicate : public testing::TestWithParam<PredicateCase> {};

TEST_P(HasRelationPredicate, Decides) {
  EXPECT_EQ(has_relation_predicate(schema(), GetParam().condition), GetParam().expected);
}

// A relation counts only as a top-level key, or under $not, or inside $and, $or or $nor arrays of
// objects. A dotted key that starts with a relation name does not count, nor do values under
// fields or other operators, $not over an array, or arrays nested directly in a group.
INSTANTIATE_TEST_SUITE_P(
    Validate, HasRelationPredicate,
    testing::Values(PredicateCase{"top_level", R"({"author": {"name": "a"}})"_json, true},
                    PredicateCase{"dotted_key", R"({"author.name": "a"})"_json, false},
                    PredicateCase{"dotted_relation_name", R"({"m.link": 1})"_json, true},
                    PredicateCase{"in_not", R"({"$not": {"author": 1}})"_json, true},
                    PredicateCase{"in_or", R"({"$or": [{"x": 1}, {"author": {"$exists": true}}]})"_json, true},
                    PredicateCase{"nested_groups", R"({"$and": [{"$nor": [{"$not": {"author": 1}}]}]})"_json, true},
                    PredicateCase{"group_not_array", R"({"$or": {"author": 1}})"_json, false},
                    PredicateCase{"not_over_array", R"({"$not": [{"author": 1}]})"_json, false},
                    PredicateCase{"group_element_array", R"({"$or": [[{"author": 1}]]})"_json, false},
                    PredicateCase{"field_condition", R"({"x": {"author": 1}})"_json, false},
                    PredicateCase{"other_operator", R"({"$expr": {"author": 1}})"_json, false},
                    PredicateCase{"fields_only", R"({"t": 1, "m.a": 2})"_json, false},
                    PredicateCase{"not_an_object", R"([{"author": 1}])"_json, false}),
    [](const testing::TestParamInfo<PredicateCase>& info) { return std::string(info.param.name); });

// Returns the declared type of the part before the first dot, "" for a field declared without a
// type, and none for relations, empty names or a leading dot.
TEST(Validate, RootFieldType) {
  EXPECT_EQ(root_field_type(schema(), "m.a.b"), "object");
  EXPECT_EQ(root_field_type(schema(), "t"), "array");
  EXPECT_EQ(root_field_type(schema(), "createdAt"), "number");
  EXPECT_EQ(root_field_type(schema(), "untyped"), "");
  EXPECT_EQ(root_field_type(schema(), "author"), std::nullopt);
  EXPECT_EQ(root_field_type(schema(), ".m"), std::nullopt);
  EXPECT_EQ(root_field_type(schema(), ""), std::nullopt);
}

// Values nested far deeper than any host value may be: the walks must finish
// (and find what lies at the bottom) without exhausting the call stack.
constexpr int kDeep = 300000;

// Builds {key: {key: ... inner}} kDeep levels deep in a loop, moving each level into a new outer
// object.
JsonValue nest_in_objects(JsonValue inner, const char* key) {
  for (int i = 0; i < kDeep; ++i) {
    JsonValue outer = JsonValue::object();
    outer[key] = std::move(inner);
    inner = std::move(outer);
  }
  return inner;
}

// Wraps the inner value kDeep times as {"$or": [inner]}, so the bottom condition sits inside
// nested groups.
JsonValue nest_in_groups(JsonValue inner) {
  for (int i = 0; i < kDeep; ++i) {
    JsonValue group = JsonValue::array();
    group.push_back(std::move(inner));
    inner = JsonValue::object();
    inner["$or"] = std::move(group);
  }
  return inner;
}

// Each walk must reach the bottom. The denied key and the empty group are found, a relation under
// 300000 nested $not levels is found, and nested groups holding no relation give false.
TEST(Validate, DeepValuesWalkWithoutRecursion) {
  EXPECT_EQ(error_of([] { validate_condition(nest_in_objects(R"({"$where": 1})"_json, "a")); }), denied("$where"));
  EXPECT_EQ(error_of([] { validate_condition(nest_in_objects(R"({"ok": 1})"_json, "a")); }), "");
  EXPECT_EQ(error_of([] {
              JsonArray stages;
              stages.push_back(nest_in_objects(R"({"$or": []})"_json, "$match"));
              validate_pipeline_stages(stages);
            }),
            empty_group("$or"));
  EXPECT_EQ(error_of([] { validate_condition_shape(schema(), nest_in_groups(R"({"t.0": 1})"_json), false); }),
            array_index("t.0"));
  EXPECT_TRUE(has_relation_predicate(schema(), nest_in_objects(R"({"author": 1})"_json, "$not")));
  EXPECT_FALSE(has_relation_predicate(schema(), nest_in_groups(R"({"x": 1})"_json)));
}

}  // namespace
}  // namespace velmora
