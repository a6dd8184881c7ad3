// Aggregate definitions that registration refuses cannot reach the pipeline
// from the host; the builder still refuses them rather than guess.

#include <gtest/gtest.h>

#include <string>

#include "access/access.hpp"
#include "error.hpp"
#include "pipeline/lookup.hpp"
#include "schema/registry.hpp"

namespace velmora {
namespace {

// Registers Lesson and Course, then replaces the agg of Course's compute c on a copy of the
// schema, skipping registration. build_agg_stages must throw the exact message for each malformed
// definition. The cases are a non-object and an empty object, a path whose first segment names no
// relation, a non-string path read as an empty relation name, and an operator outside
// $count/$sum/$avg/$min/$max.
struct AggCase {
  const char* agg;
  std::string message;
};

class MalformedAgg : public ::testing::TestWithParam<AggCase> {};

TEST_P(MalformedAgg, IsRefused) {
  Registry registry;
  registry.register_schema(R"({"name": "Lesson", "fields": {"m": "int", "courseId": "string"}})"_json);
  registry.register_schema(R"({"name": "Course", "relations": {"lessons": {"model": "Lesson",
      "foreignField": "courseId"}}, "computes": {"c": {"agg": {"$count": "lessons"}}}})"_json);
  Schema course = registry.get("Course");
  // course is a copy, so the registry keeps its valid definition while this one is overwritten.
  course.computes.front().second.agg = JsonValue::parse(GetParam().agg);
  try {
    const Access access(registry, nullptr);
    build_agg_stages(course, access, {"c"});
    FAIL() << "accepted " << GetParam().agg;
  } catch (const CoreError& e) {
    EXPECT_EQ(e.message(), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Defensive, MalformedAgg,
    ::testing::Values(
        AggCase{"[]", "计算列 \"c\" 的 agg 定义非法（须为 {\"$op\": \"<关系路径>\"}）"},
        AggCase{"{}", "计算列 \"c\" 的 agg 定义非法（须为 {\"$op\": \"<关系路径>\"}）"},
        AggCase{R"({"$count": "nope.m"})", "计算列 \"c\" 的 agg 引用的关系 \"nope\" 未在 schema 中定义"},
        AggCase{R"({"$count": 5})", "计算列 \"c\" 的 agg 引用的关系 \"\" 未在 schema 中定义"},
        AggCase{R"({"$median": "lessons.m"})",
                "计算列 \"c\" 的 agg 算子 $median 不在白名单（$count/$sum/$avg/$min/$max）"}));

}  // namespace
}  // namespace velmora
