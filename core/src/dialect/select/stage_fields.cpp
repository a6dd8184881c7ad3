#include "dialect/select/stage_fields.hpp"

#include "dialect/select.hpp"

namespace velmora {
namespace {

constexpr std::string_view kId = "_id";

// What one "$project" does to a path.
enum class Effect : uint8_t { Keep, Drop, Part, Compute };

Effect projected(const JsonValue& projection, std::string_view path) {
  if (!projection.is_object()) return Effect::Keep;
  const JsonObject& members = projection.get_ref<const JsonObject&>();
  if (covers(kId, path)) {
    // "_id" is kept unless the projection names it otherwise.
    for (const auto& [key, value] : members) {
      if (!covers(key, path) && !covers(path, key)) continue;
      if (projection_computes(value)) return Effect::Compute;
      if (!projection_includes(value)) return covers(key, path) ? Effect::Drop : Effect::Part;
      if (key != path && covers(path, key)) return Effect::Part;
    }
    return Effect::Keep;
  }
  bool inclusion = false;
  for (const auto& [key, value] : members) {
    if (key != kId && (projection_computes(value) || projection_includes(value))) inclusion = true;
  }
  if (!inclusion) {
    for (const auto& [key, value] : members) {
      if (key == kId) continue;
      if (covers(key, path)) return Effect::Drop;
      if (covers(path, key)) return Effect::Part;
    }
    return Effect::Keep;
  }
  Effect found = Effect::Drop;
  for (const auto& [key, value] : members) {
    if (key == kId) continue;
    if (projection_computes(value) && (covers(key, path) || covers(path, key))) return Effect::Compute;
    if (!projection_includes(value)) continue;
    if (covers(key, path)) {
      found = Effect::Keep;
    } else if (covers(path, key) && found == Effect::Drop) {
      found = Effect::Part;  // only part of the object is left
    }
  }
  return found;
}

}  // namespace

bool projection_computes(const JsonValue& value) { return !value.is_number() && !value.is_boolean(); }

bool covers(std::string_view prefix, std::string_view path) {
  return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '.');
}

FieldState StageFields::state(std::string_view path, size_t upto) const {
  FieldState state = FieldState::Stored;
  for (size_t i = 0; i < upto && i < steps_.size(); ++i) {
    const Step& step = steps_[i];
    if (step.projection != nullptr) {
      switch (projected(*step.projection, path)) {
        case Effect::Keep:
          break;
        case Effect::Drop:
          state = FieldState::Removed;
          break;
        case Effect::Part:
          // Part of a missing object is missing too.
          if (state != FieldState::Removed) state = FieldState::Rewritten;
          break;
        case Effect::Compute:
          state = FieldState::Rewritten;
          break;
      }
      continue;
    }
    if (covers(step.written, path)) {
      state = step.joined ? FieldState::Joined : FieldState::Rewritten;
    } else if (covers(path, step.written)) {
      state = FieldState::Rewritten;
    }
  }
  return state;
}

}  // namespace velmora
