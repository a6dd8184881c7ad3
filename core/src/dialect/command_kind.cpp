/*
 * Maps the command name read from "kind" to a CommandKind by a linear scan of a fixed name table,
 * and sorts each kind into reads and row-changing writes.
 */
#include "dialect/command_kind.hpp"

#include <array>
#include <utility>

namespace velmora {
namespace {

constexpr std::array<std::pair<std::string_view, CommandKind>, 9> kKinds = {{
    {"find", CommandKind::Find},
    {"findOne", CommandKind::FindOne},
    {"countDocuments", CommandKind::CountDocuments},
    {"aggregate", CommandKind::Aggregate},
    {"insertOne", CommandKind::InsertOne},
    {"insertMany", CommandKind::InsertMany},
    {"updateMany", CommandKind::UpdateMany},
    {"deleteMany", CommandKind::DeleteMany},
    {"findOneAndUpdate", CommandKind::FindOneAndUpdate},
}};

}  // namespace

// Names compare exactly and case-sensitively, so "FindOne" or " find" gives nullopt.
std::optional<CommandKind> parse_command_kind(std::string_view kind) {
  for (const auto& [name, value] : kKinds) {
    if (name == kind) return value;
  }
  return std::nullopt;
}

bool is_write(CommandKind kind) {
  switch (kind) {
    case CommandKind::Find:
    case CommandKind::FindOne:
    case CommandKind::CountDocuments:
    case CommandKind::Aggregate:
      return false;
    case CommandKind::InsertOne:
    case CommandKind::InsertMany:
    case CommandKind::UpdateMany:
    case CommandKind::DeleteMany:
    case CommandKind::FindOneAndUpdate:
      return true;
  }
  // Reached only for a value outside the enumerators, which is then counted as a write.
  return true;
}

}  // namespace velmora
