/*
 * Answers, for one caller on one model, which rows a read keeps and which names the caller may
 * see, by joining the static role rules with the RBAC verdict. Row narrowing stacks the owner
 * condition and the verdict's row condition. Name checks build on one another: a relation through
 * its local field, and a computed column through its dependencies, which can reach another model's
 * view through access_.read. Per-document pruning gathers every rule list a member depends on and
 * evaluates each one against that document. Several answers are memoized in mutable optionals, so
 * they hold for the life of the view.
 */
#include "access/read.hpp"

#include <algorithm>

#include "access/access.hpp"
#include "error.hpp"
#include "pipeline/parse.hpp"
#include "schema/registry.hpp"
#include "text.hpp"

namespace velmora {
namespace {

// The relation a dependency text names, if it names one: a bare relation
// name, or a fragment "<relation>(arguments) { fields }".
const RelationDef* dependency_relation(const Schema& schema, std::string_view dep, std::string_view& name) {
  // The name ends at the first "(" or "{". For a bare name, find_first_of gives npos and substr
  // keeps the whole text, so "author(limit: 1) { name }" and "author" both give "author". `name`
  // is written even when no relation matches.
  name = trim_white_space(dep.substr(0, dep.find_first_of("({")));
  return schema.relation(name);
}

// The fields a dependency fragment "<relation> { fields }" hands to the
// function, judged on the related model. A fragment that does not parse
// cannot be judged, and one with nested selections is taken as needing the
// related documents whole.
bool fragment_fields_visible(const ReadAccess& related, std::string_view fragment) {
  Ast parsed;
  try {
    parsed = parse_gql(fragment);
  } catch (const CoreError&) {
    // A fragment that does not parse counts as not visible, so the computed column that depends on
    // it stays hidden.
    return false;
  }
  // Nested selections can reach further models, so only whole-document readability on the related
  // model lets them through.
  if (!parsed.relations.empty()) return related.reads_whole_documents();
  // Each selected field must be readable on every row the related read keeps. A fragment that
  // selects no fields passes.
  return std::all_of(parsed.fields.begin(), parsed.fields.end(),
                     [&](const std::string& field) { return related.field_on_every_row(field); });
}

}  // namespace

// The access, schema and verdict are held by reference, so all three must outlive the view.
ReadAccess::ReadAccess(const Access& access, const Schema& schema, const RbacVerdict& verdict)
    : access_(access), schema_(schema), verdict_(verdict), ctx_(access.context()),
      rules_(access.registry().role_rules()) {}

bool ReadAccess::statically_readable() const { return can_read_schema(rules_, schema_, ctx_); }

void ReadAccess::ensure_readable() const {
  // The static rule is checked first, and only with a context. The verdict is asked in every case,
  // so its refusal comes only after the static one.
  if (ctx_ != nullptr && !statically_readable()) fail(kNoReadPermission);
  verdict_.ensure(Action::Read, schema_.name);
}

bool ReadAccess::narrows_to_owner() const { return should_inject_owner_condition(rules_, schema_, ctx_); }

std::optional<JsonValue> ReadAccess::with_owner_condition(std::optional<JsonValue> condition) const {
  return merge_owner_condition(rules_, schema_, ctx_, std::move(condition));
}

std::optional<JsonValue> ReadAccess::row_condition() const {
  // The outer optional records that the verdict was asked. The inner one keeps "no condition" as a
  // cached answer, so the verdict is asked once.
  if (!row_condition_) row_condition_ = verdict_.row_condition(Action::Read);
  return *row_condition_;
}

std::optional<JsonValue> ReadAccess::narrow(std::optional<JsonValue> condition) const {
  // The owner condition is merged into the caller's condition first, and the row condition is
  // ANDed on top of that result.
  return and_row_condition(with_owner_condition(std::move(condition)), row_condition());
}

void ReadAccess::push_row_conditions(JsonArray& list) const {
  if (auto owner = with_owner_condition(std::nullopt)) list.push_back(std::move(*owner));
  if (auto row = row_condition()) list.push_back(std::move(*row));
}

// The policy narrows only when the verdict speaks and carries a read_fields list. Without such a
// list, names are left to the static rules.
bool ReadAccess::policy_narrows() const { return verdict_.speaks() && verdict_.decision().read_fields.has_value(); }

bool ReadAccess::policy_lists(std::string_view name) const {
  return !policy_narrows() || verdict_.decision().read_fields->contains(name);
}

bool ReadAccess::reads_every_field() const {
  if (ctx_ == nullptr) return true;
  if (!reads_every_field_) {
    auto readable = [&](const auto& field) {
      // An empty read list leaves a field open. Any other list is evaluated with no document.
      return !field.second.read || evaluate(rules_, ctx_, field.second.read, nullptr);
    };
    // The result is cached only on the context path. A policy list alone makes the answer false,
    // whatever the field rules say.
    reads_every_field_ =
        !policy_narrows() && std::all_of(schema_.fields.begin(), schema_.fields.end(), readable);
  }
  return *reads_every_field_;
}

bool ReadAccess::field_readable(std::string_view path) const {
  if (reads_every_field()) return true;
  // A dotted path is judged by its top field, so "address.city" is judged as "address".
  const std::string_view top = root_of(path);
  if (top == "_id") return true;
  const FieldDef* field = schema_.field(top);
  // A declared field's own rule refuses first. A name the schema does not declare falls through to
  // the policy list.
  if (field != nullptr && field->read && !evaluate(rules_, ctx_, field->read, nullptr)) return false;
  return policy_lists(top);
}

// A computed column hands its dependencies to a function whose value the
// caller sees: it is readable only where they are.
const NameSet& ReadAccess::computes() const {
  if (!computes_) {
    // A column that reaches back to this model's columns through a relation
    // to itself sees none of them readable while they are being decided.
    computes_.emplace(std::in_place);
    // The result starts from the static computed set overlaid by the verdict. An absent set,
    // meaning everything is readable, skips the filter.
    NameSet out = verdict_.overlay_read(static_computes());
    if (out) {
      std::erase_if(*out, [&](const std::string& name) {
        const ComputeDef* compute = schema_.compute(name);
        // A listed name that has no computed definition is dropped, as is one whose dependencies
        // the caller cannot see.
        return compute == nullptr || !dependencies_visible(*compute);
      });
    }
    computes_ = std::move(out);
  }
  return *computes_;
}

bool ReadAccess::compute_readable(std::string_view name) const {
  const NameSet& readable = computes();
  // An absent set admits every name.
  return !readable || readable->contains(name);
}

// A relation shows its local field's value through the related documents
// it finds: it is readable only where that field is.
bool ReadAccess::relation_readable(std::string_view name) const {
  if (ctx_ == nullptr) return true;
  const RelationDef* rel = schema_.relation(name);
  // An unknown relation is refused. The relation's own rule is evaluated with no document, and the
  // local field is judged only after it passes.
  if (rel == nullptr || (rel->read && !evaluate(rules_, ctx_, rel->read, nullptr))) return false;
  return field_readable(rel->local_field);
}

bool ReadAccess::dependencies_visible(const ComputeDef& compute) const {
  for (const std::string& raw : compute.depends) {
    const std::string_view dep = trim_white_space(raw);
    // An empty entry or "_id" demands nothing.
    if (dep.empty() || dep == "_id") continue;
    std::string_view name;
    const RelationDef* rel = dependency_relation(schema_, dep, name);
    if (rel == nullptr) {
      // A fragment of no relation brings nothing (dependency injection
      // skips it); any other text names a field.
      if (dep.find('{') == std::string_view::npos && !field_readable(dep)) return false;
      continue;
    }
    if (!relation_readable(name)) return false;
    const Schema* target = access_.registry().find(rel->model);
    // A relation whose target model the registry cannot find is passed over.
    if (target == nullptr) continue;
    // For a relation back to this model, this view can be the same object that is filling
    // computes_.
    const ReadAccess& related = access_.read(*target);
    // The related documents reach the function whole for a bare relation,
    // and cut to the fragment's fields otherwise.
    if (dep.find('{') == std::string_view::npos) {
      // A bare relation such as "author" hands over whole related documents, so every stored
      // member must be readable on every kept row.
      if (!related.reads_whole_documents()) return false;
      continue;
    }
    if (!fragment_fields_visible(related, dep)) return false;
  }
  return true;
}

// A computed column or a relation is looked up by its full name. A dotted path under one of them
// passes here. Any other undeclared name is judged by the policy list.
bool ReadAccess::member_visible(std::string_view name) const {
  if (ctx_ == nullptr) return true;
  const std::string_view top = root_of(name);
  if (top == "_id") return true;
  if (schema_.field(top) != nullptr) return field_readable(top);
  if (schema_.compute(name) != nullptr) return compute_readable(name);
  if (schema_.relation(name) != nullptr) return relation_readable(name);
  // Here a path such as "author.name", whose top names a relation or computed column but which is
  // not itself declared, passes.
  if (schema_.relation(top) != nullptr || schema_.compute(top) != nullptr) return true;
  return policy_lists(top);
}

NameSet ReadAccess::static_fields() const { return get_readable_fields(rules_, schema_, ctx_); }

NameSet ReadAccess::static_relations() const { return get_readable_relations(rules_, schema_, ctx_); }

NameSet ReadAccess::static_computes() const { return get_readable_computes(rules_, schema_, ctx_); }

NameSet ReadAccess::fields() const { return verdict_.overlay_read(static_fields()); }

const JsonValue& ReadAccess::kept_owner() const {
  // The owner document is computed once per view and reused by every rule evaluated against kept
  // rows.
  if (!kept_owner_) kept_owner_ = kept_rows_owner(rules_, schema_, ctx_);
  return *kept_owner_;
}

// This differs from field_readable: rule lists are evaluated with the kept-owner document, so a
// "creator" rule counts only when the owner condition keeps the caller's own rows.
bool ReadAccess::field_on_every_row(std::string_view path) const {
  if (ctx_ == nullptr) return true;
  const std::string_view top = root_of(path);
  if (top == "_id") return true;
  const NameList* list = nullptr;
  if (const FieldDef* field = schema_.field(top)) {
    list = &field->read;
  } else if (const ComputeDef* compute = schema_.compute(top)) {
    // A computed column must also pass its dependency check before its own list is evaluated.
    if (!compute_readable(top)) return false;
    list = &compute->read;
  }
  // An empty list is open. A name that is neither a field nor a computed column skips straight to
  // the policy list.
  if (list != nullptr && *list && !evaluate(rules_, ctx_, *list, &kept_owner())) return false;
  return policy_lists(top);
}

bool ReadAccess::relation_on_every_row(std::string_view name) const {
  if (ctx_ == nullptr) return true;
  const RelationDef* rel = schema_.relation(name);
  if (rel == nullptr || !relation_readable(name)) return false;
  if (rel->read && !evaluate(rules_, ctx_, rel->read, &kept_owner())) return false;
  // Besides its own rule, a relation needs its local field readable on every kept row.
  return field_on_every_row(rel->local_field);
}

bool ReadAccess::reads_whole_documents() const {
  if (ctx_ == nullptr) return true;
  // A narrowing policy list can cut some stored member, so whole documents are never assumed then.
  if (policy_narrows()) return false;
  return std::all_of(schema_.fields.begin(), schema_.fields.end(),
                     [&](const auto& field) { return field_on_every_row(field.first); });
}

// Calls `visit` on each rule list a member is judged by on each document:
// its own, and those of the fields it shows through (a computed column's
// dependencies, a relation's local field). A list may come more than once.
template <class Visit>
void ReadAccess::visit_document_rules(std::string_view name, Visit visit) const {
  auto field = [&](std::string_view path) {
    const FieldDef* def = schema_.field(root_of(path));
    // The field is looked up by its top name, so a dependency that is not a declared field adds
    // nothing.
    if (def != nullptr && def->read) visit(def->read);
  };
  auto relation = [&](std::string_view rel_name) {
    const RelationDef* rel = schema_.relation(rel_name);
    if (rel == nullptr) return;
    if (rel->read) visit(rel->read);
    field(rel->local_field);
  };
  field(name);
  if (const ComputeDef* compute = schema_.compute(name)) {
    if (compute->read) visit(compute->read);
    for (const std::string& raw : compute->depends) {
      const std::string_view dep = trim_white_space(raw);
      std::string_view rel_name;
      if (dependency_relation(schema_, dep, rel_name) != nullptr) {
        relation(rel_name);
      } else {
        field(dep);
      }
    }
    // Only the first entry of a non-empty agg object is read. If that entry's value is a string,
    // its top segment is tried as a relation: "orders.total" visits "orders".
    if (compute->agg && compute->agg->is_object() && !compute->agg->empty()) {
      const JsonValue& path = compute->agg->get_ref<const JsonObject&>().begin()->second;
      if (path.is_string()) relation(root_of(path.get_ref<const std::string&>()));
    }
  }
  if (schema_.relation(name) != nullptr) relation(name);
}

std::vector<const NameList*> ReadAccess::document_rules(std::string_view name) const {
  std::vector<const NameList*> lists;
  visit_document_rules(name, [&](const NameList& list) {
    // Lists are deduplicated by address, because the visit can reach the same list through several
    // paths.
    if (std::find(lists.begin(), lists.end(), &list) == lists.end()) lists.push_back(&list);
  });
  return lists;
}

bool ReadAccess::admits(const std::vector<const NameList*>& rules, const JsonValue& document) const {
  // An empty list vector admits the document. Every list must pass against the document itself.
  return std::all_of(rules.begin(), rules.end(),
                     [&](const NameList* list) { return evaluate(rules_, ctx_, *list, &document); });
}

bool ReadAccess::shown_by_owner(std::string_view name) const {
  if (ctx_ == nullptr) return false;
  bool owned = false;
  // The answer becomes true once any visited list names the owner rule.
  visit_document_rules(name, [&](const NameList& list) { owned = owned || lists_owner_rule(list); });
  return owned;
}

bool ReadAccess::any_shown_by_owner() const {
  if (ctx_ == nullptr) return false;
  if (!any_shown_by_owner_) {
    // Only each declared member's own read list is inspected, and the result is cached.
    auto owned = [](const auto& member) { return lists_owner_rule(member.second.read); };
    any_shown_by_owner_ = std::any_of(schema_.fields.begin(), schema_.fields.end(), owned) ||
                          std::any_of(schema_.relations.begin(), schema_.relations.end(), owned) ||
                          std::any_of(schema_.computes.begin(), schema_.computes.end(), owned);
  }
  return *any_shown_by_owner_;
}

void ReadAccess::prune_document(JsonValue& document) const {
  if (ctx_ == nullptr || !document.is_object()) return;
  // Keys are collected first and erased after the loop, so the object is never changed while it is
  // being iterated.
  std::vector<std::string> hidden;
  for (const auto& [key, value] : document.get_ref<const JsonObject&>()) {
    if (key == "_id") continue;
    // A key is hidden when its name is not visible, or when any rule list it depends on refuses
    // this particular document.
    if (!member_visible(key) || !admits(document_rules(key), document)) hidden.push_back(key);
  }
  for (const std::string& key : hidden) document.erase(key);
}

void ReadAccess::require_readable(Named what, const JsonValue& value) const {
  // Without a context no name is checked.
  if (ctx_ == nullptr) return;
  check_named(*this, what, value);
}

}  // namespace velmora
