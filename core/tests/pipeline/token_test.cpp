/*
 * Checks tokenize, which splits query text into id, ref and p (punctuation) tokens and skips every
 * other character. It also checks token_to_value, which turns one token into a JSON object holding
 * its kind under "t" and its value under "v". token_list flattens the output into space-separated
 * "kind:value" items, so each table case compares a single string.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/token.hpp"

namespace velmora {
namespace {

// Tokens as "kind:value" items, one string per list.
std::string token_list(std::string_view text) {
  // Empty input gives an empty string with no leading space.
  std::string out;
  for (const Token& token : tokenize(text)) {
    if (!out.empty()) out += ' ';
    out += std::string(token.kind) + ':' + token.value;
  }
  return out;
}

TEST(Tokenize, WorkedExampleGivesTwentyFiveTokens) {
  const auto tokens = tokenize("User(condition: $c, limit: $n) { name, age, posts(sort: $s) { title } }");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"id", "User"}, {"p", "("},     {"id", "condition"}, {"p", ":"},  {"id", "$c"},    {"p", ","},  {"id", "limit"},
      {"p", ":"},     {"id", "$n"},   {"p", ")"},          {"p", "{"},  {"id", "name"},  {"p", ","},  {"id", "age"},
      {"p", ","},     {"id", "posts"}, {"p", "("},         {"id", "sort"}, {"p", ":"},   {"id", "$s"}, {"p", ")"},
      {"p", "{"},     {"id", "title"}, {"p", "}"},         {"p", "}"}};
  // The size check is fatal, so the loop below never indexes past either vector.
  ASSERT_EQ(tokens.size(), 25u);
  for (size_t i = 0; i < tokens.size(); ++i) {
    EXPECT_EQ(tokens[i].kind, expected[i].first) << i;
    EXPECT_EQ(tokens[i].value, expected[i].second) << i;
  }
}

struct TokenCase {
  std::string text;
  std::string tokens;
};

class TokenizeCases : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenizeCases, GivesTokens) { EXPECT_EQ(token_list(GetParam().text), GetParam().tokens); }

// An id may contain letters, digits, "_", "$" and ".", but cannot start with a digit or a dot, so
// "1a" and ".a..b" lose their first character. A ref is "@" followed by letters, digits or "_"
// only: "@p.q" stops before the dot, and "@@x" yields a bare "@" and then "@x". Every non-ASCII
// byte, even one forming an overlong encoding of an ASCII character, only separates tokens.
INSTANTIATE_TEST_SUITE_P(
    Rules, TokenizeCases,
    ::testing::Values(
        TokenCase{"", ""}, TokenCase{" \t\r\n\v\f", ""}, TokenCase{"(){},:", "p:( p:) p:{ p:} p:, p::"},
        TokenCase{"a-b", "id:a id:b"}, TokenCase{"1a", "id:a"}, TokenCase{"user.name", "id:user.name"},
        TokenCase{"$cond", "id:$cond"}, TokenCase{"$$x$", "id:$$x$"}, TokenCase{"_a$b.c9", "id:_a$b.c9"},
        TokenCase{"@p.q", "ref:@p id:q"}, TokenCase{"@", "ref:@"}, TokenCase{"@@x", "ref:@ ref:@x"},
        TokenCase{"@a_1$b", "ref:@a_1 id:$b"}, TokenCase{"x@y", "id:x ref:@y"}, TokenCase{".a..b", "id:a..b"},
        TokenCase{"\"name\" 'x' [y] #z -1 2.5", "id:name id:x id:y id:z"},
        TokenCase{std::string("a\0b", 3), "id:a id:b"},
        // Unicode white space, and other non-ASCII characters, both separate.
        TokenCase{"a\u00A0b\u3000c\u2028d\u0085e\u1680f\u200Ag\u205Fh", "id:a id:b id:c id:d id:e id:f id:g id:h"},
        TokenCase{"n\u00E4me \u7528\u6237 \u200B", "id:n id:me"}, TokenCase{"\uFF08x\uFF09", "id:x"},
        // Malformed UTF-8: nothing spelled in more than one byte starts a token,
        // not even an overlong "(" (C0 A8) or "a" (C1 A1).
        TokenCase{"\xC0\xA8\xC1\xA1", ""}, TokenCase{"b\xC1\xA1", "id:b"}, TokenCase{"\xE2\x80(", "p:("},
        TokenCase{"\xFF{\x80}", "p:{ p:}"}, TokenCase{"x\xF0", "id:x"}));

// json_text writes the object compactly, with "t" before "v".
TEST(TokenToValue, HoldsKindAndValue) {
  EXPECT_EQ(token_to_value(Token{"User", kIdKind}), (JsonValue{{"t", "id"}, {"v", "User"}}));
  EXPECT_EQ(token_to_value(Token{"@", kRefKind}), (JsonValue{{"t", "ref"}, {"v", "@"}}));
  EXPECT_EQ(json_text(token_to_value(Token{"{", kPunctKind})), R"({"t":"p","v":"{"})");
}

}  // namespace
}  // namespace velmora
