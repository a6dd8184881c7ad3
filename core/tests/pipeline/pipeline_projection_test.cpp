// The plain projection that query planning uses for pass-through and grouped
// queries; the host method reports the full one.

#include <gtest/gtest.h>

#include "pipeline/projection.hpp"
#include "schema/definition.hpp"

namespace velmora {
namespace {

Ast selecting(std::vector<std::string> fields) {
  Ast ast;
  ast.model = "M";
  ast.fields = std::move(fields);
  return ast;
}

TEST(PipelineProjection, KeepsSelectedStoredFieldsOnly) {
  const Schema schema = build_schema(R"({"fields": {"_id": "string", "name": "string", "profile": {"type":
      "object"}}, "computes": {"c": {"fn": true, "depends": ["name"]}}})"_json, "M", "m");
  const auto projection = build_pipeline_projection(selecting({"nope", "_id", "profile", "c", "profile.city",
                                                              "name"}), schema);
  ASSERT_TRUE(projection);
  EXPECT_EQ(*projection, R"({"_id": 1, "name": 1, "profile": 1})"_json);
  EXPECT_FALSE(build_pipeline_projection(selecting({"profile.city", "c", "_id"}), schema));
  EXPECT_FALSE(build_pipeline_projection(selecting({"name"}), build_schema(R"({})"_json, "E", "e")));
}

}  // namespace
}  // namespace velmora
