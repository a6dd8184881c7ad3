/*
 * Reads a query plan on a SQL backend. run_command translates one command, has the host run each
 * of its statements, and gathers the resulting documents. read_plan runs the commands in order.
 * For a two-phase plan it runs phase 1 first, writes the returned root ids into phase 2, and puts
 * phase 2's documents back in phase-1 order. The documents are then either stripped or handed back
 * with their post-processing. When a translation fails, reading stops and that command's
 * unsupported work is reported.
 */
#include "command/sql_read.hpp"

#include <utility>

#include "command/count.hpp"
#include "command/finalize.hpp"
#include "dialect/translate.hpp"

namespace velmora {
namespace {

// Translates and runs one command; false when the backend cannot run it
// whole (nothing ran then).
bool run_command(Backend backend, const JsonValue& command, StatementRunner& host, const Registry& registry,
                 SqlRead& out, JsonArray& docs) {
  Translation done = translate_stmts(backend, command, registry);
  // This is checked before any statement runs, so an untranslatable command runs none of its
  // statements.
  if (!done.unsupported.empty()) {
    out.unsupported = std::move(done.unsupported);
    return false;
  }
  for (std::string& warning : done.warnings) out.warnings.push_back(std::move(warning));
  for (const SqlStmt& stmt : done.stmts) {
    JsonArray found = host.run(stmt);
    // The first batch is moved in whole; each later batch is appended after it.
    if (docs.empty()) {
      docs = std::move(found);
    } else {
      for (JsonValue& doc : found) docs.push_back(std::move(doc));
    }
  }
  return true;
}

}  // namespace

JsonValue SqlRead::to_value() && {
  JsonValue out = JsonValue::object();
  out["fnRefs"] = std::move(fn_refs);
  out["items"] = JsonValue(std::move(items));
  out["postprocess"] = std::move(postprocess);
  out["unsupported"] = JsonValue(std::move(unsupported));
  out["warnings"] = std::move(warnings);
  return out;
}

// Walks arrays and objects recursively. For example, {"_id": {"$in": "{{phase1.ids}}"}} becomes
// {"_id": {"$in": [the ids]}}; any other string is left unchanged.
void put_phase1_ids(JsonValue& command, const JsonArray& ids) {
  if (command.is_string()) {
    if (command.get_ref<const std::string&>() == kPhase1Ids) command = JsonValue(ids);
  } else if (command.is_structured()) {
    for (JsonValue& item : command) put_phase1_ids(item, ids);
  }
}

SqlRead read_plan(Backend backend, QueryPlan&& plan, StatementRunner& host, const Registry& registry, FnRegistry* fns,
                  const Context* ctx) {
  SqlRead out;
  JsonArray docs;
  if (plan.mode != PlanMode::TwoPhase) {
    for (const JsonValue& command : plan.commands) {
      if (!run_command(backend, command, host, registry, out, docs)) return out;
    }
  } else {
    JsonArray roots;
    if (!run_command(backend, plan.commands.at(0), host, registry, out, roots)) return out;
    JsonArray ids;
    ids.reserve(roots.size());
    for (const JsonValue& root : roots) {
      const JsonValue* id = member(root, "_id");
      // A root without "_id" adds null, so the ids stay aligned with the roots.
      ids.push_back(id != nullptr ? *id : JsonValue());
    }
    JsonValue& phase2 = plan.commands.at(1);
    put_phase1_ids(phase2, ids);
    if (!run_command(backend, phase2, host, registry, out, docs)) return out;
    const JsonValue sort = plan.sort ? std::move(*plan.sort) : JsonValue();
    // Phase 2's documents are re-ordered by the phase-1 ids, using the plan's sort.
    restore_sort_order(docs, ids, &sort);
  }
  JsonValue postprocess = plan.postprocess ? std::move(*plan.postprocess) : JsonValue();
  out.fn_refs = prepare_query(postprocess, docs, registry, fns, ctx);
  // With no asynchronous columns to compute, the items are stripped now; otherwise the host strips
  // them with the returned postprocess once it has computed those columns.
  if (out.fn_refs.empty()) {
    strip_query(postprocess, docs);
  } else {
    out.postprocess = std::move(postprocess);
  }
  out.items = std::move(docs);
  return out;
}

}  // namespace velmora
