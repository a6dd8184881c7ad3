// The pre-command of a removal by relation predicates, from a relation-filter
// plan made by hand: the Python module cannot reach it until the relation
// filters are planned.
#include <string>

#include <gtest/gtest.h>

#include "command/remove.hpp"
#include "schema/registry.hpp"

namespace velmora {
namespace {

Schema post_schema() {
  const JsonValue defn = R"({"name": "Post", "collection": "posts", "fields": {"title": "string"}})"_json;
  return build_schema(defn, "Post", "posts");
}

relation_filter::RelationFilterPlan plan_of() {
  relation_filter::RelationFilterPlan plan;
  plan.stages.push_back(R"({"$lookup": {"as": "__rp0__comments", "from": "comments"}})"_json);
  plan.match = R"({"__rp0__comments.0": {"$exists": true}})"_json;
  return plan;
}

TEST(RelPredMutation, CollectsTheIdsTheLookupsSelect) {
  const Schema schema = post_schema();
  RelPredMutation out = rel_pred_mutation(schema, plan_of(), std::nullopt);
  EXPECT_EQ(out.pre_command, R"({"kind": "aggregate", "collection": "posts", "source": "default",
    "namespace": null, "pipeline": [
      {"$lookup": {"as": "__rp0__comments", "from": "comments"}},
      {"$match": {"__rp0__comments.0": {"$exists": true}}},
      {"$project": {"_id": 1}}]})"_json);
  EXPECT_EQ(out.condition, R"({"_id": {"$in": "__REL_PRED_IDS__"}})"_json);
}

TEST(RelPredMutation, KeepsToTheRowsTheCallerMayChange) {
  const Schema schema = post_schema();
  RelPredMutation out = rel_pred_mutation(schema, plan_of(), R"({"createdBy": "u1"})"_json);
  EXPECT_EQ(out.pre_command["pipeline"][1],
            R"({"$match": {"$and": [{"__rp0__comments.0": {"$exists": true}}, {"createdBy": "u1"}]}})"_json);
}

}  // namespace
}  // namespace velmora
