#pragma once
// The GQL parser: one pass over the token list, one token of look-ahead, no
// backtracking. Every failure is a CoreError starting "ERR_GQL_PARSE:".

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/ast.hpp"
#include "pipeline/token.hpp"

namespace velmora {

class Parser {
 public:
  // The parser reads the list in place; it must outlive the parser.
  explicit Parser(std::span<const Token> tokens) : tokens_(tokens) {}

  // Takes the token at the cursor when it has `kind` (and, when given, the
  // one-character value `expected`), and returns its value.
  const std::string& consume(std::string_view kind, std::optional<char> expected = std::nullopt);
  // An argument list "( key: ref ... )", or an empty one when none follows.
  Params parse_params();
  // A selection body "{ ... }" into `fields` and `relations`; nothing when
  // none follows.
  void parse_body(std::vector<std::string>& fields, Relations& relations);

  size_t cursor() const { return cursor_; }

 private:
  bool at_end() const { return cursor_ >= tokens_.size(); }
  // The cursor is inside the list and the token there has value `c`.
  bool next_value_is(char c) const;
  // As next_value_is, and the token is punctuation.
  bool next_is(char c) const;

  std::span<const Token> tokens_;
  size_t cursor_ = 0;
  int depth_ = 0;  // bodies currently open
};

Ast parse(const std::vector<Token>& tokens);
Ast parse_gql(std::string_view text);

}  // namespace velmora
