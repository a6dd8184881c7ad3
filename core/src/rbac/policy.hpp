#pragma once
// The dynamic role-based policy as the host hands it in: grants of actions
// on models to roles, narrowed to fields and rows. Parsing checks the whole
// document before anything is kept; what a policy decides for one caller is
// rbac/decide's business.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "permission.hpp"
#include "types.hpp"

namespace velmora {

enum class Action : uint8_t { Read, Insert, Update, Remove };
enum class WriteAction : uint8_t { Insert, Update, Remove };
enum class RbacMode : uint8_t { Overlay, Enforce };

// The row condition key of an owner-only grant for a caller without a user id: matches no document.
inline constexpr std::string_view kNoDocumentMarker = "__rbac_impossible__";

std::string_view action_name(Action action);
std::string_view action_name(WriteAction action);
Action as_action(WriteAction action);
std::optional<Action> action_from_name(std::string_view name);

// Accepts exactly "insert", "update" or "remove".
WriteAction write_action_from_str(std::string_view text);
// The actions a row condition can be asked for: "read", "update", "remove".
void check_row_condition_action(std::string_view text);

// A small set of actions; the union of grants is a bitwise or.
class ActionSet {
 public:
  void add(Action a) { bits_ |= bit(a); }
  bool contains(Action a) const { return (bits_ & bit(a)) != 0; }
  bool empty() const { return bits_ == 0; }
  ActionSet& operator|=(ActionSet other) {
    bits_ |= other.bits_;
    return *this;
  }
  bool has_write() const { return contains(Action::Insert) || contains(Action::Update) || contains(Action::Remove); }

 private:
  static uint8_t bit(Action a) { return static_cast<uint8_t>(1U << static_cast<unsigned>(a)); }
  uint8_t bits_ = 0;
};

using FieldSet = std::set<std::string, std::less<>>;

struct Grant {
  std::string role;
  std::string model;  // "*" matches every model
  std::vector<Action> actions;  // first-seen order, no duplicates
  ActionSet action_set;
  std::optional<FieldSet> read_fields;
  std::optional<FieldSet> write_fields;
  bool owner_only = false;
  std::optional<JsonValue> condition;  // object of field name to scalar

  bool has(Action a) const { return action_set.contains(a); }
  bool matches(const Context& ctx, std::string_view model_name) const;
};

struct ModelDecision {
  ActionSet actions;
  // Absent: no narrowing.
  std::optional<FieldSet> read_fields;
  std::optional<FieldSet> write_fields;
};

class RbacPolicy {
 public:
  static RbacPolicy from_json(const JsonValue& document);

  RbacMode mode() const { return mode_; }
  const FieldSet& roles() const { return roles_; }
  const std::vector<Grant>& grants() const { return grants_; }

 private:
  RbacMode mode_ = RbacMode::Overlay;
  FieldSet roles_;
  std::vector<Grant> grants_;
};

}  // namespace velmora
