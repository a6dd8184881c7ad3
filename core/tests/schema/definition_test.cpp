/*
 * Tests the schema-definition layer (normalize_fields, build_schema, get_default and is_truthy),
 * mostly through tables of JSON inputs that are each checked against the expected parsed members.
 * The build helper calls build_schema with the fixed name "M" and collection "m". The failure
 * helper turns a thrown CoreError into its message so the first violation can be compared as text.
 * The cases fix how each member falls back when it has the wrong JSON type, which fields are added
 * on their own, and the order in which the schema maps iterate.
 */
#include <gtest/gtest.h>

#include "error.hpp"
#include "schema/definition.hpp"

namespace velmora {
namespace {

// Every schema built here is named "M" and stored in collection "m", which the top-level test
// checks directly.
Schema build(const JsonValue& defn) { return build_schema(defn, "M", "m"); }

// Returns the message of the CoreError that build throws; any other exception type is not caught
// and ends the test.
std::string failure(const JsonValue& defn) {
  try {
    build(defn);
  } catch (const CoreError& e) {
    return e.message();
  }
  // Marker compared against the expected messages when build returns normally.
  return "(no error)";
}

// One row of expectations for a single field definition: def is raw JSON text, and the other
// members mirror FieldDef, with an empty optional meaning the member is expected to be absent.
struct FieldCase {
  const char* def;
  std::string type;
  NameList read;
  NameList write;
  std::optional<std::string> strategy;
  std::optional<JsonValue> default_value;
  std::optional<JsonValue> fields;
  bool required;
};

TEST(NormalizeFields, ReadsEachMemberWithItsFallback) {
  using Names = std::vector<std::string>;
  // Each row shows one fallback. A bare string is taken as the type. Members of the wrong JSON
  // type are dropped (type 3, strategy 5, fields 0 or ""). required is set by true but not by
  // "yes" or 1. read keeps only the string elements of an array, so ["a", 3, "b"] gives {a, b},
  // and a non-array gives no list. An empty array stays an empty list, which differs from none. A
  // null default counts as absent, while false and {} are kept.
  const FieldCase cases[] = {
      {R"("number")", "number", {}, {}, {}, {}, {}, false},
      {R"({})", "", {}, {}, {}, {}, {}, false},
      {R"({"type": 3, "required": "yes", "strategy": 5, "default": null, "fields": 0})", "", {}, {}, {}, {}, {},
       false},
      {R"({"type": "int", "required": true, "default": 0})", "int", {}, {}, {}, JsonValue(0), {}, true},
      {R"({"default": false, "fields": {}})", "", {}, {}, {}, JsonValue(false), JsonValue::object(), false},
      {R"({"fields": {"a": "string"}})", "", {}, {}, {}, {}, JsonValue::parse(R"({"a": "string"})"), false},
      {R"({"fields": "", "required": 1})", "", {}, {}, {}, {}, {}, false},
      {R"({"read": ["a", 3, "b"], "write": []})", "", Names{"a", "b"}, Names{}, {}, {}, {}, false},
      {R"({"read": "a", "write": null})", "", {}, {}, {}, {}, {}, false},
      {R"({"strategy": "autoincrement"})", "", {}, {}, "autoincrement", {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.def);
    // The definition becomes the only member "f" of a fields object, and normalize_fields takes a
    // pointer to that object.
    const JsonValue fields = {{"f", JsonValue::parse(c.def)}};
    const auto normalized = normalize_fields(&fields);
    // ASSERT ends the whole test before at("f") could throw on a missing entry.
    ASSERT_EQ(normalized.size(), 1u);
    const FieldDef& f = normalized.at("f");
    EXPECT_EQ(f.type, c.type);
    EXPECT_EQ(f.read, c.read);
    EXPECT_EQ(f.write, c.write);
    EXPECT_EQ(f.strategy, c.strategy);
    EXPECT_EQ(f.default_value, c.default_value);
    EXPECT_EQ(f.fields, c.fields);
    EXPECT_EQ(f.required, c.required);
  }
}

// normalize_fields reads only objects: null, an array, a string, a number and a null pointer all
// give an empty map, not an error.
TEST(NormalizeFields, NonObjectsGiveNoFields) {
  for (const char* text : {"null", "[]", R"("a")", "5"}) {
    const JsonValue fields = JsonValue::parse(text);
    EXPECT_TRUE(normalize_fields(&fields).empty()) << text;
  }
  EXPECT_TRUE(normalize_fields(nullptr).empty());
}

// Timestamps default to on: a missing key, null, "ms" and "s" all give true and add createdAt and
// updatedAt, while false turns them off. The expected names show fields iterating in sorted order,
// so createdAt and updatedAt come before x.
TEST(BuildSchema, TimestampFieldsAreAddedUnlessDeclaredOrOff) {
  const struct {
    const char* defn;
    bool timestamps;
    std::vector<std::string> fields;
  } cases[] = {
      {R"({})", true, {"createdAt", "updatedAt"}},
      {R"({"timestamps": null})", true, {"createdAt", "updatedAt"}},
      {R"({"timestamps": "ms"})", true, {"createdAt", "updatedAt"}},
      {R"({"timestamps": "s", "fields": {"x": "string"}})", true, {"createdAt", "updatedAt", "x"}},
      {R"({"timestamps": false, "fields": {"x": "string"}})", false, {"x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.defn);
    const Schema s = build(JsonValue::parse(c.defn));
    EXPECT_EQ(s.timestamps, c.timestamps);
    std::vector<std::string> names;
    // The name order collected here is the fields map's own iteration order.
    for (const auto& [name, field] : s.fields) names.push_back(name);
    EXPECT_EQ(names, c.fields);
    if (c.timestamps) {
      const FieldDef& created = s.fields.at("createdAt");
      EXPECT_EQ(created.type, "number");
      // An added timestamp field is a bare number field with no read or write list, default,
      // strategy or required flag.
      EXPECT_FALSE(created.read || created.write || created.default_value || created.strategy || created.required);
    }
  }
  // A declared createdAt keeps its own type and required flag, and the undeclared updatedAt is
  // still added as a number.
  const Schema declared = build(JsonValue::parse(R"({"fields": {"createdAt": {"type": "string", "required": true}}})"));
  EXPECT_EQ(declared.fields.at("createdAt").type, "string");
  EXPECT_TRUE(declared.fields.at("createdAt").required);
  EXPECT_EQ(declared.fields.at("updatedAt").type, "number");
}

// Relations fall back member by member: model to "", type to "many", localField to "_id" and
// foreignField to the relation's own name, so "plain" gets foreignField "plain". A string or null
// definition reads like an empty object, and read keeps only string elements.
TEST(BuildSchema, RelationsTakeTheirDefaults) {
  const Schema s = build(JsonValue::parse(R"({"relations": {
      "plain": "text",
      "none": null,
      "full": {"model": "Lesson", "type": "one", "localField": "lid", "foreignField": "_id", "read": ["a", 1]},
      "odd": {"model": 5, "type": null, "localField": [], "foreignField": {}, "read": "a"}
  }})"));
  const struct {
    const char* name;
    std::string model, type, local, foreign;
    NameList read;
  } cases[] = {
      {"plain", "", "many", "_id", "plain", {}},
      {"none", "", "many", "_id", "none", {}},
      {"full", "Lesson", "one", "lid", "_id", std::vector<std::string>{"a"}},
      {"odd", "", "many", "_id", "odd", {}},
  };
  // Null and string definitions still count as relations, so there are four entries.
  ASSERT_EQ(s.relations.size(), 4u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // relation() returns null for an unknown name; the ASSERT guards the dereferences that follow.
    const RelationDef* rel = s.relation(c.name);
    ASSERT_NE(rel, nullptr);
    EXPECT_EQ(rel->model, c.model);
    EXPECT_EQ(rel->type, c.type);
    EXPECT_EQ(rel->local_field, c.local);
    EXPECT_EQ(rel->foreign_field, c.foreign);
    EXPECT_EQ(rel->read, c.read);
  }
}

TEST(BuildSchema, ComputesTakeTheirDefaultsInByteOrder) {
  const Schema s = build(JsonValue::parse(R"({
      "relations": {"lessons": {}},
      "computes": {
          "b": {"fn": 1, "type": "number", "fnRef": "calc", "depends": ["x", 2, "y"], "read": ["a"]},
          "a": "text",
          "C": {"asyncFn": "yes", "type": "", "fnRef": "", "depends": "x"},
          "d": {"agg": {"$sum": "lessons.duration"}},
          "e": {"agg": 0, "fn": 0, "asyncFn": null}
      }})"));
  std::vector<std::string> order;
  for (const auto& [name, def] : s.computes) order.push_back(name);
  // Byte order puts uppercase "C" (0x43) before lowercase "a" (0x61), whatever order the JSON text
  // uses.
  EXPECT_EQ(order, (std::vector<std::string>{"C", "a", "b", "d", "e"}));

  // type falls back to "any" when missing or empty. depends keeps only strings, so ["x", 2, "y"]
  // gives {x, y}. fnRef is kept only when non-empty, and reference(name) returns it or else the
  // compute's own name. fn 1 and asyncFn "yes" set is_fn and is_async, while 0 and null do not.
  // agg is kept as an object and dropped when it is 0.
  const struct {
    const char* name;
    std::string type;
    std::vector<std::string> depends;
    std::optional<std::string> fn_ref;
    std::string reference;
    NameList read;
    std::optional<JsonValue> agg;
    bool is_fn, is_async;
  } cases[] = {
      {"C", "any", {}, {}, "C", {}, {}, false, true},
      {"a", "any", {}, {}, "a", {}, {}, false, false},
      {"b", "number", {"x", "y"}, "calc", "calc", std::vector<std::string>{"a"}, {}, true, false},
      {"d", "any", {}, {}, "d", {}, JsonValue::parse(R"({"$sum": "lessons.duration"})"), false, false},
      {"e", "any", {}, {}, "e", {}, {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ComputeDef* def = s.compute(c.name);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->type, c.type);
    EXPECT_EQ(def->depends, c.depends);
    EXPECT_EQ(def->fn_ref, c.fn_ref);
    EXPECT_EQ(def->reference(c.name), c.reference);
    EXPECT_EQ(def->read, c.read);
    EXPECT_EQ(def->agg, c.agg);
    EXPECT_EQ(def->is_fn, c.is_fn);
    EXPECT_EQ(def->is_async, c.is_async);
  }
}

// A top-level key keeps its value only when it has the expected JSON type; otherwise it falls back
// to empty or absent.
TEST(BuildSchema, TopLevelKeysFallBackWhenOfTheWrongType) {
  const Schema given = build(JsonValue::parse(R"({
      "idPrefix": "p_", "read": ["a", 1], "write": [], "indexes": [{"k": 1}, "x"],
      "datasource": "pg", "namespace": ""})"));
  EXPECT_EQ(given.name, "M");
  EXPECT_EQ(given.collection, "m");
  EXPECT_EQ(given.id_prefix, "p_");
  EXPECT_EQ(given.read, (std::vector<std::string>{"a"}));
  EXPECT_EQ(given.write, std::vector<std::string>{});
  // indexes is compared as one JSON array, so the non-object element "x" must also survive
  // unchanged.
  EXPECT_EQ(JsonValue(given.indexes), JsonValue::parse(R"([{"k": 1}, "x"])"));
  EXPECT_EQ(given.datasource, "pg");
  EXPECT_EQ(given.source_name(), "pg");
  // An empty namespace is stored as "" but effective_namespace reports it as none.
  EXPECT_EQ(given.namespace_, "");
  EXPECT_EQ(given.effective_namespace(), std::nullopt);

  const Schema odd = build(JsonValue::parse(R"({
      "idPrefix": 5, "read": "a", "write": null, "indexes": {"k": 1}, "datasource": 1, "namespace": ["t"]})"));
  EXPECT_EQ(odd.id_prefix, "");
  EXPECT_EQ(odd.read, std::nullopt);
  EXPECT_EQ(odd.write, std::nullopt);
  EXPECT_TRUE(odd.indexes.empty());
  EXPECT_EQ(odd.datasource, std::nullopt);
  // With no datasource, source_name reports "default".
  EXPECT_EQ(odd.source_name(), "default");
  EXPECT_EQ(odd.namespace_, std::nullopt);
}

// id_is_autoincrement holds only when _id itself has the string strategy "autoincrement". A
// numeric strategy, a bare type string, or the strategy on another field gives false.
TEST(BuildSchema, IdIsAutoincrementOnlyOnTheIdField) {
  const struct {
    const char* fields;
    bool expected;
  } cases[] = {
      {R"({"_id": {"type": "int", "strategy": "autoincrement"}})", true},
      {R"({"_id": {"strategy": 1}})", false},
      {R"({"_id": "int"})", false},
      {R"({"n": {"strategy": "autoincrement"}})", false},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    // The fields text goes under "fields" in an otherwise empty definition, so timestamps are on
    // as well.
    const JsonValue defn = {{"fields", JsonValue::parse(c.fields)}};
    EXPECT_EQ(build(defn).id_is_autoincrement(), c.expected) << c.fields;
  }
}

// Only the first violation's message comes back: a bad timestamps value is reported ahead of the
// fields, and a strategy other than "autoincrement" is reported with its field's name.
TEST(BuildSchema, TheFirstViolationFails) {
  EXPECT_EQ(failure(JsonValue::parse(R"({"timestamps": 0, "fields": {"a": 1}})")),
            "timestamps 仅支持 true/false/'ms'/'s'，实际 0");
  EXPECT_EQ(failure(JsonValue::parse(R"({"fields": {"b": 1, "a": {"strategy": "x"}}})")),
            "字段 a 的 strategy \"x\" 非法（仅支持 \"autoincrement\"，且仅限 _id 字段）");
}

TEST(BuildSchema, AggregatesSeeEveryRelation) {
  // "computes" sorts before "relations"; the relations are read first anyway.
  const Schema s = build(JsonValue::parse(R"({"computes": {"c": {"agg": {"$count": "z"}}}, "relations": {"z": {}}})"));
  EXPECT_EQ(s.compute("c")->agg, JsonValue::parse(R"({"$count": "z"})"));
}

// Type names match exactly and case-sensitively. The four numeric names give 0, string gives "",
// boolean gives false, and array and object give empty containers. "number", "Int", "" and "any"
// give null.
TEST(GetDefault, ZeroValuesByTypeName) {
  const struct {
    const char* type;
    JsonValue expected;
  } cases[] = {
      {"int", 0},        {"long", 0},          {"float", 0},   {"double", 0},      {"string", ""},
      {"boolean", false}, {"array", JsonValue::array()}, {"object", JsonValue::object()},
      {"number", nullptr}, {"Int", nullptr},   {"", nullptr},  {"any", nullptr},
  };
  for (const auto& c : cases) {
    const JsonValue value = get_default(c.type);
    // On a mismatch, the value produced is printed as JSON next to the type name.
    EXPECT_TRUE(strict_equal(value, c.expected)) << c.type << " gave " << value.dump();
  }
}

// Any number equal to zero, including -0.0, is false, as are null, false and "". The text "0", "
// ", empty arrays and objects, and the unsigned maximum 18446744073709551615 are all true.
TEST(IsTruthy, OnlyNullFalseZeroAndEmptyTextAreFalse) {
  const struct {
    const char* value;
    bool expected;
  } cases[] = {
      {"null", false}, {"false", false}, {"0", false},  {"0.0", false}, {"-0.0", false}, {R"("")", false},
      {"true", true},  {"1", true},      {"-1", true},  {"0.5", true},  {R"("0")", true}, {R"(" ")", true},
      {"[]", true},    {"{}", true},     {"[0]", true}, {"18446744073709551615", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_truthy(JsonValue::parse(c.value)), c.expected) << c.value;
}

}  // namespace
}  // namespace velmora
