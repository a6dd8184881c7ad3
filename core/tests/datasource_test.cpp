/*
 * Checks how backend kinds are named, how a data-source config registers and resolves named
 * sources, and the canonical text id_key gives to ids.
 */
#include <string>

#include <gtest/gtest.h>

#include "datasource.hpp"
#include "error.hpp"

namespace velmora {
namespace {


// Kind names match the listed aliases without regard to case and map to one canonical name. No
// spaces are trimmed: " mysql" fails. The error message repeats the kind exactly as given.
TEST(DataSource, FromKindNamesAndOutputText) {
  const std::pair<const char*, const char*> cases[] = {
      {"mongo", "mongo"},   {"MongoDB", "mongo"},       {"mysql", "mysql"}, {"MySQL", "mysql"},
      {"pg", "postgres"},   {"PostgreSQL", "postgres"}, {"POSTGRES", "postgres"},
      {"SQLite", "sqlite"},
  };
  for (const auto& [kind, name] : cases) EXPECT_EQ(DataSource::from_kind(kind).name(), name) << kind;
  EXPECT_TRUE(DataSource::from_kind("Mongo").is_mongo());
  EXPECT_EQ(DataSource::from_kind("pg").backend(), Backend::Postgres);
  for (const char* kind : {"Oracle", "", " mysql", "mongo-db", "postgre"}) {
    try {
      DataSource::from_kind(kind);
      ADD_FAILURE() << kind;
    } catch (const CoreError& e) {
      EXPECT_EQ(e.message(), std::string("不支持的后端: ") + kind);
    }
  }
}

// Registering "b" again replaces its entry in place, so b stays first even though its backend
// changed.
TEST(DataSourceConfig, RegisterReplacesOrAppends) {
  DataSourceConfig config;
  config.register_source("b", DataSource::mongo());
  config.register_source("a", DataSource::sql(Backend::MySql));
  config.register_source("b", DataSource::sql(Backend::Sqlite));
  ASSERT_EQ(config.sources().size(), 2u);
  EXPECT_EQ(config.sources()[0], (DataSourceConfig::Entry{"b", DataSource::sql(Backend::Sqlite)}));
  EXPECT_EQ(config.sources()[1], (DataSourceConfig::Entry{"a", DataSource::sql(Backend::MySql)}));
}

// A config read from a null pointer has no sources, and an absent name then resolves to mongo.
// Once "default" is declared, an absent name resolves to it.
TEST(DataSourceConfig, ResolveNamedAndDefault) {
  const DataSourceConfig empty = DataSourceConfig::from_json(nullptr);
  EXPECT_TRUE(empty.resolve(std::nullopt).is_mongo());
  const JsonValue value = R"({"sources": {"default": "SQLITE", "pg1": "pg"}})"_json;
  const DataSourceConfig config = DataSourceConfig::from_json(&value);
  EXPECT_EQ(config.resolve(std::nullopt), DataSource::sql(Backend::Sqlite));
  EXPECT_EQ(config.resolve("pg1"), DataSource::sql(Backend::Postgres));
  EXPECT_EQ(config.resolve("default"), DataSource::sql(Backend::Sqlite));
  try {
    config.resolve("other");
    ADD_FAILURE();
  } catch (const CoreError& e) {
    EXPECT_EQ(e.message(), "schema 绑定的数据源未在配置中声明: other");
  }
}

// A value with no "sources" object gives an empty config without an error.
TEST(DataSourceConfig, FromJsonShapes) {
  for (const JsonValue& lenient : {R"(null)"_json, R"([1])"_json, R"({"x": 1})"_json, R"({"sources": ["a"]})"_json,
                                   R"({"sources": "mysql"})"_json}) {
    EXPECT_TRUE(DataSourceConfig::from_json(&lenient).sources().empty()) << lenient;
  }
  // Entries are read in byte order of their names; the first bad one stops the parse.
  const auto error = [](const JsonValue& value) {
    try {
      DataSourceConfig::from_json(&value);
    } catch (const CoreError& e) {
      return e.message();
    }
    return std::string();
  };
  // "a" is read before "b" even though written second, so its bad kind is reported. In the next
  // case a null kind on "a" fails before "b" is reached.
  EXPECT_EQ(error(R"({"sources": {"b": 1, "a": "Nope"}})"_json), "不支持的后端: Nope");
  EXPECT_EQ(error(R"({"sources": {"a": null, "b": "Nope"}})"_json), "数据源 a 的 kind 必须是字符串");
  EXPECT_EQ(error(R"({"sources": {"a": "mongo", "b": "mysql"}})"_json), "");
}

// Scalars give their JSON text and strings give their raw text. An object with a string "$oid"
// gives that string and ignores other keys. Anything else, including a non-string "$oid", gives
// compact JSON with keys in byte order.
TEST(IdKey, CanonicalText) {
  const std::pair<JsonValue, const char*> cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {false, "false"},
      {1, "1"},
      {-7, "-7"},
      {1.5, "1.5"},
      {"abc", "abc"},
      {"", ""},
      {R"({"$oid": "abc"})"_json, "abc"},
      {R"({"$oid": "abc", "x": 1})"_json, "abc"},
      {R"({"$oid": 5})"_json, R"({"$oid":5})"},
      {R"({"b": 1, "a": [true, null]})"_json, R"({"a":[true,null],"b":1})"},
      {R"([1, "x"])"_json, R"([1,"x"])"},
  };
  for (const auto& [value, key] : cases) EXPECT_EQ(id_key(value), key) << value;
  // So an id wrapped in "$oid" and its bare text share a key, and so do 1 and "1".
  EXPECT_EQ(id_key(R"({"$oid": "6501"})"_json), id_key("6501"));
  EXPECT_EQ(id_key(1), id_key("1"));
}

}  // namespace
}  // namespace velmora
