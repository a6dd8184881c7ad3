/*
 * Builds the command documents handed to the host: command() starts each with its kind and
 * collection, each cmd_ builder adds its payload, and with_loc finishes it with the schema's
 * source and namespace. apply_route_override later walks a finished plan and overwrites those two
 * location keys in every command it holds. The text2query guards raise fixed refusal messages
 * through fail. to_number reads paging arguments leniently and turns anything it cannot read into
 * 0.
 */
#include "command/cmd.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "error.hpp"
#include "schema/registry.hpp"
#include "text.hpp"

namespace velmora {
namespace {

// Refusal templates for fail; each {} is filled in order from the arguments that forbid_t2q and
// forbid_t2q_shape pass.
constexpr std::string_view kRouteOverrideForbidden =
    "ERR_TEXT2QUERY:text2query 档禁用 route_override（受信参数，禁 AI 侧指定）";
constexpr std::string_view kFeatureForbidden = "ERR_TEXT2QUERY:text2query 档禁用 [{}]（功能收缩）";
constexpr std::string_view kShapeForbidden = "ERR_TEXT2QUERY:text2query 档功能收缩 [{}]：{}";

JsonValue command(std::string_view kind, const Schema& schema) {
  JsonValue cmd = JsonValue::object();
  cmd["kind"] = kind;
  cmd["collection"] = schema.collection;
  return cmd;
}

// An absent projection becomes JSON null, so find commands always carry a projection key.
JsonValue projection_value(std::optional<JsonValue> projection) {
  return projection ? std::move(*projection) : JsonValue(nullptr);
}

// A null pointer leaves that key of each command as it is. Both pointers borrow from the override
// value, which must outlive the rewrite.
struct RouteOverride {
  const std::string* source = nullptr;
  const JsonValue* ns = nullptr;
};

// Commands are rewritten and not entered: a filter or a document inside one
// keeps its own "kind" and "collection" keys untouched. The pending values sit
// on the heap, so no plan value can exhaust the call stack.
void rewrite(JsonValue& plan, const RouteOverride& route) {
  std::vector<JsonValue*> pending{&plan};
  while (!pending.empty()) {
    JsonValue& value = *pending.back();
    pending.pop_back();
    // An object counts as a command only when it has both keys. Iterating an object yields its
    // member values, so commands nested in arrays or objects at any depth are reached.
    if (value.is_object() && value.contains("kind") && value.contains("collection")) {
      if (route.source) value["source"] = *route.source;
      if (route.ns) value["namespace"] = *route.ns;
    } else if (value.is_structured()) {
      for (auto& item : value) pending.push_back(&item);
    }
  }
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Only a is folded to lowercase, so b must already be lowercase, as every literal passed here is.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A decimal floating-point literal: digits with an optional fraction and
// exponent, or the words for infinity and not-a-number.
bool is_float_literal(std::string_view s) {
  if (iequals(s, "inf") || iequals(s, "infinity") || iequals(s, "nan")) return true;
  size_t i = 0, digits = 0;
  while (i < s.size() && is_ascii_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++digits;
  }
  // The fraction may stand on either side of the dot, but a digit must appear somewhere: ".5" and
  // "5." pass, while "." and "e5" fail.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++exp_digits;
    // "1e" and "1e+" are rejected, because a sign alone is not an exponent.
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// For a literal out of the double range: whether it is too large (rather than
// too close to zero), from the power of ten of its first significant digit.
bool overflows(std::string_view literal) {
  // Digits stop accumulating once the exponent reaches 2^50, so a huge exponent cannot overflow
  // int64 while still deciding the answer.
  constexpr int64_t kSaturated = int64_t{1} << 50;
  const size_t e = literal.find_first_of("eE");
  int64_t exponent = 0;
  if (e != std::string_view::npos) {
    size_t i = e + 1;
    const bool negative = i < literal.size() && literal[i] == '-';
    if (i < literal.size() && (literal[i] == '+' || literal[i] == '-')) ++i;
    for (; i < literal.size() && exponent < kSaturated; ++i) exponent = exponent * 10 + (literal[i] - '0');
    if (negative) exponent = -exponent;
  }
  const std::string_view mantissa = literal.substr(0, e);
  const size_t dot = std::min(mantissa.find('.'), mantissa.size());
  const std::string_view whole = mantissa.substr(0, dot);
  if (const size_t lead = whole.find_first_not_of('0'); lead != std::string_view::npos) {
    // The first nonzero integer digit sits at 10^(digits after it), shifted by the exponent, and a
    // power of zero or more means too large. For "1e400", 0 + 400 >= 0 gives true; for "1e-400", 0
    // - 400 < 0 gives false.
    return static_cast<int64_t>(whole.size() - lead - 1) + exponent >= 0;
  }
  const std::string_view fraction = mantissa.substr(std::min(dot + 1, mantissa.size()));
  const size_t lead = fraction.find_first_not_of('0');
  // All digits are zero, so the value is zero and never too large.
  if (lead == std::string_view::npos) return false;
  // The first nonzero fraction digit at index lead sits at 10^-(lead+1): "0.05e400" gives 400 - 2
  // >= 0, so true.
  return exponent - static_cast<int64_t>(lead + 1) >= 0;
}

// Surrounding white space is trimmed, and empty text, a lone sign, an integer beyond int64,
// malformed text and NaN all read as 0.
double text_to_number(std::string_view raw) {
  const std::string_view text = trim_white_space(raw);
  if (text.empty()) return 0;
  const bool negative = text[0] == '-';
  const std::string_view unsigned_part = (text[0] == '+' || negative) ? text.substr(1) : text;
  if (unsigned_part.empty()) return 0;
  bool all_digits = true;
  for (char c : unsigned_part) all_digits = all_digits && is_ascii_digit(c);
  if (all_digits) {
    int64_t value = 0;
    // from_chars for integers accepts a leading '-' but not '+', so a negative number is parsed
    // with its sign and a positive one without it.
    const std::string_view digits = negative ? text : unsigned_part;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return 0;
    return static_cast<double>(value);
  }
  // is_float_literal limits from_chars to plain decimal forms, so a doubled sign such as "+-1"
  // reads as 0 here.
  if (!is_float_literal(unsigned_part)) return 0;
  double value = 0;
  auto [ptr, ec] = std::from_chars(unsigned_part.data(), unsigned_part.data() + unsigned_part.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too large reads as infinity and too small as zero, as a float parser would.
    value = overflows(unsigned_part) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || ptr != unsigned_part.data() + unsigned_part.size()) {
    return 0;
  }
  // NaN reads as 0. The sign is applied last, so "-1e400" reads as negative infinity.
  if (std::isnan(value)) return 0;
  return negative ? -value : value;
}

}  // namespace

// The namespace key is always written, as null when the schema has no effective namespace.
JsonValue with_loc(JsonValue cmd, const Schema& schema) {
  cmd["source"] = schema.source_name();
  const auto ns = schema.effective_namespace();
  cmd["namespace"] = ns ? JsonValue(*ns) : JsonValue(nullptr);
  return cmd;
}

// Each builder below follows the same steps: the kind and collection, its payload keys, then the
// location from with_loc.
JsonValue cmd_find(const Schema& schema, JsonValue filter, std::optional<JsonValue> projection) {
  JsonValue cmd = command("find", schema);
  cmd["filter"] = std::move(filter);
  cmd["projection"] = projection_value(std::move(projection));
  return with_loc(std::move(cmd), schema);
}

JsonValue cmd_find_one(const Schema& schema, JsonValue filter, std::optional<JsonValue> projection) {
  JsonValue cmd = command("findOne", schema);
  cmd["filter"] = std::move(filter);
  cmd["projection"] = projection_value(std::move(projection));
  return with_loc(std::move(cmd), schema);
}

JsonValue cmd_aggregate(const Schema& schema, JsonArray stages) {
  JsonValue cmd = command("aggregate", schema);
  cmd["pipeline"] = std::move(stages);
  return with_loc(std::move(cmd), schema);
}

JsonValue cmd_count_documents(const Schema& schema, JsonValue filter) {
  JsonValue cmd = command("countDocuments", schema);
  cmd["filter"] = std::move(filter);
  return with_loc(std::move(cmd), schema);
}

JsonValue cmd_insert_one(const Schema& schema, JsonValue doc) {
  JsonValue cmd = command("insertOne", schema);
  cmd["doc"] = std::move(doc);
  return with_loc(std::move(cmd), schema);
}

JsonValue cmd_insert_many(const Schema& schema, JsonArray docs) {
  JsonValue cmd = command("insertMany", schema);
  cmd["docs"] = std::move(docs);
  return with_loc(std::move(cmd), schema);
}

JsonValue cmd_update_many(const Schema& schema, JsonValue filter, JsonValue update) {
  JsonValue cmd = command("updateMany", schema);
  cmd["filter"] = std::move(filter);
  cmd["update"] = std::move(update);
  return with_loc(std::move(cmd), schema);
}

JsonValue cmd_delete_many(const Schema& schema, JsonValue filter) {
  JsonValue cmd = command("deleteMany", schema);
  cmd["filter"] = std::move(filter);
  return with_loc(std::move(cmd), schema);
}

JsonValue cmd_find_one_and_update(const Schema& schema, JsonValue filter, JsonValue update, JsonValue options) {
  JsonValue cmd = command("findOneAndUpdate", schema);
  cmd["filter"] = std::move(filter);
  cmd["update"] = std::move(update);
  cmd["options"] = std::move(options);
  return with_loc(std::move(cmd), schema);
}

void apply_route_override(JsonValue& plan, const JsonValue& override_value) {
  // A non-object or empty override leaves the plan untouched.
  if (!override_value.is_object() || override_value.empty()) return;
  RouteOverride route{text_member(override_value, "source"), member(override_value, "namespace")};
  rewrite(plan, route);
}

void ensure_route_override_allowed(const Registry& registry, bool override_present) {
  // The refusal applies only in the text2query profile; in other profiles a present override
  // passes.
  if (override_present && registry.text2query()) fail(kRouteOverrideForbidden);
}

void forbid_t2q(const Registry& registry, std::string_view feature) {
  if (registry.text2query()) fail(kFeatureForbidden, {feature});
}

// Unlike forbid_t2q, this does not check the profile; the caller decides through refuse.
void forbid_t2q_shape(bool refuse, std::string_view feature, std::string_view detail) {
  if (refuse) fail(kShapeForbidden, {feature, detail});
}

double to_number(const JsonValue* value) {
  if (value == nullptr) return 0;
  switch (value->type()) {
    case JsonValue::value_t::boolean:
      return value->get<bool>() ? 1 : 0;
    case JsonValue::value_t::number_integer:
      return static_cast<double>(value->get<int64_t>());
    case JsonValue::value_t::number_unsigned:
      return static_cast<double>(value->get<uint64_t>());
    case JsonValue::value_t::number_float:
      return std::trunc(value->get<double>());
    case JsonValue::value_t::string:
      return text_to_number(value->get_ref<const std::string&>());
    default:
      return 0;
  }
}

}  // namespace velmora
