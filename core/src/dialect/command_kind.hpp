#pragma once
// The command kinds the SQL translation takes, read once from "kind".

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora {

enum class CommandKind : uint8_t {
  Find,
  FindOne,
  CountDocuments,
  Aggregate,
  InsertOne,
  InsertMany,
  UpdateMany,
  DeleteMany,
  FindOneAndUpdate,
};

// nullopt for a kind the translation does not take.
std::optional<CommandKind> parse_command_kind(std::string_view kind);

// The kinds that change rows.
bool is_write(CommandKind kind);

}  // namespace velmora
