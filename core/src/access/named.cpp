#include "access/named.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "access/access.hpp"
#include "access/read.hpp"
#include "error.hpp"
#include "schema/registry.hpp"
#include "sort_keys.hpp"

namespace velmora {
namespace {

bool is_logical_group(std::string_view key) { return key == "$and" || key == "$or" || key == "$nor"; }

bool is_aggregate_key(std::string_view key) {
  return key == "$count" || key == "$sum" || key == "$avg" || key == "$min" || key == "$max";
}

// Expression operators that take a field name as plain text rather than as
// a "$path".
bool names_field_by_text(std::string_view key) {
  return key == "$getField" || key == "$setField" || key == "$unsetField";
}

[[noreturn]] void refuse() { fail(kNoReadPermission); }

class Walk {
 public:
  // `own_names`: names the schema does not declare are the pipeline's own
  // (a pass-through pipeline's stages see only what the caller may read).
  Walk(const ReadAccess& view, bool own_names) : view_(view), own_names_(own_names) {}

  void condition(const JsonValue& value) const {
    if (!value.is_object()) return;
    for (const auto& [key, member] : value.get_ref<const JsonObject&>()) {
      if (is_logical_group(key)) {
        if (member.is_array()) {
          for (const JsonValue& item : member) condition(item);
        }
      } else if (key == "$not") {
        condition(member);
      } else if (key == "$expr") {
        expression(member);
      } else if (key == "$comment" || key == "$where") {
        // $where is refused with its own message by the condition checks.
        continue;
      } else if (key.starts_with('$')) {
        // $text, $jsonSchema and the like reach fields the caller did not
        // name one by one.
        whole_documents();
      } else if (view_.schema().field(key) == nullptr && view_.schema().relation(key) != nullptr) {
        predicate(key, member);
      } else {
        path(key);
      }
    }
  }

  // Both forms of a sort; what is not a key is refused where the sort is
  // read, or by the database for the host's own stages.
  void sort(const JsonValue& value) const {
    for (std::string_view key : sort_key_names(value)) path(key);
  }

  void group(const JsonValue& value) const {
    if (const JsonValue* by = member(value, "by"); by != nullptr && by->is_array()) {
      for (const JsonValue& key : *by) {
        if (key.is_string()) path(key.get_ref<const std::string&>());
      }
    }
    if (const JsonValue* agg = member(value, "agg"); agg != nullptr && agg->is_object()) aggregates(*agg);
  }

  void stages(const JsonValue& value) const {
    if (!value.is_array()) return;
    for (const JsonValue& stage : value) {
      if (!stage.is_object()) continue;
      for (const auto& [op, argument] : stage.get_ref<const JsonObject&>()) {
        if (op == "$match") {
          condition(argument);
        } else if (op == "$sort") {
          sort(argument);
        } else if (op == "$group") {
          expression(argument);
        } else if (op == "$facet" && argument.is_object()) {
          for (const auto& [branch, branch_stages] : argument.get_ref<const JsonObject&>()) stages(branch_stages);
        }
      }
    }
  }

  // A field path; a path through a relation is judged on the related model.
  void path(std::string_view text) const {
    const Schema& schema = view_.schema();
    const size_t dot = text.find('.');
    const std::string_view head = text.substr(0, dot);
    const RelationDef* rel = schema.field(head) == nullptr ? schema.relation(head) : nullptr;
    if (rel == nullptr) {
      if (own_names_ && !declares(schema, head)) return;
      if (!view_.field_on_every_row(text)) refuse();
      return;
    }
    const ReadAccess* related = related_view(head, *rel);
    if (related == nullptr) return;
    if (dot == std::string_view::npos) {
      // A whole related document.
      if (!related->reads_whole_documents()) refuse();
      return;
    }
    Walk(*related, false).path(text.substr(dot + 1));
  }

 private:
  static bool declares(const Schema& schema, std::string_view name) {
    return name == "_id" || schema.field(name) != nullptr || schema.compute(name) != nullptr ||
           schema.relation(name) != nullptr;
  }

  void whole_documents() const {
    if (!own_names_ && !view_.reads_whole_documents()) refuse();
  }

  // The related model's view, once the relation itself may be followed on
  // every row; none when the related model is not registered (the planner
  // reports it).
  const ReadAccess* related_view(std::string_view name, const RelationDef& rel) const {
    if (!view_.relation_on_every_row(name)) refuse();
    const Schema* target = view_.access().registry().find(rel.model);
    if (target == nullptr) return nullptr;
    const ReadAccess& related = view_.access().read(*target);
    if (!related.may_read()) refuse();
    return &related;
  }

  // {alias: {operator: field}}; "*" names no field.
  void aggregates(const JsonValue& agg) const {
    for (const auto& [alias, definition] : agg.get_ref<const JsonObject&>()) {
      if (!definition.is_object()) continue;
      for (const auto& [op, field] : definition.get_ref<const JsonObject&>()) {
        if (field.is_string() && field.get_ref<const std::string&>() != "*") path(field.get_ref<const std::string&>());
      }
    }
  }

  // A relation predicate in any of its forms: main ({filter, agg, having}),
  // shorthand ({$filter, $count: {$of}, ...}) or plain (a condition on the
  // related documents). Having names aggregate aliases only.
  void predicate(std::string_view name, const JsonValue& value) const {
    const ReadAccess* related = related_view(name, *view_.schema().relation(name));
    if (related == nullptr || !value.is_object()) return;
    const Walk inner(*related, false);
    const JsonObject& object = value.get_ref<const JsonObject&>();
    if (object.contains("filter") || object.contains("agg") || object.contains("having")) {
      if (const JsonValue* filter = member(value, "filter")) inner.condition(*filter);
      if (const JsonValue* agg = member(value, "agg"); agg != nullptr && agg->is_object()) inner.aggregates(*agg);
      return;
    }
    const bool shorthand = object.empty() || std::any_of(object.begin(), object.end(), [](const auto& m) {
                             return m.first.starts_with('$');
                           });
    if (!shorthand) {
      inner.condition(value);
      return;
    }
    for (const auto& [key, member_value] : object) {
      if (key == "$filter") {
        inner.condition(member_value);
      } else if (is_aggregate_key(key)) {
        if (const std::string* of = text_member(member_value, "$of")) inner.path(*of);
      }
    }
  }

  // An aggregation expression: "$path" reads a field, "$$ROOT" and
  // "$$CURRENT" the whole document (or a path below it); other "$$"
  // variables are the expression's own. Literals are not read.
  void expression(const JsonValue& value) const {
    if (value.is_string()) {
      const std::string& text = value.get_ref<const std::string&>();
      if (text.starts_with("$$")) {
        const size_t dot = text.find('.');
        const std::string_view variable = std::string_view(text).substr(0, dot);
        if (variable != "$$ROOT" && variable != "$$CURRENT") return;
        if (dot == std::string::npos) {
          whole_documents();
        } else {
          path(std::string_view(text).substr(dot + 1));
        }
      } else if (text.starts_with('$')) {
        path(std::string_view(text).substr(1));
      }
      return;
    }
    if (value.is_array()) {
      for (const JsonValue& item : value) expression(item);
      return;
    }
    if (!value.is_object()) return;
    for (const auto& [key, member_value] : value.get_ref<const JsonObject&>()) {
      if (key == "$literal") continue;
      if (names_field_by_text(key)) {
        const JsonValue* field = member_value.is_string() ? &member_value : member(member_value, "field");
        if (field == nullptr || !field->is_string()) {
          whole_documents();
        } else {
          path(field->get_ref<const std::string&>());
        }
      }
      expression(member_value);
    }
  }

  const ReadAccess& view_;
  bool own_names_;
};

}  // namespace

void check_named(const ReadAccess& view, Named what, const JsonValue& value) {
  switch (what) {
    case Named::Condition:
      Walk(view, false).condition(value);
      return;
    case Named::Sort:
      Walk(view, false).sort(value);
      return;
    case Named::Path:
      if (value.is_string()) Walk(view, false).path(value.get_ref<const std::string&>());
      return;
    case Named::Group:
      Walk(view, false).group(value);
      return;
    case Named::Stages:
      Walk(view, true).stages(value);
      return;
  }
}

}  // namespace velmora
