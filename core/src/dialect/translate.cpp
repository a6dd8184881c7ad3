#include "dialect/translate.hpp"

#include "dialect/select.hpp"
#include "dialect/write.hpp"
#include "error.hpp"

namespace velmora {
namespace {

constexpr std::string_view kUnsupportedKind = "translate: 未支持的命令 kind = {}";

bool is_select_kind(std::string_view kind) {
  return kind == "find" || kind == "findOne" || kind == "aggregate" || kind == "countDocuments";
}

bool is_write_kind(std::string_view kind) {
  return kind == "insertOne" || kind == "insertMany" || kind == "deleteMany" || kind == "updateMany" ||
         kind == "findOneAndUpdate";
}

}  // namespace

JsonValue translate(Backend backend, const JsonValue& cmd, const Registry& registry) {
  const std::string* kind = text_member(cmd, "kind");
  const std::string_view k = kind ? std::string_view(*kind) : "";
  const bool write = is_write_kind(k);
  if (!write && !is_select_kind(k)) fail(kUnsupportedKind, {k});
  std::vector<std::string> warnings;
  JsonArray unsupported;
  // Writes accept no caveats: each one is an error there.
  std::vector<SqlStmt> stmts = write ? translate_write(backend, cmd, registry)
                                     : translate_select(backend, cmd, registry, warnings, unsupported);
  JsonValue stmt_values = JsonValue::array();
  for (auto& stmt : stmts) stmt_values.push_back(std::move(stmt).to_value());
  JsonValue warning_values = JsonValue::array();
  for (auto& w : warnings) warning_values.push_back(std::move(w));
  return JsonValue{
      {"backend", std::string(backend_name(backend))},
      {"stmts", std::move(stmt_values)},
      {"unsupported", JsonValue(std::move(unsupported))},
      {"warnings", std::move(warning_values)},
  };
}

}  // namespace velmora
