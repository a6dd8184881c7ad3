/*
 * Turns a token list into an Ast: an identifier naming the model, an optional argument list, then
 * an optional selection body. Parser holds a cursor into a borrowed token span and a count of open
 * bodies. consume advances the cursor only when the token matches, and every mismatch or early end
 * is reported through fail with the formats below. parse_body recurses once per nested body, and
 * parse_params is called for each name that is followed by "(". The calls must come in the order
 * parse uses: model identifier, then arguments, then body.
 */
#include "pipeline/parse.hpp"

#include "error.hpp"

namespace velmora {
namespace {

constexpr std::string_view kAtEnd = "ERR_GQL_PARSE:期望 {}({}) 但已到达末尾";
constexpr std::string_view kMismatch = "ERR_GQL_PARSE:期望 {}({}) 实际 {}({}) 位置 {}";
constexpr std::string_view kRelationPipeline =
    "ERR_GQL_PARSE:关系 \"{}\" 的参数不支持 $pipeline（$pipeline 直通仅限根级 GQL）";
constexpr std::string_view kTooDeep = "ERR_GQL_PARSE:嵌套层级超过 {} 层";

}  // namespace

// Only the value is compared. Where a token of another kind carries that value, the consume that
// follows with kPunctKind fails on the kind.
bool Parser::next_value_is(char c) const {
  if (at_end()) return false;
  const std::string& value = tokens_[cursor_].value;
  return value.size() == 1 && value[0] == c;
}

bool Parser::next_is(char c) const { return next_value_is(c) && tokens_[cursor_].kind == kPunctKind; }

const std::string& Parser::consume(std::string_view kind, std::optional<char> expected) {
  // Without an expected character, the message shows "undefined" in its place.
  const auto expected_text = [&] { return expected ? std::string(1, *expected) : std::string("undefined"); };
  if (at_end()) fail(kAtEnd, {kind, expected_text()});
  const Token& token = tokens_[cursor_];
  // The kind must always match, and the value must match only when a character is expected. The
  // reference returned points into the token list.
  if (token.kind != kind || (expected && !next_value_is(*expected))) {
    fail(kMismatch, {kind, expected_text(), token.kind, token.value, std::to_string(cursor_)});
  }
  ++cursor_;
  return token.value;
}

Params Parser::parse_params() {
  Params params;
  // A missing "(" is not an error: the result is an empty map.
  if (!next_is('(')) return params;
  consume(kPunctKind, '(');
  while (true) {
    if (next_value_is(')')) {
      consume(kPunctKind, ')');
      return params;
    }
    // Running out of tokens before ")" ends here, since consume fails at the end of the list.
    const std::string& written = consume(kIdKind);
    // "$$limit", "$limit" and "limit" all name the argument limit.
    const size_t first = written.find_first_not_of('$');
    // A name made only of dollar signs becomes an empty key.
    std::string key = first == std::string::npos ? std::string() : written.substr(first);
    consume(kPunctKind, ':');
    // A punctuation token in the value place is taken as a missing value and
    // dropped, so "a: , b: $x" keeps only b.
    if (!at_end() && tokens_[cursor_].kind != kPunctKind) {
      // insert_or_assign keeps the last value, so in "a: $x, a: $y" a is $y.
      params.insert_or_assign(std::move(key), tokens_[cursor_].value);
    }
    // Steps over the value token, or over the punctuation dropped in its place.
    ++cursor_;
    if (next_value_is(',')) consume(kPunctKind, ',');
  }
}

void Parser::parse_body(std::vector<std::string>& fields, Relations& relations) {
  if (!next_is('{')) return;
  // The parser recurses once per body: bound it so that no text can exhaust
  // the stack.
  if (depth_ >= kMaxAstDepth) fail(kTooDeep, {std::to_string(kMaxAstDepth)});
  consume(kPunctKind, '{');
  ++depth_;
  while (!at_end()) {
    if (next_value_is(',')) {
      consume(kPunctKind, ',');
      continue;
    }
    if (next_value_is('}')) {
      consume(kPunctKind, '}');
      --depth_;
      return;
    }
    std::string name = consume(kIdKind);
    const bool has_params = next_is('(');
    RelAst rel;
    if (has_params) {
      rel.params = parse_params();
      // Leading dollars have already been stripped, so "$pipeline" and "$$pipeline" are refused
      // here too.
      if (rel.params.contains("pipeline")) fail(kRelationPipeline, {name});
    }
    // A name that has a body or arguments is a relation, and its body may be empty. A bare name is
    // a field.
    if (next_is('{')) {
      parse_body(rel.fields, rel.relations);
      relations.push_back({std::move(name), std::move(rel)});
    } else if (has_params) {
      relations.push_back({std::move(name), std::move(rel)});
    } else {
      fields.push_back(std::move(name));
    }
    if (next_value_is(',')) consume(kPunctKind, ',');
  }
  // Reached only when the tokens run out before "}". consume then fails with the end-of-list
  // message, so an unclosed body is always an error.
  consume(kPunctKind, '}');
}

// Tokens left after the root body are not read.
Ast parse(const std::vector<Token>& tokens) {
  Parser parser(tokens);
  Ast ast;
  ast.model = parser.consume(kIdKind);
  ast.params = parser.parse_params();
  parser.parse_body(ast.fields, ast.relations);
  return ast;
}

Ast parse_gql(std::string_view text) { return parse(tokenize(text)); }

}  // namespace velmora
