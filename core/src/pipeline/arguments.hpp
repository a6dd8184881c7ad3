#pragma once
// The argument names each place of a query reads. A name nothing reads is a
// mistake (a misspelt "condition" would plan the query without its
// condition), so it is refused rather than carried along.

#include "pipeline/ast.hpp"
#include "types.hpp"

namespace velmora {

// The root's names (fewer when its group argument is present), then every
// selected relation's, at any depth. "ERR_GQL_PARSE:" names the argument and
// those that exist at its place.
void check_argument_names(const Ast& query, const JsonValue& params);

}  // namespace velmora
