/*
 * Checks that the caller may read the fields named in a query's own arguments, before anything is
 * planned. Without a caller context nothing is checked. Otherwise the root's condition, sort,
 * group and array pipeline are judged against the root model's read view. Each declared relation's
 * condition and sort are judged against its target model's view, recursing through nested
 * relations. Each argument is resolved against the parameters first, so absent ones are skipped.
 */
#include "pipeline/caller_names.hpp"

#include "access/access.hpp"
#include "access/read.hpp"
#include "pipeline/util.hpp"
#include "schema/registry.hpp"

namespace velmora {
namespace {

void require_readable(const ReadAccess& view, const Params& args, std::string_view name, Named what,
                      const JsonValue& params) {
  if (const JsonValue* value = resolve_arg(args, name, params)) view.require_readable(what, *value);
}

// Relations the schema does not declare are left to the pipeline builder,
// which reports them.
void require_readable_relations(const Access& access, const Schema& schema, const Relations& relations,
                                const JsonValue& params) {
  for (const auto& [name, rel] : relations) {
    const RelationDef* def = schema.relation(name);
    // A name the schema also declares as a field is not judged as a relation.
    if (def == nullptr || schema.field(name) != nullptr) continue;
    const Schema* target = access.registry().find(def->model);
    // An unregistered target model has no read view to judge against, so it is skipped here.
    if (target == nullptr) continue;
    const ReadAccess& view = access.read(*target);
    // Relation group and pipeline arguments are not judged, since the argument-name check refuses
    // them at relation level.
    require_readable(view, rel.params, "condition", Named::Condition, params);
    require_readable(view, rel.params, "sort", Named::Sort, params);
    require_readable_relations(access, *target, rel.relations, params);
  }
}

}  // namespace

void require_readable_arguments(const Access& access, const Schema& schema, const Ast& query,
                                const JsonValue& params) {
  if (access.context() == nullptr) return;
  const ReadAccess& view = access.read(schema);
  require_readable(view, query.params, "condition", Named::Condition, params);
  require_readable(view, query.params, "sort", Named::Sort, params);
  require_readable(view, query.params, "group", Named::Group, params);
  // A pipeline that is not an array is not judged, matching the builder, which only passes an
  // array through.
  if (const JsonValue* pipeline = resolve_arg(query.params, "pipeline", params); pipeline && pipeline->is_array()) {
    view.require_readable(Named::Stages, *pipeline);
  }
  require_readable_relations(access, schema, query.relations, params);
}

}  // namespace velmora
