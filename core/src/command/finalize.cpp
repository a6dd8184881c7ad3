/*
 * Runs the host's finalize steps on a query plan's documents. prepare_query rebuilds the query
 * tree from the postprocess value, runs its node processor over each document and reports the
 * readable asynchronous compute functions. strip_query then removes what was injected for those
 * functions.
 */
#include "command/finalize.hpp"

#include "access/access.hpp"
#include "access/read.hpp"
#include "computes/inject.hpp"
#include "computes/run/async_.hpp"
#include "computes/run/sync.hpp"
#include "error.hpp"
#include "schema/registry.hpp"

namespace velmora {

std::vector<std::string> prepare_query(const JsonValue& postprocess, JsonArray& documents, const Registry& registry,
                                       FnRegistry* fns, const Context* ctx) {
  if (postprocess.is_null()) return {};
  const JsonValue* tree_value = member(postprocess, "ast");
  if (tree_value == nullptr) fail(kPostprocessWithoutAst);
  Ast tree = Ast::from_value(*tree_value);
  const Schema& schema = registry.get(tree.model);
  // Prepared once for the whole batch.
  const Access access(registry, ctx);
  // The tree's fields and relations move into the processor; the tree is not used after this.
  const NodeProcessor node(std::move(tree.fields), std::move(tree.relations), schema, access);
  for (JsonValue& document : documents) node.run(document, fns);
  std::vector<std::string> refs;
  for (const ComputeEntry& entry : select_async_fns(access.read(schema))) refs.emplace_back(entry.fn_ref);
  return refs;
}

void strip_query(const JsonValue& postprocess, JsonArray& documents) {
  const JsonValue* inject = non_null(member(postprocess, "inject"));
  if (inject == nullptr) return;
  strip_dep_injected(documents, InjectInfo::from_value(*inject));
}

}  // namespace velmora
