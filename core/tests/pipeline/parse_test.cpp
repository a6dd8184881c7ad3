/*
 * Checks the query parser from text to tree. Grammar cases parse with parse_gql and compare the
 * compact rendering from ast_text. Error cases compare the CoreError message that parse_error
 * captures. Direct Parser tests run consume, parse_params and parse_body over a tokenize result
 * and check the cursor. The depth tests build nested bodies with nested() and check that exactly
 * kMaxAstDepth levels are accepted, while one more level, or hundreds of thousands, fail with one
 * fixed message.
 */
#include <gtest/gtest.h>

#include <string>

#include "error.hpp"
#include "ast_text.hpp"
#include "pipeline/parse.hpp"

namespace velmora {
namespace {

using testing::ast_text;

// Only CoreError is caught, so any other exception escapes and fails the test. A parse that
// succeeds returns "(parsed)", which matches no expected message, so an unexpected success still
// shows up as a mismatch.
std::string parse_error(std::string_view text) {
  try {
    parse_gql(text);
  } catch (const CoreError& e) {
    return e.message();
  }
  return "(parsed)";
}

// tree is the expected ast_text rendering of text.
struct ParseCase {
  std::string text;
  std::string tree;
};

class ParseCases : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseCases, GivesTree) { EXPECT_EQ(ast_text(parse_gql(GetParam().text)), GetParam().tree); }

INSTANTIATE_TEST_SUITE_P(
    Grammar, ParseCases,
    ::testing::Values(
        ParseCase{"User(condition: $c, limit: $n) { name, age, posts(sort: $s) { title } }",
                  "User(condition:$c,limit:$n){name,age,posts(sort:$s){title}}"},
        // Whatever follows the model, its arguments or its body is ignored.
        ParseCase{"User", "User(){}"}, ParseCase{"User garbage here", "User(){}"},
        ParseCase{"User(a: $x) ) ( x", "User(a:$x){}"}, ParseCase{"User { a } { b } c", "User(){a}"},
        // Arguments: "$" dropped from keys, sigils kept in values, later values win,
        // commas optional, a punctuation token in the value place is dropped.
        ParseCase{"User($$limit: $n, $skip: @s, sort: s)", "User(limit:$n,skip:@s,sort:s){}"},
        ParseCase{"User(a: $x a: $y)", "User(a:$y){}"}, ParseCase{"User(a: , b: $x) { f }", "User(b:$x){f}"},
        ParseCase{"User(a: $x,) { f }", "User(a:$x){f}"}, ParseCase{"User(a: ( ))", "User(){}"},
        ParseCase{"User(a: @)", "User(a:@){}"},
        ParseCase{"User($: $x)", "User(:$x){}"}, ParseCase{"User(pipeline: $p)", "User(pipeline:$p){}"},
        ParseCase{"User()", "User(){}"},
        // Bodies: stray commas, fields and relations in source order, duplicates kept.
        ParseCase{"User { a,, b, }", "User(){a,b}"}, ParseCase{"User { , }", "User(){}"},
        ParseCase{"User { a b c }", "User(){a,b,c}"}, ParseCase{"User { posts() }", "User(){posts(){}}"},
        ParseCase{"User { posts {} }", "User(){posts(){}}"},
        ParseCase{"User { a, a, p { x }, p(limit: $l), a }", "User(){a,a,a,p(){x},p(limit:$l){}}"},
        ParseCase{"User { p(sort: $s) { q(condition: @c) { r { x } } } }",
                  "User(){p(sort:$s){q(condition:@c){r(){x}}}}"},
        ParseCase{"User { p(limit: $l) q }", "User(){q,p(limit:$l){}}"},
        ParseCase{"User { profile.city, x1 }", "User(){profile.city,x1}"},
        ParseCase{"User { 9lives }", "User(){lives}"},
        ParseCase{"User { \"name\" }", "User(){name}"}, ParseCase{"User { a-b }", "User(){a,b}"},
        ParseCase{"User\u3000{\u00A0n\u00E4me\u2029}", "User(){n,me}"}));

// message is the full text, including the ERR_GQL_PARSE: prefix.
struct ErrorCase {
  std::string text;
  std::string message;
};

class ParseErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParseErrors, FailWithMessage) { EXPECT_EQ(parse_error(GetParam().text), GetParam().message); }

// Positions count tokens, not characters. In "User(limit $n)" the tokens are User, (, limit and
// $n, so $n sits at index 3. Numbers, quotes and "-" form no tokens, so " 42 \"\" - " fails like
// the empty string. In "User(limit: 10) { a }" the ")" in the value place is taken as a dropped
// value, so the parser next wants a key and meets "{" at index 5. Keys lose their "$" signs before
// the pipeline check, so "$$pipeline" on a relation nested at any depth is refused too.
INSTANTIATE_TEST_SUITE_P(
    Messages, ParseErrors,
    ::testing::Values(
        ErrorCase{"", "ERR_GQL_PARSE:期望 id(undefined) 但已到达末尾"},
        ErrorCase{" 42 \"\" - ", "ERR_GQL_PARSE:期望 id(undefined) 但已到达末尾"},
        ErrorCase{"@User { a }", "ERR_GQL_PARSE:期望 id(undefined) 实际 ref(@User) 位置 0"},
        ErrorCase{"(User)", "ERR_GQL_PARSE:期望 id(undefined) 实际 p(() 位置 0"},
        ErrorCase{"User {", "ERR_GQL_PARSE:期望 p(}) 但已到达末尾"},
        ErrorCase{"User { a", "ERR_GQL_PARSE:期望 p(}) 但已到达末尾"},
        ErrorCase{"User { a { b }", "ERR_GQL_PARSE:期望 p(}) 但已到达末尾"},
        ErrorCase{"User(limit $n)", "ERR_GQL_PARSE:期望 p(:) 实际 id($n) 位置 3"},
        ErrorCase{"User(limit @n)", "ERR_GQL_PARSE:期望 p(:) 实际 ref(@n) 位置 3"},
        ErrorCase{"User(a", "ERR_GQL_PARSE:期望 p(:) 但已到达末尾"},
        ErrorCase{"User(", "ERR_GQL_PARSE:期望 id(undefined) 但已到达末尾"},
        ErrorCase{"User(a:", "ERR_GQL_PARSE:期望 id(undefined) 但已到达末尾"},
        ErrorCase{"User(a: $x", "ERR_GQL_PARSE:期望 id(undefined) 但已到达末尾"},
        ErrorCase{"User(limit: 10)", "ERR_GQL_PARSE:期望 id(undefined) 但已到达末尾"},
        ErrorCase{"User(limit: 10) { a }", "ERR_GQL_PARSE:期望 id(undefined) 实际 p({) 位置 5"},
        ErrorCase{"User(: $x)", "ERR_GQL_PARSE:期望 id(undefined) 实际 p(:) 位置 2"},
        ErrorCase{"User(@a: $x)", "ERR_GQL_PARSE:期望 id(undefined) 实际 ref(@a) 位置 2"},
        ErrorCase{"User { , : }", "ERR_GQL_PARSE:期望 id(undefined) 实际 p(:) 位置 3"},
        ErrorCase{"User { @r }", "ERR_GQL_PARSE:期望 id(undefined) 实际 ref(@r) 位置 2"},
        ErrorCase{"User { p( }", "ERR_GQL_PARSE:期望 id(undefined) 实际 p(}) 位置 4"},
        ErrorCase{"User { p(a $x) }", "ERR_GQL_PARSE:期望 p(:) 实际 id($x) 位置 5"},
        ErrorCase{"User { p(pipeline: $x) { a } }",
                  "ERR_GQL_PARSE:关系 \"p\" 的参数不支持 $pipeline（$pipeline 直通仅限根级 GQL）"},
        ErrorCase{"User { p($pipeline: $x) }",
                  "ERR_GQL_PARSE:关系 \"p\" 的参数不支持 $pipeline（$pipeline 直通仅限根级 GQL）"},
        ErrorCase{"User { a { deep(limit: $l, $$pipeline: @x) } }",
                  "ERR_GQL_PARSE:关系 \"deep\" 的参数不支持 $pipeline（$pipeline 直通仅限根级 GQL）"}));

// consume returns the matched token's value and moves the cursor to the next index, so after two
// tokens the cursor is 2. A mismatch throws and leaves the cursor in place, which lets the same
// token be consumed afterwards as an identifier. When no expected value is given, the message
// shows "undefined" in its place.
TEST(Parser, ConsumeReportsExpectationAndCursor) {
  const auto tokens = tokenize("User { a");
  Parser parser(tokens);
  EXPECT_EQ(parser.consume(kIdKind), "User");
  EXPECT_EQ(parser.consume(kPunctKind, '{'), "{");
  EXPECT_EQ(parser.cursor(), 2u);
  try {
    parser.consume(kPunctKind, '}');
    FAIL() << "consumed a mismatching token";
  } catch (const CoreError& e) {
    EXPECT_EQ(e.message(), "ERR_GQL_PARSE:期望 p(}) 实际 id(a) 位置 2");
  }
  EXPECT_EQ(parser.cursor(), 2u);
  EXPECT_EQ(parser.consume(kIdKind, 'a'), "a");
  try {
    parser.consume(kRefKind);
    FAIL() << "consumed past the end";
  } catch (const CoreError& e) {
    EXPECT_EQ(e.message(), "ERR_GQL_PARSE:期望 ref(undefined) 但已到达末尾");
  }
}

// On a token that is neither "(" nor "{", both parsers add nothing and leave the cursor at 0. This
// is what makes the argument list and the body optional after a name.
TEST(Parser, ParamsAndBodyAreOptional) {
  const auto tokens = tokenize("x");
  Parser parser(tokens);
  EXPECT_TRUE(parser.parse_params().empty());
  std::vector<std::string> fields;
  Relations relations;
  parser.parse_body(fields, relations);
  EXPECT_TRUE(fields.empty());
  EXPECT_TRUE(relations.empty());
  EXPECT_EQ(parser.cursor(), 0u);
}

// n bodies nested inside each other, the innermost selecting `inner`.
std::string nested(int bodies, std::string_view inner) {
  // Example: nested(3, "x") builds "User{r{r{x}}}". That is bodies - 1 relations named r, each
  // opening a body, then the innermost body holding inner, then one closing brace per body.
  std::string text = "User";
  for (int i = 1; i < bodies; ++i) text += "{r";
  text += '{';
  text += inner;
  text += std::string(static_cast<size_t>(bodies), '}');
  return text;
}

TEST(ParseDepth, AcceptsTheBound) {
  // With inner "x()", the chain holds kMaxAstDepth - 1 relations named r plus x itself, giving
  // kMaxAstDepth relation levels.
  const Ast ast = parse_gql(nested(kMaxAstDepth, "x()"));
  // The innermost relation written with arguments only is one level deeper
  // than the innermost body.
  int depth = 0;
  // Each body here holds a single relation, so following front() at each level walks the whole
  // chain.
  const Relations* level = &ast.relations;
  while (!level->empty()) {
    ++depth;
    level = &level->front().rel.relations;
  }
  EXPECT_EQ(depth, kMaxAstDepth);
}

TEST(ParseDepth, RefusesDeeperBodies) {
  const std::string message = "ERR_GQL_PARSE:嵌套层级超过 256 层";
  EXPECT_EQ(parse_error(nested(kMaxAstDepth + 1, "x")), message);
  // Far deeper than any stack could take, closed or not.
  EXPECT_EQ(parse_error(nested(200000, "x")), message);
  std::string open = "User";
  for (int i = 0; i < 200000; ++i) open += "{r()";
  EXPECT_EQ(parse_error(open), message);
}

}  // namespace
}  // namespace velmora
