/*
 * Tests the GQL tree's value form. to_value writes fields in order, then params, then relations as
 * an object keyed by name, so relations come out sorted and a later duplicate replaces an earlier
 * one. from_value reads that form back leniently, dropping wrongly typed parts, and throws on
 * non-object nodes or on nesting past kMaxAstDepth. Cases compare either JSON text or ast_text's
 * compact printing of the tree.
 */
#include <gtest/gtest.h>

#include <string>

#include "error.hpp"
#include "ast_text.hpp"
#include "pipeline/parse.hpp"

namespace velmora {
namespace {

using testing::ast_text;

template <class Fn>
std::string error_of(Fn&& fn) {
  try {
    fn();
  } catch (const CoreError& e) {
    return e.message();
  }
  return "(no error)";
}

TEST(AstToValue, WorkedExample) {
  // Params keep their variable text; a relation nests its own fields, params and relations, with
  // no model key.
  const Ast ast = parse_gql("User(condition: $c, limit: $n) { name, age, posts(sort: $s) { title } }");
  EXPECT_EQ(json_text(ast.to_value()),
            R"({"fields":["name","age"],"model":"User","params":{"condition":"$c","limit":"$n"},)"
            R"("relations":{"posts":{"fields":["title"],"params":{"sort":"$s"},"relations":{}}}})");
}

TEST(AstToValue, RelationsSortByNameAndLaterDuplicateWins) {
  // Field f stays twice, but relation a, written twice, keeps only its second body, and it sorts
  // before b.
  const Ast ast = parse_gql("User { f, f, b { x }, a { y }, a(limit: $l) { z } }");
  EXPECT_EQ(json_text(ast.to_value()),
            R"({"fields":["f","f"],"model":"User","params":{},"relations":{)"
            R"("a":{"fields":["z"],"params":{"limit":"$l"},"relations":{}},)"
            R"("b":{"fields":["x"],"params":{},"relations":{}}}})");
  EXPECT_EQ(relations_to_value(ast.relations), ast.to_value()["relations"]);
  // relations[1] is the first a, with field y: the list itself still holds both duplicates, and
  // only the value form drops one.
  EXPECT_EQ(json_text(ast.relations[1].rel.to_value()), R"({"fields":["y"],"params":{},"relations":{}})");
}

TEST(AstFromValue, RoundTripKeepsTreeUpToRelationOrder) {
  // The later q replaces the q(sort: $s) subtree, which is lost, and p now sorts before q.
  const Ast ast = parse_gql("User($limit: @n) { x, x, q(sort: $s) { a { b() } }, p { y }, q { z } }");
  const Ast back = Ast::from_value(ast.to_value());
  EXPECT_EQ(ast_text(back), "User(limit:@n){x,x,p(){y},q(){z}}");
  EXPECT_EQ(back.to_value(), ast.to_value());
  // A tree without duplicate relations, in name order, comes back equal.
  const Ast sorted = parse_gql("User($limit: @n) { x, a(sort: $s) { c { d() }, e }, b }");
  EXPECT_EQ(Ast::from_value(sorted.to_value()), sorted);
}

struct FromValueCase {
  std::string value;
  std::string tree;
};

class AstFromValueCases : public ::testing::TestWithParam<FromValueCase> {};

TEST_P(AstFromValueCases, ReadsLeniently) {
  EXPECT_EQ(ast_text(Ast::from_value(JsonValue::parse(GetParam().value))), GetParam().tree);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, AstFromValueCases,
    ::testing::Values(
        FromValueCase{"{}", "(){}"},
        FromValueCase{R"({"model": 5, "fields": "a", "params": [], "relations": []})", "(){}"},
        FromValueCase{R"({"model": "U", "fields": [1, null, "a", ["b"]]})", "U(){,,a,}"},
        FromValueCase{R"({"model": "U", "params": {"limit": "$n", "skip": 5, "x": null, "y": {"a": "b"}}})",
                      "U(limit:$n){}"},
        FromValueCase{R"({"model": "U", "relations": {"b": {}, "a": {"fields": ["x"],)"
                      R"( "relations": {"c": {"params": {"k": "@v"}}}}}})",
                      "U(){a(){x,c(k:@v){}},b(){}}"},
        FromValueCase{R"({"model": "U", "extra": 1, "relations": {"r": {"model": "ignored", "extra": []}}})",
                      "U(){r(){}}"}));

TEST(AstFromValue, KeepsEmptyFieldsInPlace) {
  const Ast ast = Ast::from_value(JsonValue::parse(R"({"fields": [1, null, "a"]})"));
  // Non-string fields become empty strings at their own positions, so the indexes of the other
  // fields do not shift.
  EXPECT_EQ(ast.fields, (std::vector<std::string>{"", "", "a"}));
}

struct FromValueError {
  std::string value;
  bool root;
  std::string message;
};

class FromValueErrors : public ::testing::TestWithParam<FromValueError> {};

TEST_P(FromValueErrors, FailWithMessage) {
  const JsonValue value = JsonValue::parse(GetParam().value);
  // root picks the entry point: Ast::from_value for a root, RelAst::from_value for a relation
  // node.
  const std::string message = GetParam().root ? error_of([&] { Ast::from_value(value); })
                                              : error_of([&] { RelAst::from_value(value); });
  EXPECT_EQ(message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, FromValueErrors,
    ::testing::Values(FromValueError{"null", true, "Ast 必须是对象"}, FromValueError{"[]", true, "Ast 必须是对象"},
                      FromValueError{R"("User")", true, "Ast 必须是对象"},
                      FromValueError{R"({"relations": {"a": "x"}})", true, "RelAst 必须是对象"},
                      FromValueError{R"({"relations": {"a": {}, "b": {"relations": {"c": {"relations": {"d": 1}}}}}})",
                                     true, "RelAst 必须是对象"},
                      FromValueError{"7", false, "RelAst 必须是对象"},
                      FromValueError{R"({"relations": {"a": []}})", false, "RelAst 必须是对象"}));

// The value form of a root with `levels` relations r nested inside each other.
JsonValue nested_value(int levels) {
  // Every node has empty fields and params, so only the chain of relations differs from a parsed
  // tree.
  const auto node_value = [](JsonValue relations) {
    JsonValue node = JsonValue::object();
    node["fields"] = JsonValue::array();
    node["params"] = JsonValue::object();
    node["relations"] = std::move(relations);
    return node;
  };
  JsonValue node = node_value(JsonValue::object());
  // Wraps the node levels times, each time as relation r of a new node; only the root then gains a
  // model.
  for (int i = 0; i < levels; ++i) node = node_value(JsonValue{{"r", std::move(node)}});
  node["model"] = "User";
  return node;
}

TEST(AstDepth, DeepestTreeSurvivesEveryOperation) {
  std::string text = "User";
  // With K = kMaxAstDepth, the text holds K-1 opening {r, then {r(), then K closing braces. For K
  // = 3 that is User{r{r{r()}}}, which is three relations deep and matches nested_value(K).
  for (int i = 1; i < kMaxAstDepth; ++i) text += "{r";
  text += "{r()" + std::string(kMaxAstDepth, '}');
  const Ast ast = parse_gql(text);
  const JsonValue value = ast.to_value();
  EXPECT_TRUE(value == nested_value(kMaxAstDepth));
  // Copy, equality, value round trip and move are each run on the deepest tree allowed.
  Ast copy = ast;
  EXPECT_EQ(copy, ast);
  const Ast back = Ast::from_value(value);
  EXPECT_EQ(back, ast);
  Ast moved = std::move(copy);
  EXPECT_EQ(moved, back);
}

TEST(AstDepth, FromValueRefusesDeeperTrees) {
  // The limit counts relation levels below the root: kMaxAstDepth levels pass and one more fails.
  EXPECT_NO_THROW(Ast::from_value(nested_value(kMaxAstDepth)));
  const std::string message = "RelAst 嵌套层级超过 256 层";
  EXPECT_EQ(error_of([] { Ast::from_value(nested_value(kMaxAstDepth + 1)); }), message);
  // Deeper than the binding would ever let through; built here in C++.
  const JsonValue deep = nested_value(100000);
  // A 100000-level value gets the same message from both entry points.
  EXPECT_EQ(error_of([&] { Ast::from_value(deep); }), message);
  EXPECT_EQ(error_of([&] { RelAst::from_value(deep); }), message);
  // Read from a relation node, the limit is reached one level sooner: kMaxAstDepth - 1 nested
  // relations pass and kMaxAstDepth fail.
  EXPECT_NO_THROW(RelAst::from_value(nested_value(kMaxAstDepth - 1)));
  EXPECT_EQ(error_of([] { RelAst::from_value(nested_value(kMaxAstDepth)); }), message);
}

}  // namespace
}  // namespace velmora
