/*
 * Tests Registry: lookup by name, by exact (source, namespace, collection) location, and the
 * looser lookup used for commands. Registration also adds an archive schema for each definition,
 * named with "Deleted" appended and stored in the collection with "_deleted" appended. The failure
 * helper runs a callable and returns the CoreError message or "(no error)", so misses can be
 * compared as text. The Locations fixture registers four schemas that share collection "c", so
 * exact matches can be told apart from the fallbacks.
 */
#include <gtest/gtest.h>

#include "error.hpp"
#include "schema/registry.hpp"

namespace velmora {
namespace {

// Templated over any callable, so both lookups whose result is kept and calls whose result is
// dropped can be checked.
template <class F>
std::string failure(F&& call) {
  try {
    call();
  } catch (const CoreError& e) {
    return e.message();
  }
  return "(no error)";
}

// Parses the text and registers it; the name and collection come from the definition's own keys.
void add(Registry& reg, const char* defn) { reg.register_schema(JsonValue::parse(defn)); }

TEST(Registry, GetFindsByNameOrFails) {
  Registry reg;
  add(reg, R"({"name": "A", "collection": "a"})");
  EXPECT_EQ(reg.get("A").collection, "a");
  // Registering A also created ADeleted, with collection "a_deleted".
  EXPECT_EQ(reg.get("ADeleted").collection, "a_deleted");
  // Names are case-sensitive, so "a" does not find "A".
  EXPECT_EQ(failure([&] { reg.get("a"); }), "Schema 未注册: a");
  // find reports a miss as null, where get throws.
  EXPECT_EQ(reg.find("B"), nullptr);
  // clear removes the archive schemas too, so list comes back empty.
  reg.clear();
  EXPECT_EQ(failure([&] { reg.get("A"); }), "Schema 未注册: A");
  EXPECT_TRUE(reg.list().empty());
}

TEST(Registry, ArchiveIsDerivedFromTheGivenDefinition) {
  Registry reg;
  add(reg, R"({
      "name": "Lesson", "collection": "lessons", "idPrefix": "L", "timestamps": false,
      "datasource": "pg", "namespace": "t1", "read": ["admin", "creator"], "write": [],
      "indexes": [{"fields": ["title"]}],
      "fields": {"_id": {"type": "int", "strategy": "autoincrement", "read": ["x"]}, "title": "string",
                 "deletedAt": {"type": "string", "read": ["admin"]}},
      "relations": {"course": {"model": "Course"}},
      "computes": {"n": {"fn": true}}})");
  const Schema& live = reg.get("Lesson");
  EXPECT_TRUE(live.id_is_autoincrement());
  EXPECT_FALSE(live.timestamps);

  // The archive copies datasource, namespace, read, write and indexes. It drops idPrefix,
  // relations and computes, and turns timestamps on even though the live schema has them off.
  const Schema& archive = reg.get("LessonDeleted");
  EXPECT_EQ(archive.collection, "lessons_deleted");
  EXPECT_EQ(archive.id_prefix, "");
  EXPECT_EQ(archive.datasource, "pg");
  EXPECT_EQ(archive.namespace_, "t1");
  EXPECT_EQ(archive.read, (std::vector<std::string>{"admin", "creator"}));
  EXPECT_EQ(archive.write, std::vector<std::string>{});
  EXPECT_EQ(JsonValue(archive.indexes), JsonValue::parse(R"([{"fields": ["title"]}])"));
  EXPECT_TRUE(archive.relations.empty());
  EXPECT_TRUE(archive.computes.empty());
  EXPECT_TRUE(archive.timestamps);
  std::vector<std::string> names;
  for (const auto& [name, field] : archive.fields) names.push_back(name);
  // The archive has the given fields plus createdAt, updatedAt and deletedAt, listed in sorted
  // order.
  EXPECT_EQ(names, (std::vector<std::string>{"_id", "createdAt", "deletedAt", "title", "updatedAt"}));
  // The id keeps its definition but loses its strategy.
  EXPECT_FALSE(archive.id_is_autoincrement());
  EXPECT_EQ(archive.fields.at("_id").type, "int");
  EXPECT_EQ(archive.fields.at("_id").read, (std::vector<std::string>{"x"}));
  // The declared deletedAt is replaced by a bare number field, losing its string type and read
  // list.
  const FieldDef& deleted_at = archive.fields.at("deletedAt");
  EXPECT_EQ(deleted_at.type, "number");
  EXPECT_EQ(deleted_at.read, std::nullopt);
  EXPECT_EQ(archive.fields.at("createdAt").type, "number");
}

TEST(Registry, ArchiveOfAMinimalDefinition) {
  Registry reg;
  // Wrong-typed fields, indexes and read fall back as in build_schema. With no collection key the
  // archive collection is built from the name "A", giving "A_deleted".
  add(reg, R"({"name": "A", "fields": "x", "indexes": 5, "read": "admin"})");
  const Schema& archive = reg.get("ADeleted");
  EXPECT_EQ(archive.collection, "A_deleted");
  EXPECT_EQ(archive.datasource, std::nullopt);
  EXPECT_EQ(archive.namespace_, std::nullopt);
  EXPECT_EQ(archive.read, std::nullopt);
  EXPECT_EQ(archive.write, std::nullopt);
  EXPECT_TRUE(archive.indexes.empty());
  // Three fields: the two timestamps and deletedAt, since the fields value "x" gives none.
  EXPECT_EQ(archive.fields.size(), 3u);
}

// Three schemas on one collection "c" of source "default": one without a
// namespace, two with; and one on "c" of source "pg" with a namespace.
class Locations : public ::testing::Test {
 protected:
  // Runs before each test, so every test starts with these four schemas and their four archives.
  void SetUp() override {
    add(reg, R"({"name": "Plain", "collection": "c"})");
    add(reg, R"({"name": "T1", "collection": "c", "namespace": "t1"})");
    add(reg, R"({"name": "T2", "collection": "c", "namespace": "t2"})");
    add(reg, R"({"name": "Pg", "collection": "c", "datasource": "pg", "namespace": "p"})");
  }
  Registry reg;
};

// Source, namespace and collection must all match, with an empty namespace treated like none.
// Archives are found at "c_deleted" under the live schema's namespace. The error prints the
// namespace as Some("...") with inner quotes escaped, or as None.
TEST_F(Locations, ByLocationNeedsAnExactMatch) {
  const struct {
    const char* source;
    std::optional<std::string> ns;
    const char* collection;
    std::string expected;
  } cases[] = {
      {"default", std::nullopt, "c", "Plain"},
      {"default", "", "c", "Plain"},
      {"default", "t1", "c", "T1"},
      {"default", "t2", "c", "T2"},
      {"pg", "p", "c", "Pg"},
      {"default", std::nullopt, "c_deleted", "PlainDeleted"},
      {"default", "t1", "c_deleted", "T1Deleted"},
      {"default", "t3", "c", "Schema 未定位（source = default, namespace = Some(\"t3\"), collection = c）"},
      {"pg", std::nullopt, "c", "Schema 未定位（source = pg, namespace = None, collection = c）"},
      {"pg", "", "c", "Schema 未定位（source = pg, namespace = None, collection = c）"},
      {"mysql", "p", "c", "Schema 未定位（source = mysql, namespace = Some(\"p\"), collection = c）"},
      {"default", "a\"b", "x", "Schema 未定位（source = default, namespace = Some(\"a\\\"b\"), collection = x）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string got;
    const std::string error = failure([&] { got = reg.get_by_location(c.source, c.ns, c.collection).name; });
    // On success the schema name is compared, and on failure the error text is compared, each
    // against the single expected string.
    EXPECT_EQ(error == "(no error)" ? got : error, c.expected);
  }
}

// An exact location match wins first, so t1 gives T1. Otherwise a lone schema for the source and
// collection is taken whatever the namespace, and among several schemas the one without a
// namespace is taken. So "t9" resolves to Plain, and "other" on pg resolves to Pg.
TEST_F(Locations, ForCommandFallsBackToTheStructuralSchema) {
  const struct {
    const char* source;
    std::optional<std::string> ns;
    const char* collection;
    std::string expected;
  } cases[] = {
      {"default", "t1", "c", "T1"},
      {"default", std::nullopt, "c", "Plain"},
      // An overridden namespace: several candidates, the one without a namespace wins.
      {"default", "t9", "c", "Plain"},
      // One candidate: found whatever the namespace.
      {"pg", "other", "c", "Pg"},
      {"pg", std::nullopt, "c", "Pg"},
      {"default", "t9", "c_deleted", "PlainDeleted"},
      {"mysql", std::nullopt, "c", "Schema 未定位（source = mysql, namespace = None, collection = c）"},
      {"default", "t1", "d", "Schema 未定位（source = default, namespace = Some(\"t1\"), collection = d）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string got;
    const std::string error = failure([&] { got = reg.get_for_command(c.source, c.ns, c.collection).name; });
    EXPECT_EQ(error == "(no error)" ? got : error, c.expected);
  }
}

// When every candidate has a namespace and none matches exactly, there is no fallback and the
// lookup throws, even for no namespace. An exact match such as t2 still succeeds.
TEST(Registry, ForCommandRefusesWhenEveryCandidateHasANamespace) {
  Registry reg;
  add(reg, R"({"name": "T1", "collection": "c", "namespace": "t1"})");
  add(reg, R"({"name": "T2", "collection": "c", "namespace": "t2"})");
  EXPECT_EQ(failure([&] { reg.get_for_command("default", "t3", "c"); }),
            "命令定位 (default, Some(\"t3\"), c) 存在多个结构 schema（多租户 override 需唯一的 (source, collection) "
            "结构声明）");
  EXPECT_EQ(failure([&] { reg.get_for_command("default", std::nullopt, "c"); }),
            "命令定位 (default, None, c) 存在多个结构 schema（多租户 override 需唯一的 (source, collection) 结构声明）");
  EXPECT_EQ(reg.get_for_command("default", "t2", "c").name, "T2");
}

// parse_profile accepts only the exact lowercase spellings, and profile_name maps a value back to
// its spelling.
TEST(Registry, ProfileParsesExactly) {
  EXPECT_EQ(parse_profile("standard"), Profile::Standard);
  EXPECT_EQ(parse_profile("text2query"), Profile::Text2Query);
  EXPECT_EQ(profile_name(Profile::Text2Query), "text2query");
  EXPECT_EQ(failure([] { parse_profile("Text2query"); }), "未知 profile: Text2query（仅 standard / text2query）");
}

}  // namespace
}  // namespace velmora
