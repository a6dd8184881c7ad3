/*
 * Helpers that pipeline builders use to turn argument references into parameter values, to place
 * stages in a pipeline array, to bound text2query limits and to turn object-field selections into
 * dotted field paths. Each function works on its own inputs; the only shared state is the cap
 * constant that both limit functions apply through capped.
 */
#include "pipeline/util.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "schema/registry.hpp"

namespace velmora {
namespace {

// The cap applied by both text2query limit functions.
constexpr double kT2qMaxLimit = 1000;

// min(value, 1000) truncated toward zero, saturating at the int64 range.
JsonValue capped(double value) {
  // NaN becomes the cap and +infinity falls to it through min. Truncation is toward zero, so 2.7
  // gives 2 and -3.9 gives -3.
  double v = std::isnan(value) ? kT2qMaxLimit : std::min(value, kT2qMaxLimit);
  v = std::trunc(v);
  // Checked before the cast because converting an out-of-range double to int64 is undefined;
  // -infinity lands here. No upper check is needed because the value is already at most 1000.
  if (v < static_cast<double>(std::numeric_limits<int64_t>::min())) return std::numeric_limits<int64_t>::min();
  const auto n = static_cast<int64_t>(v);
  // A non-negative result is stored as an unsigned JSON number and a negative one as a signed
  // number.
  return n >= 0 ? JsonValue(static_cast<uint64_t>(n)) : JsonValue(n);
}

}  // namespace

std::optional<std::string> arg_param_name(const Params& args, std::string_view name) {
  auto it = args.find(name);
  if (it == args.end() || it->second.empty()) return std::nullopt;
  // Only the first character is dropped, so an argument text of length one yields an empty name.
  return it->second.substr(1);
}

const JsonValue* resolve_arg(const Params& args, std::string_view name, const JsonValue& params) {
  auto it = args.find(name);
  if (it == args.end() || it->second.empty()) return nullptr;
  // The name is taken from the argument text in the same way as arg_param_name.
  return non_null(member(params, std::string_view(it->second).substr(1)));
}

JsonValue stage(std::string_view key, JsonValue value) {
  JsonValue out = JsonValue::object();
  out.get_ref<JsonObject&>().try_emplace(std::string(key), std::move(value));
  return out;
}

const JsonValue* stage_value(const JsonValue& stage, std::string_view key) { return member(stage, key); }

void override_or_append(JsonArray& pipeline, std::string_view key, JsonValue value) {
  for (auto& existing : pipeline) {
    // Matches any object that holds the key, even one with other members; it is replaced by a
    // single-member stage in the same position, and only the first such stage is replaced.
    if (existing.is_object() && existing.contains(key)) {
      existing = stage(key, std::move(value));
      return;
    }
  }
  pipeline.push_back(stage(key, std::move(value)));
}

void append_order(JsonArray& pipeline, const JsonValue* sort, const JsonValue* skip, const JsonValue* limit) {
  if (sort) pipeline.push_back(stage("$sort", *sort));
  if (skip) pipeline.push_back(stage("$skip", *skip));
  if (limit) pipeline.push_back(stage("$limit", *limit));
}

std::optional<JsonValue> force_t2q_limit(const Registry& registry, const JsonValue* limit) {
  // Standard mode copies the limit, or returns nothing when it is absent.
  if (!registry.text2query()) return limit ? std::optional<JsonValue>(*limit) : std::nullopt;
  // An absent or non-numeric limit becomes the unsigned number 1000.
  if (limit == nullptr || !limit->is_number()) return capped(kT2qMaxLimit);
  return capped(limit->get<double>());
}

std::optional<JsonValue> clamp_t2q_limit(const Registry& registry, const JsonValue* limit) {
  if (limit == nullptr) return std::nullopt;
  // A non-numeric limit, such as a string, passes through unchanged.
  if (registry.text2query() && limit->is_number()) return capped(limit->get<double>());
  return *limit;
}

bool is_object_selection(const Schema& schema, std::string_view name) {
  const FieldDef* field = schema.field(name);
  // All three conditions must hold: the field exists, its type is "object", and its sub-field
  // declaration is truthy.
  return field != nullptr && field->type == "object" && field->fields && is_truthy(*field->fields);
}

bool selects_object_field(const Relations& relations, const Schema& schema) {
  // Without declared fields no name can be an object selection.
  if (schema.fields.empty()) return false;
  return std::any_of(relations.begin(), relations.end(),
                     [&](const Relation& r) { return is_object_selection(schema, r.name); });
}

void flatten_object_fields_impl(std::vector<std::string>& fields, Relations& relations, const Schema& schema) {
  if (schema.fields.empty() || relations.empty()) return;
  // Names are collected first and erased after the loop, so the vector is not modified while it is
  // being iterated.
  std::set<std::string, std::less<>> marked;
  for (const auto& relation : relations) {
    if (!is_object_selection(schema, relation.name)) continue;
    // For example, a selection "address" with fields city and zip appends "address.city" and
    // "address.zip", in selection order.
    for (const auto& sub : relation.rel.fields) fields.push_back(relation.name + "." + sub);
    marked.insert(relation.name);
  }
  if (marked.empty()) return;
  // Every selection with a marked name is removed, including duplicates.
  std::erase_if(relations, [&](const Relation& r) { return marked.contains(r.name); });
}

void collect_having_agg_refs(const JsonValue& having, const std::function<bool(std::string_view)>& accepts,
                             std::set<std::string, std::less<>>& out) {
  if (!having.is_object()) return;
  for (const auto& [key, value] : having.get_ref<const JsonObject&>()) {
    // A logical operator is walked only when its value is an array. A non-array value falls to the
    // next branch and is skipped.
    if ((key == "$or" || key == "$and" || key == "$nor") && value.is_array()) {
      for (const auto& item : value) collect_having_agg_refs(item, accepts, out);
    } else if (!key.empty() && key[0] == '$') {
      // Other operator keys are skipped without calling accepts, and their values are not walked.
      continue;
    } else if (accepts(key)) {
      out.insert(key);
    }
  }
}

}  // namespace velmora
