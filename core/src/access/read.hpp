#pragma once
// The read side of one caller on one model, decided from the static rules
// and the RBAC policy together and kept for the call (see access/access.hpp).
// Without a context every name is readable and nothing is narrowed.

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

  // --- The names the caller may read: the static rules narrowed by the
  // policy; a computed column only where its dependencies are readable, a
  // relation only where its local field is. A path is judged by its top
  // field; "_id" is always readable; a member the schema does not declare
  // is readable unless the policy lists what the caller may read.
  bool field_readable(std::string_view path) const;
  bool compute_readable(std::string_view name) const;
  bool relation_readable(std::string_view name) const;
  // What post-processing shows: any member by the rule of its kind.
  bool member_visible(std::string_view name) const;
  // Whether the policy lists the fields this caller may read.
  bool policy_narrows() const;
  // Every name is readable: no field rule refuses the caller and the policy
  // does not narrow it (checked once, so that most calls ask nothing more).
  bool reads_every_field() const;

  // --- The same as name sets: absent without a context (nothing is
  // pruned), present and possibly empty with one. The static sets follow
  // the schema's own lists only.
  NameSet static_fields() const;
  NameSet static_relations() const;
  NameSet static_computes() const;
  NameSet fields() const;

  // --- Readable on every row the read keeps. A field that "creator" opens
  // counts only when the owner condition keeps the caller's own rows.
  bool field_on_every_row(std::string_view path) const;
  bool relation_on_every_row(std::string_view name) const;
  // Every stored member of every row is readable.
  bool reads_whole_documents() const;

  // --- Per document: the rule lists a member is judged by on each document
  // (its own, and those of the fields it shows through), and the verdict.
  std::vector<const NameList*> document_rules(std::string_view name) const;
  bool admits(const std::vector<const NameList*>& rules, const JsonValue& document) const;
  // Whether a member is shown by its document's owner ("creator" in its
  // rules), so that the document must carry "createdBy" to be judged.
  bool shown_by_owner(std::string_view name) const;
  // Whether any member of the model is.
  bool any_shown_by_owner() const;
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
  // of the condition that holds it. The write planners judge the condition
  // of an update or removal the same way, with this read view: the rows a
  // write touches tell as much as the rows a read returns.
  void require_readable(Named what, const JsonValue& value) const;

 private:
  template <class Visit>
  void visit_document_rules(std::string_view name, Visit visit) const;
  const JsonValue& kept_owner() const;
  bool policy_lists(std::string_view name) const;
  bool dependencies_visible(const ComputeDef& compute) const;
  const NameSet& computes() const;

  const Access& access_;
  const Schema& schema_;
  const RbacVerdict& verdict_;
  const Context* ctx_;
  const RoleRules& rules_;

  mutable std::optional<NameSet> computes_;  // its dependencies make it worth keeping
  mutable std::optional<JsonValue> kept_owner_;
  mutable std::optional<bool> any_shown_by_owner_;
  mutable std::optional<bool> reads_every_field_;
  mutable std::optional<std::optional<JsonValue>> row_condition_;
};

}  // namespace velmora
