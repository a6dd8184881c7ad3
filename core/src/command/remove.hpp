#pragma once
// Planning a removal (with the probe of updates, the archive's find and the
// ids a relation predicate selects) and the archiving of removed documents.

#include <cstdint>
#include <optional>
#include <string_view>

#include "access/write.hpp"
#include "permission.hpp"
#include "pipeline/relation_filter.hpp"
#include "schema/definition.hpp"
#include "types.hpp"

namespace velmora {

class Access;
class Registry;

// The placeholder the host replaces by the ids the pre-command returned.
inline constexpr std::string_view kRelPredIds = "__REL_PRED_IDS__";

// {"needsProbe": findOne}, or {"archiveCollection", "deleteCommand",
// "findCommand"} (plus "preCommand" when the condition holds relation
// predicates).
JsonValue plan_remove(const Registry& registry, std::string_view model, const JsonValue& condition,
                      const Context* ctx, const Probe& probe);

// {"command": insertMany into the model's archive with "upsertById"}: each
// document stamped with "deletedAt".
JsonValue plan_archive_docs(const Registry& registry, std::string_view model, JsonArray docs, int64_t now);

// A condition that selects no document in particular: null, false, 0, "",
// an empty array or object, or an object whose every member is an empty
// array ({"$and": []}). A removal by it would empty the table.
bool is_blank_condition(const JsonValue& condition);

struct RelPredMutation {
  JsonValue pre_command;  // aggregate giving the "_id" of every document to write
  JsonValue condition;    // {"_id": {"$in": "__REL_PRED_IDS__"}}
};
// `rows`: the rows the caller may change (absent: any); the ids collected
// are those rows only.
RelPredMutation rel_pred_mutation(const Schema& schema, relation_filter::RelationFilterPlan plan,
                                  std::optional<JsonValue> rows);
// The same from the condition, refused when it holds no relation predicate.
RelPredMutation plan_rel_pred_mutation(const Schema& schema, const Access& access, const JsonValue& condition,
                                       std::optional<JsonValue> rows);

}  // namespace velmora
