// Feeds JSON values, as a host could pass them, to every validation helper
// against a small schema, in both profiles. A helper may refuse the value
// with a CoreError; it must never crash, hang or trip a sanitizer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "error.hpp"
#include "schema/definition.hpp"
#include "schema/validate.hpp"
#include "types.hpp"

namespace {

using velmora::CoreError;
using velmora::JsonArray;
using velmora::JsonValue;

// t: array field, m: object field, name: text field; author and the dotted
// "m.link" are relations.
const velmora::Schema& fuzz_schema() {
  static const velmora::Schema schema = velmora::build_schema(JsonValue::parse(R"({
    "name": "Post",
    "fields": {"t": "array", "m": {"type": "object"}, "name": "string", "n": {"type": "number"}},
    "relations": {"author": {"model": "User"}, "m.link": {"model": "Link", "type": "one"}}
  })"),
                                                              "Post", "posts");
  return schema;
}

// As the binding does, values nested deeper than kMaxJsonDepth are refused
// before they reach the planner; so is anything that is not JSON.
std::optional<JsonValue> parse_input(const uint8_t* data, size_t size) {
  bool too_deep = false;
  const auto within_depth = [&too_deep](int depth, JsonValue::parse_event_t event, JsonValue&) {
    const bool opens = event == JsonValue::parse_event_t::object_start || event == JsonValue::parse_event_t::array_start;
    // `depth` counts the containers around this one: the outermost is 0.
    if (opens && depth >= velmora::kMaxJsonDepth) too_deep = true;
    return !too_deep;
  };
  JsonValue value = JsonValue::parse(data, data + size, within_depth, /*allow_exceptions=*/false);
  if (value.is_discarded() || too_deep) return std::nullopt;
  return value;
}

// Runs one check; reports whether it refused the value. Any exception other
// than CoreError escapes and is reported by the fuzzer.
template <class F>
bool refuses(F&& check) {
  try {
    check();
    return false;
  } catch (const CoreError& e) {
    if (e.message().empty()) std::abort();
    return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<JsonValue> parsed = parse_input(data, size);
  if (!parsed) return -1;
  const JsonValue& value = *parsed;
  const velmora::Schema& schema = fuzz_schema();

  refuses([&] { velmora::validate_condition(value); });

  const bool shape_standard = refuses([&] { velmora::validate_condition_shape(schema, value, false); });
  const bool shape_t2q = refuses([&] { velmora::validate_condition_shape(schema, value, true); });
  // text2query only ever narrows what the standard profile allows.
  if (shape_standard && !shape_t2q) std::abort();

  if (refuses([&] { velmora::validate_sort_shape(schema, value, false); })) std::abort();
  refuses([&] { velmora::validate_sort_shape(schema, value, true); });

  const JsonArray stages = value.is_array() ? value.get_ref<const JsonArray&>() : JsonArray{value};
  refuses([&] { velmora::validate_pipeline_stages(stages); });
  // A stage that reads another collection is always named by its own key.
  if (const std::string* op = velmora::foreign_read_stage(stages)) {
    if (*op != "$lookup" && *op != "$graphLookup" && *op != "$unionWith") std::abort();
  }

  const bool predicate = velmora::has_relation_predicate(schema, value);
  if (!value.is_object() && predicate) std::abort();
  // The key the walk reports is one of the schema's relations.
  const std::string* key = velmora::relation_predicate_key(schema, value);
  if ((key != nullptr) != predicate || (key != nullptr && schema.relation(*key) == nullptr)) std::abort();

  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) (void)velmora::root_field_type(schema, key);
  } else if (value.is_string()) {
    (void)velmora::root_field_type(schema, value.get_ref<const std::string&>());
  }
  return 0;
}
