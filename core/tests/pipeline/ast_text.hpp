#pragma once
// A compact rendering of a query tree that keeps source order and
// duplicates, so one string pins a whole tree:
// model(key:ref,...){field,...,relation(key:ref,...){...}}

#include <string>

#include "pipeline/ast.hpp"

namespace velmora::testing {

inline std::string params_text(const Params& params) {
  std::string out = "(";
  bool first = true;
  for (const auto& [key, ref] : params) {
    if (!first) out += ',';
    first = false;
    out += key + ':' + ref;
  }
  return out + ')';
}

inline std::string body_text(const std::vector<std::string>& fields, const Relations& relations) {
  std::string out = "{";
  bool first = true;
  const auto separate = [&] {
    if (!first) out += ',';
    first = false;
  };
  for (const auto& field : fields) {
    separate();
    out += field;
  }
  for (const auto& [name, rel] : relations) {
    separate();
    out += name + params_text(rel.params) + body_text(rel.fields, rel.relations);
  }
  return out + '}';
}

inline std::string ast_text(const Ast& ast) {
  return ast.model + params_text(ast.params) + body_text(ast.fields, ast.relations);
}

}  // namespace velmora::testing
