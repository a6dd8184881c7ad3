/*
 * Checks how the dependencies of asynchronous computed columns are added to a query selection.
 * Plain field dependencies are appended to the selected field list. Relation dependencies, written
 * as a bare name or a fragment such as "items { a }", are merged into the relation trees. What was
 * added is recorded in an InjectInfo, whose value form can be written out and read back.
 */
#include <gtest/gtest.h>

#include "computes/inject.hpp"
#include "error.hpp"
#include "schema/definition.hpp"

namespace velmora {
namespace {

using Names = std::vector<std::string>;

// A schema with one relation "items" and one asynchronous column per list.
Schema with_async(const std::vector<Names>& depends) {
  // The columns are named c0, c1, … after their list position, and each is asynchronous with that
  // list as its depends.
  JsonValue computes = JsonValue::object();
  for (size_t i = 0; i < depends.size(); ++i) {
    computes["c" + std::to_string(i)] = {{"asyncFn", true}, {"depends", depends[i]}};
  }
  // "items" is declared as a relation so that dependencies naming it are treated as relations, not
  // as fields.
  JsonValue defn = {{"fields", {{"price", "int"}}}, {"relations", {{"items", {{"model", "Item"}}}}}, {"computes", computes}};
  return build_schema(defn, "M", "m");
}

// selected is the starting field list, fields is the list after injection, and appended holds only
// what was added.
struct FieldDepsCase {
  Names selected;
  std::vector<Names> depends;
  Names fields;
  Names appended;
};

TEST(CollectFieldDeps, AppendsWhatTheSelectionDoesNotBring) {
  // "_id" and blank entries are never appended, entries are trimmed (" qty " becomes qty), and a
  // field is appended only once.
  const FieldDepsCase cases[] = {
      {{"title"}, {{"_id", " ", "price"}}, {"title", "price"}, {"price"}},
      {{"price"}, {{"price"}}, {"price"}, {}},
      // two columns sharing a dependency append it once
      {{"title"}, {{"price"}, {" qty ", "price"}}, {"title", "price", "qty"}, {"price", "qty"}},
      // relations, whole or as fragments, are injected elsewhere
      {{}, {{"items", "items { a }", "qty"}}, {"qty"}, {"qty"}},
      // a selected field brings its members; a member the caller selected
      // is not widened, since stripping the wider field would take it away
      {{"address"}, {{"address.city"}}, {"address"}, {}},
      {{"address.city"}, {{"address"}}, {"address.city"}, {}},
      {{"address.city"}, {{"address.zip"}}, {"address.city", "address.zip"}, {"address.zip"}},
      {{"addressx"}, {{"address"}}, {"addressx", "address"}, {"address"}},
      // of two dependencies on one path the wider is injected
      {{}, {{"address.city"}, {"address"}}, {"address"}, {"address"}},
      {{}, {{"address"}, {"address.city"}}, {"address"}, {"address"}},
  };
  // collect_field_deps changes fields in place and returns only the names it appended.
  for (const auto& c : cases) {
    Names fields = c.selected;
    const Names appended = collect_field_deps(fields, with_async(c.depends));
    EXPECT_EQ(fields, c.fields);
    EXPECT_EQ(appended, c.appended);
  }
}

// Only asynchronous columns count, so a synchronous column's depends leaves the selection alone.
TEST(CollectFieldDeps, IgnoresSynchronousColumns) {
  const Schema schema =
      build_schema(JsonValue::parse(R"({"computes": {"s": {"fn": true, "depends": ["price"]}}})"), "M", "m");
  Names fields{"title"};
  EXPECT_EQ(collect_field_deps(fields, schema), Names{});
  EXPECT_EQ(fields, Names{"title"});
}

// The broken fragment "items {" would throw if parsed. The lack of an error shows that synchronous
// columns are never examined.
TEST(MergeDependsIntoAst, LeavesTheTreeAloneWithoutAsynchronousColumns) {
  // the fragment would not parse: it is never looked at
  const Schema schema = build_schema(
      JsonValue::parse(R"({"computes": {"s": {"fn": true, "depends": ["items {"]}}})"), "M", "m");
  Relations relations{{"items", RelAst{{"a"}, {}, {}}}};
  const Relations before = relations;
  EXPECT_TRUE(merge_depends_into_ast(relations, schema).empty());
  EXPECT_EQ(relations, before);
}

// The relation was not selected, so it is added with fields a and b and recorded as "__all__".
TEST(MergeDependsIntoAst, InjectsRelationsAndReportsParseErrors) {
  Relations relations;
  const InjectInfo info = merge_depends_into_ast(relations, with_async({{"price", "items { a, b }"}}));
  ASSERT_EQ(relations.size(), 1U);
  EXPECT_EQ(relations[0].name, "items");
  EXPECT_EQ(relations[0].rel.fields, (Names{"a", "b"}));
  EXPECT_EQ(info.to_value(), JsonValue::parse(R"({"inject": {"relations": {"items": "__all__"}}})"));

  // After a parse error the relations stay empty, so a failing fragment adds nothing at all.
  Relations untouched;
  try {
    merge_depends_into_ast(untouched, with_async({{"items { a"}}));
    FAIL() << "no error";
  } catch (const CoreError& e) {
    EXPECT_EQ(e.message(), "ERR_GQL_PARSE:期望 p(}) 但已到达末尾");
  }
  EXPECT_TRUE(untouched.empty());
}

// dep_slot returns a reference to the entry with that name, appending an empty one when there is
// none, so callers can add fields in place.
TEST(DepSlot, FindsOrAppends) {
  std::vector<RelDep> deps{{"a", {"x"}}};
  EXPECT_EQ(dep_slot(deps, "a").fields, Names{"x"});
  dep_slot(deps, "b").fields.push_back("y");
  ASSERT_EQ(deps.size(), 2U);
  EXPECT_EQ(deps[1].to_value(), JsonValue::parse(R"({"fields": ["y"], "name": "b"})"));
}

// Empty parts are left out of the value form. A relation marked all is written as "__all__", and
// any other relation as its field list.
TEST(InjectInfo, ValueFormRoundTrips) {
  InjectInfo info;
  EXPECT_EQ(info.to_value(), JsonValue::parse(R"({"inject": {}})"));
  info.fields = {"price", "address.city"};
  EXPECT_EQ(info.to_value(), JsonValue::parse(R"({"inject": {"fields": ["price", "address.city"]}})"));
  info.relations = {{"items", Injected{false, {"qty"}}}, {"buyer", Injected{true, {}}}};
  const JsonValue value = info.to_value();
  EXPECT_EQ(value, JsonValue::parse(R"({"inject": {"fields": ["price", "address.city"],
      "relations": {"buyer": "__all__", "items": ["qty"]}}})"));
  const InjectInfo back = InjectInfo::from_value(value);
  EXPECT_EQ(back.fields, info.fields);
  // relations come back in key order
  ASSERT_EQ(back.relations.size(), 2U);
  EXPECT_EQ(back.relations[0].first, "buyer");
  EXPECT_TRUE(back.relations[0].second.all);
  EXPECT_EQ(back.relations[1].first, "items");
  EXPECT_EQ(back.relations[1].second.fields, Names{"qty"});
  // A value that is not an object reads back as an empty InjectInfo instead of throwing.
  EXPECT_TRUE(InjectInfo::from_value(JsonValue::parse("[1]")).empty());
}

}  // namespace
}  // namespace velmora
