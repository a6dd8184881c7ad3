#pragma once
// The fields a query's own arguments name, judged for the caller before any
// of them is planned: the root's condition, sort, group and pass-through
// pipeline, and each selected relation's condition and sort (on the related
// model). Conditions the planner adds itself come later and are not judged.

#include "pipeline/ast.hpp"
#include "schema/definition.hpp"
#include "types.hpp"

namespace velmora {

class Access;

// "ERR_PERMISSION:无访问权限" at the first name the caller may not read.
void require_readable_arguments(const Access& access, const Schema& schema, const Ast& query,
                                const JsonValue& params);

}  // namespace velmora
