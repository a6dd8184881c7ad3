/*
 * Routes a command document by its "kind" to the find, count, aggregate, insert, delete, update or
 * upsert builder after resolving its target table. translate_stmts parses the kind, runs the
 * builder while gathering warnings and unsupported work in a Caveats value, and re-raises
 * Validation errors from translation as Unsupported ones. translate then turns the statements and
 * caveats into a four-member JSON object.
 */
#include "dialect/translate.hpp"

#include "dialect/command_kind.hpp"
#include "dialect/select/aggregate.hpp"
#include "dialect/select/count.hpp"
#include "dialect/select/find.hpp"
#include "dialect/target.hpp"
#include "dialect/write/delete.hpp"
#include "dialect/write/insert.hpp"
#include "dialect/write/update.hpp"
#include "dialect/write/upsert.hpp"
#include "error.hpp"
#include "schema/definition.hpp"

namespace velmora {
namespace {

constexpr std::string_view kUnsupportedKind = "translate: 未支持的命令 kind = {}";
constexpr std::string_view kPipelineNotArray = "aggregate 命令的 pipeline 必须是阶段数组：拒绝当作无阶段读取全表";
constexpr std::string_view kWriteWithoutPresence =
    "表 {} 没有 __present 列（按已有表映射的 primaryKey 模型）：SQL 写入仅支持存储约定的表，拒绝翻译";

// Returns a reference to the fallback when the member is absent, so the fallback must outlive
// every use of the result.
const JsonValue& member_or(const JsonValue& cmd, std::string_view key, const JsonValue& fallback) {
  const JsonValue* value = member(cmd, key);
  return value != nullptr ? *value : fallback;
}

// Only a boolean true counts; a string "true" or the number 1 reads as false.
bool flag_true(const JsonValue* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

// The caveats a read collects; a write accepts none (each is an error).
struct Caveats {
  std::vector<std::string> warnings;
  JsonArray unsupported;
};

std::vector<SqlStmt> statements(Backend backend, CommandKind kind, const JsonValue& cmd, const Registry& registry,
                                Caveats& caveats) {
  // The target is resolved first, so a lookup error or a missing row key is reported before the
  // write check.
  const CommandTarget target = locate_target(backend, cmd, registry);
  // The writes keep the "__present" list and name "_id" as a column.
  if (is_write(kind) && !target.schema.keeps_presence()) fail(kWriteWithoutPresence, {target.table});
  // A missing filter reads as no condition (null and {} translate alike).
  const JsonValue none = nullptr;
  const JsonValue empty = JsonValue::object();
  switch (kind) {
    case CommandKind::Find:
    case CommandKind::FindOne:
      // findOne is the same statement: the host takes the first document.
      return {translate_find(backend, target, member_or(cmd, "filter", none), member(cmd, "projection"),
                             caveats.warnings)};
    case CommandKind::CountDocuments:
      return {translate_count(backend, target, member_or(cmd, "filter", none), caveats.warnings)};
    case CommandKind::Aggregate: {
      // Reading a pipeline that is not one as "no stages" would return every row.
      const JsonValue* pipeline = member(cmd, "pipeline");
      // A missing pipeline and a non-array pipeline are refused alike.
      if (pipeline == nullptr || !pipeline->is_array()) fail(kPipelineNotArray);
      return translate_aggregate(backend, target, registry, *pipeline, caveats.warnings, caveats.unsupported);
    }
    case CommandKind::InsertOne:
      return {build_insert(backend, target, member_or(cmd, "doc", empty))};
    case CommandKind::InsertMany:
      // The list of documents defaults to null, and upsertById applies only when it is the boolean
      // true.
      return build_insert_many(backend, target, member_or(cmd, "docs", none), flag_true(member(cmd, "upsertById")));
    case CommandKind::DeleteMany:
      return {translate_delete_many(backend, target, member_or(cmd, "filter", empty))};
    case CommandKind::UpdateMany:
      return {translate_update_many(backend, target, member_or(cmd, "filter", empty), member_or(cmd, "update", empty))};
    case CommandKind::FindOneAndUpdate: {
      const JsonValue& filter = member_or(cmd, "filter", empty);
      const JsonValue& update = member_or(cmd, "update", empty);
      const JsonValue& options = member_or(cmd, "options", empty);
      const std::string* return_document = text_member(options, "returnDocument");
      // Only the exact text "before" returns the document as it was. Any other value, or none,
      // returns it after the update.
      const bool before = return_document != nullptr && *return_document == "before";
      // An upsert option of true takes the upsert path, and every other value takes the plain
      // update.
      if (flag_true(member(options, "upsert"))) return translate_upsert(backend, target, filter, update, before);
      return translate_find_one_and_update(backend, target, filter, update, before);
    }
  }
  // A kind the switch does not list yields no statements.
  return {};
}

}  // namespace

Translation translate_stmts(Backend backend, const JsonValue& cmd, const Registry& registry) {
  const std::string* name = text_member(cmd, "kind");
  // A missing or non-text "kind" is parsed as an empty name, which fails below.
  const std::optional<CommandKind> kind = parse_command_kind(name ? std::string_view(*name) : "");
  if (!kind) fail(kUnsupportedKind, {name ? std::string_view(*name) : ""});
  Caveats caveats;
  Translation out;
  // Only translation is covered. The unknown-kind failure above keeps its own error kind.
  try {
    out.stmts = statements(backend, *kind, cmd, registry, caveats);
  } catch (const CoreError& e) {
    // A command that plans but does not translate is one this backend
    // cannot express; a prefixed refusal keeps its own kind.
    if (e.kind() != ErrorKind::Validation) throw;
    // The message is kept unchanged; only the kind becomes Unsupported.
    throw CoreError(e.message(), ErrorKind::Unsupported);
  }
  // Caveats are moved only after every statement has been built.
  out.warnings = std::move(caveats.warnings);
  out.unsupported = std::move(caveats.unsupported);
  return out;
}

JsonValue translate(Backend backend, const JsonValue& cmd, const Registry& registry) {
  Translation done = translate_stmts(backend, cmd, registry);
  JsonArray stmt_values;
  stmt_values.reserve(done.stmts.size());
  for (auto& stmt : done.stmts) stmt_values.push_back(std::move(stmt).to_value());
  JsonArray warning_values;
  warning_values.reserve(done.warnings.size());
  for (auto& w : done.warnings) warning_values.emplace_back(std::move(w));
  // Members in key order: each is appended.
  JsonValue out = JsonValue::object();
  JsonObject& members = out.get_ref<JsonObject&>();
  // The four keys are inserted in byte order: backend, stmts, unsupported, warnings.
  members.reserve(4);
  members.try_emplace("backend", std::string(backend_name(backend)));
  members.try_emplace("stmts", std::move(stmt_values));
  members.try_emplace("unsupported", std::move(done.unsupported));
  members.try_emplace("warnings", std::move(warning_values));
  return out;
}

}  // namespace velmora
