/*
 * Checks how defaults are resolved and how a schema's computed columns are cached and run.
 * field_default prefers an explicit default over the default for the field's type. ensure_cache
 * sorts computed columns into sync and async lists by name and collects defaults for fields and
 * computed columns. Every entry point that runs synchronous columns needs a registry of their
 * implementations. Without one, each fails with the same message naming the first such column.
 */
#include <gtest/gtest.h>

#include "computes/cache.hpp"
#include "computes/defaults.hpp"
#include "computes/run/sync.hpp"
#include "error.hpp"
#include "schema/registry.hpp"

namespace velmora {
namespace {

// Returns a marker instead of "" so that a call that does not throw shows up as a clear mismatch.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const CoreError& e) {
    return e.message();
  }
  return "(no error)";
}

// A "number" field with no explicit default gives nullopt, so not every type has a default.
TEST(FieldDefault, ExplicitThenTypeDefault) {
  FieldDef field;
  field.type = "string";
  EXPECT_EQ(field_default(field), JsonValue(""));
  // normalization drops a null default; one set here is still a value
  field.default_value = JsonValue(nullptr);
  EXPECT_EQ(field_default(field), JsonValue(nullptr));
  field.default_value = JsonValue(3);
  EXPECT_EQ(field_default(field), JsonValue(3));
  FieldDef untyped;
  untyped.type = "number";
  EXPECT_EQ(field_default(untyped), std::nullopt);
}

// y has both asyncFn and fn, so it is listed in both sync and async. Both lists are sorted by
// name.
TEST(EnsureCache, SplitsColumnsAndCollectsDefaults) {
  const Schema schema = build_schema(JsonValue::parse(R"({
      "fields": {"a": {"type": "int", "default": 4}, "b": {"type": "int", "default": null}, "c": "string"},
      "computes": {"z": {"fn": true, "fnRef": "zf", "type": "boolean", "depends": ["a", "b"]},
                   "y": {"asyncFn": true, "fn": true}, "x": {"asyncFn": true, "type": "array"}}})"),
                                     "M", "m");
  const Cache cache = ensure_cache(schema);
  ASSERT_EQ(cache.sync.size(), 2U);
  EXPECT_EQ(cache.sync[0].name, "y");
  // Without fnRef the implementation reference falls back to the column's own name.
  EXPECT_EQ(cache.sync[0].fn_ref, "y");
  EXPECT_EQ(cache.sync[1].fn_ref, "zf");
  EXPECT_EQ(std::vector<std::string>(cache.sync[1].depends.begin(), cache.sync[1].depends.end()),
            (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(cache.async.size(), 2U);
  EXPECT_EQ(cache.async[0].name, "x");
  EXPECT_EQ(cache.async[1].name, "y");
  // Only "a" is kept: the null default on "b" is dropped, and "c", with only a type default, gets
  // no entry.
  ASSERT_EQ(cache.field_defaults.size(), 1U);
  EXPECT_EQ(*cache.field_defaults.at("a"), JsonValue(4));
  EXPECT_EQ(cache.compute_defaults.at("x"), JsonValue::array());
  EXPECT_EQ(cache.compute_defaults.at("y"), JsonValue(nullptr));  // type "any"
  EXPECT_EQ(cache.compute_defaults.at("z"), JsonValue(false));
}

// b, not c, is named because columns are checked in name order and b comes first.
TEST(SyncColumns, WithoutARegistryFailNamingTheColumn) {
  Registry registry;
  registry.register_schema(JsonValue::parse(R"({"name": "M", "fields": {"a": "int"},
      "computes": {"b": {"fn": true, "fnRef": "bf"}, "c": {"fn": true}}})"));
  const Schema& schema = registry.get("M");
  EXPECT_EQ(error_of([&] { apply_defaults_and_computes(JsonValue::object(), schema, nullptr); }),
            "计算列 b 未注册同步实现");
  JsonValue doc = JsonValue::object();
  EXPECT_EQ(error_of([&] { run_computes(doc, ensure_cache(schema), nullptr); }), "计算列 b 未注册同步实现");
  Ast node;
  node.model = "M";
  node.fields = {"a"};
  EXPECT_EQ(error_of([&] { process_node(doc, node, schema, nullptr, registry, nullptr); }),
            "计算列 b 未注册同步实现");
  // without synchronous columns no registry is needed
  registry.register_schema(JsonValue::parse(R"({"name": "N", "fields": {"a": {"type": "int", "default": 1}}})"));
  // N has no synchronous columns, so a null registry is accepted and the default for "a" is
  // applied.
  EXPECT_EQ(apply_defaults_and_computes(JsonValue::object(), registry.get("N"), nullptr),
            JsonValue::parse(R"({"a": 1})"));
}

}  // namespace
}  // namespace velmora
