// Arbitrary bytes as GQL text. The tokenizer must never fail, the parser must
// fail only with its own messages, and every parsed tree must survive its
// value form, cloning and being written back as GQL unchanged.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "pipeline/ast.hpp"
#include "pipeline/parse.hpp"
#include "pipeline/token.hpp"

namespace {

using namespace velmora;

void check(bool ok) {
  if (!ok) std::abort();
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool well_formed(const Token& token) {
  const std::string& v = token.value;
  if (v.empty()) return false;
  if (token.kind == kPunctKind) return v.size() == 1 && std::string_view("(){},:").find(v[0]) != std::string_view::npos;
  if (token.kind == kIdKind) {
    if (!is_letter(v[0]) && v[0] != '_' && v[0] != '$') return false;
    for (char c : v) {
      if (!is_letter(c) && !is_digit(c) && c != '_' && c != '$' && c != '.') return false;
    }
    return true;
  }
  if (token.kind == kRefKind) {
    if (v[0] != '@') return false;
    for (char c : v.substr(1)) {
      if (!is_letter(c) && !is_digit(c) && c != '_') return false;
    }
    return true;
  }
  return false;
}

// GQL text that parses back into the same tree.
void write_params(const Params& params, std::string& out) {
  out += '(';
  for (const auto& [key, ref] : params) out += " $" + key + ": " + ref;
  out += ')';
}

void write_body(const std::vector<std::string>& fields, const Relations& relations, std::string& out) {
  out += '{';
  for (const auto& field : fields) out += ' ' + field;
  for (const auto& [name, rel] : relations) {
    out += ' ' + name;
    // The argument list alone marks a relation; an empty body would add a
    // nesting level the deepest accepted tree has no room for.
    write_params(rel.params, out);
    if (!rel.fields.empty() || !rel.relations.empty()) write_body(rel.fields, rel.relations, out);
  }
  out += '}';
}

int relation_depth(const Relations& relations) {
  int deepest = 0;
  for (const auto& [name, rel] : relations) deepest = std::max(deepest, 1 + relation_depth(rel.relations));
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto tokens = tokenize(text);
  std::string spaced;
  for (const Token& token : tokens) {
    check(well_formed(token));
    spaced += token.value + ' ';
  }
  // Tokens separated by a space tokenize back into themselves.
  const auto again = tokenize(spaced);
  check(again.size() == tokens.size());
  for (size_t i = 0; i < tokens.size(); ++i) {
    check(again[i].value == tokens[i].value && again[i].kind == tokens[i].kind);
  }

  Ast ast;
  try {
    ast = parse(tokens);
  } catch (const CoreError& e) {
    check(e.message().starts_with("ERR_GQL_PARSE:"));
    return 0;
  }
  check(relation_depth(ast.relations) <= kMaxAstDepth);

  const JsonValue value = ast.to_value();
  const Ast copy = ast;
  check(copy == ast);
  // The value form reads back into a tree with the same value form.
  const Ast back = Ast::from_value(value);
  check(back.to_value() == value);
  check(back.model == ast.model && back.fields == ast.fields && back.params == ast.params);

  std::string gql = ast.model;
  write_params(ast.params, gql);
  write_body(ast.fields, ast.relations, gql);
  check(parse_gql(gql) == ast);
  return 0;
}
