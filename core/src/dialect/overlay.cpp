/*
 * Lays hand-written model definitions over derived ones. merge_schema walks the base array in
 * order and uses overlay_for to find the first overlay object whose "name" equals the base
 * definition's. It hands each such pair to merge_one. merge_one copies the base, writes the
 * overlay's entries into the "fields" and "relations" objects by name, and replaces the listed
 * keys wholesale.
 */
#include "dialect/overlay.hpp"

#include <array>
#include <string_view>

namespace velmora {
namespace {

constexpr std::array<std::string_view, 2> kMergedByEntry = {"fields", "relations"};
constexpr std::array<std::string_view, 6> kReplaced = {"read", "write", "idPrefix", "collection", "computes",
                                                       "indexes"};

std::string_view name_of(const JsonValue& def) {
  const std::string* name = text_member(def, "name");
  return name != nullptr ? std::string_view(*name) : std::string_view();
}

const JsonValue* overlay_for(const JsonValue& overlay, std::string_view name) {
  if (!overlay.is_array()) return nullptr;
  for (const JsonValue& def : overlay) {
    if (def.is_object() && name_of(def) == name) return &def;
  }
  return nullptr;
}

}  // namespace

JsonValue merge_one(const JsonValue& base, const JsonValue& overlay) {
  JsonValue out = base;
  if (!out.is_object() || !overlay.is_object()) return out;
  for (std::string_view key : kMergedByEntry) {
    const auto slot = out.find(std::string(key));
    // A key the base lacks is skipped, so overlay entries never create a "fields" or "relations"
    // object.
    if (slot == out.end()) continue;
    // A base slot that is not an object becomes an empty object before any entries go in, even
    // when the overlay has no entries for it.
    if (!slot->is_object()) *slot = JsonValue::object();
    const JsonValue* entries = member(overlay, key);
    if (entries == nullptr || !entries->is_object()) continue;
    for (const auto& [name, def] : entries->items()) (*slot)[name] = def;
  }
  for (std::string_view key : kReplaced) {
    // A replaced key takes the overlay value as it is, whatever its type, null included.
    if (const JsonValue* value = member(overlay, key)) out[std::string(key)] = *value;
  }
  return out;
}

JsonValue merge_schema(const JsonValue& base, const JsonValue& overlay) {
  JsonValue out = JsonValue::array();
  if (!base.is_array()) return out;
  for (const JsonValue& def : base) {
    const JsonValue* over = overlay_for(overlay, name_of(def));
    out.push_back(over != nullptr ? merge_one(def, *over) : def);
  }
  return out;
}

}  // namespace velmora
