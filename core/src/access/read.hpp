#pragma once
// The read side of one caller on one model, decided from the static rules
// and the RBAC policy together and kept for the call (see access/access.hpp).
//
// Name sets are absent without a context (nothing is pruned) and present,
// possibly empty, with one. "Static" sets follow the schema's own lists
// only; the others are what the planner applies: the static rules narrowed
// by the policy, a computed column only when its dependencies are readable,
// a relation only when its local field is.

#include <optional>
#include <string_view>
#include <vector>

#include "access/named.hpp"
#include "permission.hpp"
#include "rbac/decide.hpp"
#include "schema/definition.hpp"
#include "types.hpp"

namespace velmora {

class Access;

class ReadAccess {
 public:
  ReadAccess(const Access& access, const Schema& schema, const RbacVerdict& verdict);

  const Access& access() const { return access_; }
  const Schema& schema() const { return schema_; }

  // --- The model.
  bool statically_readable() const;
  bool policy_allows() const { return verdict_.allows(Action::Read); }
  bool may_read() const { return statically_readable() && policy_allows(); }
  // "ERR_PERMISSION:无访问权限" for the static rule, then the policy's refusal.
  void ensure_readable() const;

  // --- The rows a read keeps.
  // Whether the caller reads as the owner only (the owner condition applies).
  bool narrows_to_owner() const;
  // The owner condition merged into `condition` ("$and", the condition first).
  std::optional<JsonValue> with_owner_condition(std::optional<JsonValue> condition) const;
  std::optional<JsonValue> row_condition() const;
  // The owner condition, then the row condition; absent when nothing results.
  std::optional<JsonValue> narrow(std::optional<JsonValue> condition) const;
  // Appends the owner condition and the row condition, each when there is one.
  void push_row_conditions(JsonArray& list) const;

  // --- The names the caller may read.
  const NameSet& static_fields() const;
  const NameSet& static_relations() const;
  const NameSet& static_computes() const;
  const NameSet& fields() const;
  const NameSet& relations() const;
  const NameSet& computes() const;
  // The policy's read fields alone (with "_id"): absent when it does not
  // narrow this caller. Members the schema does not declare are readable
  // only when listed here.
  const NameSet& policy_fields() const;
  // Whether post-processing shows the member: a declared field, computed
  // column or relation by its set, a path by its top field, "_id" always.
  bool member_visible(std::string_view name) const;

  // --- Readable on every row the read keeps. A field that "creator" opens
  // counts only when the owner condition keeps the caller's own rows.
  const NameSet& fields_on_every_row() const;
  bool field_on_every_row(std::string_view path) const;
  bool relation_on_every_row(std::string_view name) const;
  // Every stored member of every row is readable.
  bool reads_whole_documents() const;

  // --- Per document: the rule lists a member is judged by on each document
  // (its own, and those of the fields it shows through), and the verdict.
  std::vector<const NameList*> document_rules(std::string_view name) const;
  bool admits(const std::vector<const NameList*>& rules, const JsonValue& document) const;
  // Drops from a whole document every member the caller may not read.
  void prune_document(JsonValue& document) const;

  // --- The fields a caller names.
  // Every field that a caller-given condition, sort, group key, aggregate or
  // relation predicate names must be readable on every row the read keeps;
  // a path through a relation is judged by the related model's rules (the
  // relation readable with its local field, the related model readable, the
  // rest of the path on it). Otherwise "ERR_PERMISSION:无访问权限". Call it
  // on what the caller wrote, before the planner merges conditions of its
  // own (owner, row, joins), which are never judged. Without a context, for
  // the system and for exempt roles, everything passes.
  //
  // A having condition names only group keys and aggregate aliases: it is
  // judged through the group argument (Named::Group), and the grouping
  // planner refuses any other key. A relation predicate is judged as part
  // of the condition that holds it.
  void require_readable(Named what, const JsonValue& value) const;

 private:
  const JsonValue& kept_owner() const;
  bool field_visible(std::string_view field) const;
  bool dependencies_visible(const ComputeDef& compute) const;

  const Access& access_;
  const Schema& schema_;
  const RbacVerdict& verdict_;
  const Context* ctx_;
  const RoleRules& rules_;

  mutable std::optional<NameSet> static_fields_;
  mutable std::optional<NameSet> static_relations_;
  mutable std::optional<NameSet> static_computes_;
  mutable std::optional<NameSet> fields_;
  mutable std::optional<NameSet> relations_;
  mutable std::optional<NameSet> computes_;
  mutable std::optional<NameSet> policy_fields_;
  mutable std::optional<NameSet> every_row_;
  mutable std::optional<JsonValue> kept_owner_;
  mutable std::optional<std::optional<JsonValue>> row_condition_;
};

}  // namespace velmora
