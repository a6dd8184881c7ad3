/*
 * Checks the command builders, location stamping, route overrides, the text2query refusals and
 * lenient number reading. Builder cases run each builder against three schemas and expect one
 * fixed document, with only the source and namespace keys changing. Route-override cases build the
 * same four plan shapes twice: once untouched, and once with the expected source and namespace
 * already stamped into every command. The override is then applied to the untouched set and
 * compared with the stamped one. Number cases compare the value and its sign bit, so a result of
 * -0 is not taken for 0.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "command/cmd.hpp"
#include "error.hpp"
#include "schema/registry.hpp"

namespace velmora {
namespace {


// Reads "name" as a string, so a definition without one throws. The collection falls back to the
// name when "collection" is absent, which is why a schema named Post gets the collection "Post".
Schema schema_of(const JsonValue& defn) {
  const std::string name = defn["name"].get<std::string>();
  return build_schema(defn, name, defn.value("collection", name));
}

// The message of the CoreError `run` throws, or "" when it throws none.
std::string error_of(const std::function<void()>& run) {
  // Only CoreError is caught, so any other exception escapes and fails the test. "" stands for
  // "nothing thrown", so a test expecting "" also proves the call went through.
  try {
    run();
  } catch (const CoreError& e) {
    return e.message();
  }
  return "";
}

// Shared filter and update values. Comparing a builder's output against these same values shows
// the payload is carried over unchanged.
const JsonValue kFilter = R"({"age": {"$gt": 1}})"_json;
const JsonValue kUpdate = R"({"$set": {"age": 2}})"_json;

// The case name also serves as the gtest parameter name. The expected document lacks source and
// namespace because the test adds those for each schema.
struct BuilderCase {
  const char* name;
  std::function<JsonValue(const Schema&)> build;
  JsonValue expected;  // without the location keys
};

// Lets gtest print only the case name instead of dumping the struct's bytes, which include a
// std::function.
void PrintTo(const BuilderCase& c, std::ostream* os) { *os << c.name; }

class Builders : public testing::TestWithParam<BuilderCase> {};

// The three schemas differ only in location. plain has no datasource or namespace, empty_ns has an
// empty namespace, and located has both set.
TEST_P(Builders, ExactDocumentWithLocation) {
  const BuilderCase& c = GetParam();
  const Schema plain = schema_of(R"({"name": "Post", "collection": "posts"})"_json);
  const Schema empty_ns = schema_of(R"({"name": "Post", "collection": "posts", "namespace": ""})"_json);
  const Schema located =
      schema_of(R"({"name": "Post", "collection": "posts", "datasource": "pg1", "namespace": "tenant"})"_json);

  // Copied because the parameter is const and the location keys are rewritten twice.
  JsonValue expected = c.expected;
  expected["source"] = "default";
  expected["namespace"] = nullptr;
  EXPECT_EQ(c.build(plain), expected);
  // An empty namespace reads as absent: it yields the same null namespace as the plain schema.
  EXPECT_EQ(c.build(empty_ns), expected);
  expected["source"] = "pg1";
  expected["namespace"] = "tenant";
  EXPECT_EQ(c.build(located), expected);
}

// A nullopt projection comes out as a null "projection" key rather than a missing one, as in the
// find and findOne cases.
INSTANTIATE_TEST_SUITE_P(
    Cmd, Builders,
    testing::Values(
        BuilderCase{"find_without_projection",
                    [](const Schema& s) { return cmd_find(s, kFilter, std::nullopt); },
                    {{"kind", "find"}, {"collection", "posts"}, {"filter", kFilter}, {"projection", nullptr}}},
        BuilderCase{"find_with_projection",
                    [](const Schema& s) { return cmd_find(s, kFilter, R"({"age": 1})"_json); },
                    {{"kind", "find"}, {"collection", "posts"}, {"filter", kFilter}, {"projection", {{"age", 1}}}}},
        BuilderCase{"find_one",
                    [](const Schema& s) { return cmd_find_one(s, JsonValue::object(), R"({"_id": 1})"_json); },
                    {{"kind", "findOne"},
                     {"collection", "posts"},
                     {"filter", JsonValue::object()},
                     {"projection", {{"_id", 1}}}}},
        BuilderCase{"find_one_without_projection",
                    [](const Schema& s) { return cmd_find_one(s, kFilter, std::nullopt); },
                    {{"kind", "findOne"}, {"collection", "posts"}, {"filter", kFilter}, {"projection", nullptr}}},
        BuilderCase{"aggregate",
                    [](const Schema& s) {
                      // The pipeline goes in as a JsonArray and is compared against the same text
                      // parsed as a value, so the stage order must be kept.
                      return cmd_aggregate(s, R"([{"$match": {"a": 1}}, {"$limit": 5}])"_json.get<JsonArray>());
                    },
                    {{"kind", "aggregate"},
                     {"collection", "posts"},
                     {"pipeline", R"([{"$match": {"a": 1}}, {"$limit": 5}])"_json}}},
        BuilderCase{"count_documents", [](const Schema& s) { return cmd_count_documents(s, kFilter); },
                    {{"kind", "countDocuments"}, {"collection", "posts"}, {"filter", kFilter}}},
        BuilderCase{"insert_one", [](const Schema& s) { return cmd_insert_one(s, R"({"_id": "p1"})"_json); },
                    {{"kind", "insertOne"}, {"collection", "posts"}, {"doc", {{"_id", "p1"}}}}},
        BuilderCase{"insert_many",
                    [](const Schema& s) {
                      return cmd_insert_many(s, R"([{"_id": "p1"}, {"_id": "p2"}])"_json.get<JsonArray>());
                    },
                    {{"kind", "insertMany"}, {"collection", "posts"}, {"docs", R"([{"_id": "p1"}, {"_id": "p2"}])"_json}}},
        BuilderCase{"update_many", [](const Schema& s) { return cmd_update_many(s, kFilter, kUpdate); },
                    {{"kind", "updateMany"}, {"collection", "posts"}, {"filter", kFilter}, {"update", kUpdate}}},
        BuilderCase{"delete_many", [](const Schema& s) { return cmd_delete_many(s, kFilter); },
                    {{"kind", "deleteMany"}, {"collection", "posts"}, {"filter", kFilter}}},
        BuilderCase{"find_one_and_update",
                    [](const Schema& s) {
                      return cmd_find_one_and_update(s, kFilter, kUpdate, R"({"returnDocument": "after"})"_json);
                    },
                    {{"kind", "findOneAndUpdate"},
                     {"collection", "posts"},
                     {"filter", kFilter},
                     {"update", kUpdate},
                     {"options", {{"returnDocument", "after"}}}}}),
    [](const testing::TestParamInfo<BuilderCase>& info) { return std::string(info.param.name); });

// A string filter passes through as it is, and the collection comes from the name fallback in
// schema_of.
TEST(Cmd, BuildersCopyArgumentsUnchecked) {
  const Schema schema = schema_of(R"({"name": "Post"})"_json);
  // Builders neither validate nor rewrite what they carry.
  const JsonValue filter = R"({"$where": "1", "$or": []})"_json;
  EXPECT_EQ(cmd_delete_many(schema, filter)["filter"], filter);
  EXPECT_EQ(cmd_find(schema, "not an object", std::nullopt)["filter"], "not an object");
  EXPECT_EQ(cmd_find(schema, filter, std::nullopt)["collection"], "Post");
}

// Only source and namespace are replaced. kind and unrelated keys such as "extra" keep their
// values.
TEST(Cmd, WithLocOverwritesLocationKeysOnly) {
  const Schema schema = schema_of(R"({"name": "Post", "datasource": "pg1", "namespace": "t1"})"_json);
  EXPECT_EQ(with_loc(R"({"kind": "x", "source": "old", "namespace": "old", "extra": 1})"_json, schema),
            R"({"kind": "x", "source": "pg1", "namespace": "t1", "extra": 1})"_json);
}

// A command as the builders make it, with a filter that carries the
// command-like keys a caller's data may well have.
JsonValue find_cmd(const char* collection) {
  // The filter holds kind, collection and source keys on purpose. A walk that spotted commands by
  // those keys alone would wrongly rewrite it.
  return JsonValue{{"kind", "find"},
                   {"collection", collection},
                   {"source", "default"},
                   {"namespace", nullptr},
                   {"filter", {{"kind", "post"}, {"collection", "c"}, {"source", "s"}}},
                   {"projection", nullptr}};
}

JsonValue insert_cmd(const char* collection) {
  return JsonValue{{"kind", "insertOne"},
                   {"collection", collection},
                   {"source", "default"},
                   {"namespace", nullptr},
                   {"doc", {{"kind", "note"}, {"collection", "c"}, {"namespace", "mine"}}}};
}

// A null pointer leaves that key as the builder set it. This mirrors an override that does not
// touch the key.
JsonValue relocated(JsonValue cmd, const JsonValue* source, const JsonValue* ns) {
  if (source) cmd["source"] = *source;
  if (ns) cmd["namespace"] = *ns;
  return cmd;
}

// The plan shapes an override has to reach: one command, a two-phase query
// plan, a mutation plan, and a bare list of steps.
struct Plans {
  // single is a bare command, two_phase holds commands in a "commands" array, mutation holds them
  // under "steps"[...]["command"], and steps is a top-level array.
  JsonValue single, two_phase, mutation, steps;
};

// p2 sits in both two_phase and mutation, and p1 sits in both two_phase and steps. One stamped
// copy per command keeps every occurrence consistent.
Plans plans(const JsonValue* source, const JsonValue* ns) {
  const auto p1 = relocated(find_cmd("posts"), source, ns);
  const auto p2 = relocated(find_cmd("users"), source, ns);
  const auto ins = relocated(insert_cmd("posts"), source, ns);
  Plans out;
  out.single = p1;
  out.two_phase = {{"collection", "posts"},
                   {"commands", {p1, p2}},
                   {"mode", "twoPhase"},
                   {"postprocess", {{"kind", "x"}}},
                   {"sort", {{"$sort", {{"a", 1}}}}}};
  out.mutation = {{"steps", {{{"model", "Post"}, {"command", ins}}, {{"model", "User"}, {"command", p2}}}},
                  {"degraded", JsonValue::array()}};
  // The second step buries p1 under an object key and then an array. The override must descend
  // through any mix of containers, not only known plan keys.
  out.steps = {{{"model", "Post"}, {"command", ins}}, {{"nested", {{"deeper", JsonValue::array({p1})}}}}};
  return out;
}

struct OverrideCase {
  const char* name;
  JsonValue override_value;
  // nullopt means the override must leave the key alone. A held null, as in null_namespace, means
  // the key must become null.
  std::optional<JsonValue> source;  // the expected new source, when one is set
  std::optional<JsonValue> ns;      // the expected new namespace, when one is set
};

void PrintTo(const OverrideCase& c, std::ostream* os) { *os << c.name; }

class RouteOverrides : public testing::TestWithParam<OverrideCase> {};

// Every plan shape must match its stamped twin exactly, so a stray edit anywhere else in the plan
// also fails.
TEST_P(RouteOverrides, RewritesEveryCommandAndNothingElse) {
  const OverrideCase& c = GetParam();
  Plans actual = plans(nullptr, nullptr);
  const Plans expected = plans(c.source ? &*c.source : nullptr, c.ns ? &*c.ns : nullptr);
  // The pairs hold pointers, so got can point into actual and be changed even though the pair is a
  // copy.
  for (auto [got, want] : {std::pair{&actual.single, &expected.single}, {&actual.two_phase, &expected.two_phase},
                           {&actual.mutation, &expected.mutation}, {&actual.steps, &expected.steps}}) {
    apply_route_override(*got, c.override_value);
    EXPECT_EQ(*got, *want);
  }
}

// Together the cases show the rule: a source is applied only when it is a string (5 and null are
// ignored), while a namespace is copied whatever it is, including null or an object. An override
// that is not an object, or that has no source or namespace, changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Cmd, RouteOverrides,
    testing::Values(
        OverrideCase{"source_and_namespace", R"({"source": "s2", "namespace": "n2"})"_json, "s2", "n2"},
        OverrideCase{"source_only", R"({"source": "s2"})"_json, "s2", std::nullopt},
        OverrideCase{"null_namespace", R"({"namespace": null})"_json, std::nullopt, nullptr},
        OverrideCase{"namespace_value_copied_as_given", R"({"namespace": {"t": [1]}})"_json, std::nullopt,
                     R"({"t": [1]})"_json},
        OverrideCase{"non_text_source", R"({"source": 5})"_json, std::nullopt, std::nullopt},
        OverrideCase{"non_text_source_with_namespace", R"({"source": null, "namespace": "n2"})"_json, std::nullopt,
                     "n2"},
        OverrideCase{"unrelated_keys", R"({"collection": "other", "kind": "x"})"_json, std::nullopt, std::nullopt},
        OverrideCase{"empty_object", JsonValue::object(), std::nullopt, std::nullopt},
        OverrideCase{"empty_array", JsonValue::array(), std::nullopt, std::nullopt},
        OverrideCase{"array_of_override", R"([{"source": "s2"}])"_json, std::nullopt, std::nullopt},
        OverrideCase{"text", "s2", std::nullopt, std::nullopt},
        OverrideCase{"null", nullptr, std::nullopt, std::nullopt}),
    [](const testing::TestParamInfo<OverrideCase>& info) { return std::string(info.param.name); });

// The commands get the new location, but the document and filter inside them keep their
// command-like keys. Command objects are found under any key name, here "findCommand".
TEST(Cmd, RouteOverrideLeavesFiltersAndDocumentsAlone) {
  // A filter and a document shaped like commands stay as the caller wrote them.
  JsonValue plan = {{"command", insert_cmd("posts")}, {"findCommand", find_cmd("posts")}};
  apply_route_override(plan, R"({"source": "s2", "namespace": "n2"})"_json);
  EXPECT_EQ(plan["command"]["doc"], R"({"kind": "note", "collection": "c", "namespace": "mine"})"_json);
  EXPECT_EQ(plan["findCommand"]["filter"], R"({"kind": "post", "collection": "c", "source": "s"})"_json);
  EXPECT_EQ(plan["command"]["source"], "s2");
  EXPECT_EQ(plan["findCommand"]["namespace"], "n2");
}

// An object counts as a command only when it has both kind and collection. Objects with one of the
// two, and arrays of scalars, stay untouched.
TEST(Cmd, RouteOverrideNeedsBothCommandKeys) {
  JsonValue plan = R"({"a": {"kind": "find"}, "b": {"collection": "c"}, "c": [1, "x", null]})"_json;
  const JsonValue before = plan;
  apply_route_override(plan, R"({"source": "s2", "namespace": "n2"})"_json);
  EXPECT_EQ(plan, before);
}

TEST(Cmd, RouteOverrideWalksDeepPlansWithoutRecursion) {
  JsonValue plan = find_cmd("posts");
  // Each pass moves the plan into a fresh one-element array, so the command ends up 300000 arrays
  // deep. A recursive walk would run out of stack at this depth.
  for (int i = 0; i < 300000; ++i) {
    JsonValue outer = JsonValue::array();
    outer.push_back(std::move(plan));
    plan = std::move(outer);
  }
  apply_route_override(plan, R"({"source": "s2"})"_json);
  const JsonValue* inner = &plan;
  while (inner->is_array()) inner = &(*inner)[0];
  EXPECT_EQ((*inner)["source"], "s2");
}

// The default Registry uses the standard profile. Refusals apply only once the text2query profile
// is set.
TEST(Cmd, Text2QueryRefusals) {
  Registry standard;
  Registry t2q;
  t2q.set_profile(Profile::Text2Query);

  // The second argument says whether an override was given. Only text2query with an override is
  // refused.
  EXPECT_EQ(error_of([&] { ensure_route_override_allowed(standard, true); }), "");
  EXPECT_EQ(error_of([&] { ensure_route_override_allowed(t2q, false); }), "");
  EXPECT_EQ(error_of([&] { ensure_route_override_allowed(t2q, true); }),
            "ERR_TEXT2QUERY:text2query 档禁用 route_override（受信参数，禁 AI 侧指定）");

  EXPECT_EQ(error_of([&] { forbid_t2q(standard, "pipeline"); }), "");
  EXPECT_EQ(error_of([&] { forbid_t2q(t2q, "pipeline"); }), "ERR_TEXT2QUERY:text2query 档禁用 [pipeline]（功能收缩）");

  // The first argument is the condition. When it is false the call does nothing, whatever label
  // and detail are passed.
  EXPECT_EQ(error_of([] { forbid_t2q_shape(false, "U1 数组字段条件", "d"); }), "");
  EXPECT_EQ(error_of([] { forbid_t2q_shape(true, "U1 数组字段条件", "数组字段 \"t\" 不支持过滤条件（U1/D2）"); }),
            "ERR_TEXT2QUERY:text2query 档功能收缩 [U1 数组字段条件]：数组字段 \"t\" 不支持过滤条件（U1/D2）");
  // Braces in a detail are text, not placeholders.
  EXPECT_EQ(error_of([] { forbid_t2q_shape(true, "L", "a {} b"); }),
            "ERR_TEXT2QUERY:text2query 档功能收缩 [L]：a {} b");
}

// An empty value stands for a missing input, which is passed to to_number as a null pointer.
struct NumberCase {
  const char* name;
  std::optional<JsonValue> value;
  double expected;
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }

class ToNumber : public testing::TestWithParam<NumberCase> {};

TEST_P(ToNumber, ReadsLeniently) {
  const NumberCase& c = GetParam();
  const double got = to_number(c.value ? &*c.value : nullptr);
  EXPECT_EQ(got, c.expected);
  // The sign check separates -0 from 0. For example, -2.9 must give -2 with its sign, "1e-400"
  // must underflow to +0, and "-nan" must give +0.
  EXPECT_EQ(std::signbit(got), std::signbit(c.expected)) << got;
}

constexpr double kInf = std::numeric_limits<double>::infinity();

// A numeric double is truncated toward zero (2.9 → 2), but text keeps its fraction ("2.5" → 2.5).
// Digit-only text is read as int64: int64 min fits, but one past the max or twenty nines gives 0.
// Text with a dot or exponent is read as a double that overflows to ±inf ("1e400", or a 401-digit
// integer part with ".5") and underflows to 0. Signs, leading zeros and Unicode spaces at the ends
// are accepted. Hex, inner spaces, a bare dot or exponent, and every NaN form give 0, while
// Infinity and INF keep their sign.
INSTANTIATE_TEST_SUITE_P(
    Cmd, ToNumber,
    testing::Values(
        NumberCase{"absent", std::nullopt, 0}, NumberCase{"null", nullptr, 0},
        NumberCase{"array", R"([5])"_json, 0}, NumberCase{"object", R"({"a": 5})"_json, 0},
        NumberCase{"true", true, 1}, NumberCase{"false", false, 0},
        NumberCase{"unsigned", 12u, 12}, NumberCase{"signed", -5, -5},
        NumberCase{"float_truncated", 2.9, 2}, NumberCase{"negative_float_truncated", -2.9, -2},
        NumberCase{"text_trimmed", " 12 ", 12}, NumberCase{"text_unicode_space_trimmed", "\u3000\t7\u00a0", 7},
        NumberCase{"text_fraction_kept", "2.5", 2.5}, NumberCase{"text_negative", "-3", -3},
        NumberCase{"text_plus", "+7", 7}, NumberCase{"text_leading_zeros", "007", 7},
        NumberCase{"text_exponent", "1e2", 100}, NumberCase{"text_negative_exponent", "-25e-1", -2.5},
        NumberCase{"text_int64_min", "-9223372036854775808", -9223372036854775808.0},
        NumberCase{"text_int64_overflow", "9223372036854775808", 0},
        NumberCase{"text_twenty_nines", "99999999999999999999", 0},
        NumberCase{"text_empty", "", 0}, NumberCase{"text_blank", "  ", 0},
        NumberCase{"text_lone_plus", "+", 0}, NumberCase{"text_lone_minus", " - ", 0},
        NumberCase{"text_double_sign", "+-1", 0}, NumberCase{"text_word", "abc", 0},
        NumberCase{"text_hex", "0x10", 0}, NumberCase{"text_inner_space", "1 2", 0},
        NumberCase{"text_trailing_dot", "1.", 1}, NumberCase{"text_leading_dot", ".5", 0.5},
        NumberCase{"text_dot", ".", 0}, NumberCase{"text_bare_exponent", "1e", 0},
        NumberCase{"text_exponent_sign_only", "1e+", 0},
        NumberCase{"text_infinity", "Infinity", kInf}, NumberCase{"text_negative_inf", "-INF", -kInf},
        NumberCase{"text_nan", "NaN", 0}, NumberCase{"text_negative_nan", "-nan", 0},
        NumberCase{"text_nan_payload", "nan(1)", 0},
        NumberCase{"text_too_large", "1e400", kInf}, NumberCase{"text_too_large_negative", "-1e400", -kInf},
        NumberCase{"text_too_small", "1e-400", 0}, NumberCase{"text_subnormal", "1e-310", 1e-310},
        NumberCase{"text_huge_exponent", "1e99999999999999999999999", kInf},
        NumberCase{"text_long_integer_part_negative_exponent", "1" + std::string(400, '0') + "e-10", kInf},
        NumberCase{"text_long_fraction_no_exponent", "0." + std::string(400, '0') + "1", 0},
        NumberCase{"text_long_fraction_positive_exponent", "0." + std::string(400, '0') + "1e5", 0},
        NumberCase{"text_long_fraction_back_in_range", "0." + std::string(400, '0') + "1e401", 1},
        NumberCase{"text_long_integer_part", "1" + std::string(400, '0') + ".5", kInf}),
    [](const testing::TestParamInfo<NumberCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora
