#include "dialect/select/stage_fields.hpp"

#include <string>
#include <utility>

#include "dialect/select.hpp"

namespace velmora {
namespace {

constexpr std::string_view kId = "_id";

// What one "$project" does to a path.
enum class Effect : uint8_t { Keep, Drop, Part, Compute };

// "_id" is kept unless the projection names it otherwise; the members are
// read in order, as the first one that concerns the path decides.
Effect projected_id(const JsonObject& members, std::string_view path) {
  for (const auto& [key, value] : members) {
    if (!covers(key, path) && !covers(path, key)) continue;
    if (projection_computes(value)) return Effect::Compute;
    if (!projection_includes(value)) return covers(key, path) ? Effect::Drop : Effect::Part;
    if (key != path && covers(path, key)) return Effect::Part;
  }
  return Effect::Keep;
}

// Calls `visit(value)` for each member that is the path or holds it (its
// own prefixes up to a dot), then returns the members strictly below it,
// which follow "path." in byte order. Look-ups, not a scan: a projection
// may name many thousands of paths, each of them asked about.
template <class Visit>
std::pair<JsonObject::const_iterator, JsonObject::const_iterator> members_over(const JsonObject& members,
                                                                               std::string_view path, Visit visit) {
  for (size_t dot = path.find('.'); dot != std::string_view::npos; dot = path.find('.', dot + 1)) {
    if (auto it = members.find(path.substr(0, dot)); it != members.end()) visit(it->second);
  }
  if (auto it = members.find(path); it != members.end()) visit(it->second);
  std::string below(path);
  below += '.';
  auto first = members.lower_bound(below);
  auto last = first;
  while (last != members.end() && last->first.starts_with(below)) ++last;
  return {first, last};
}

Effect projected(const JsonValue& projection, bool inclusion, std::string_view path) {
  if (!projection.is_object()) return Effect::Keep;
  const JsonObject& members = projection.get_ref<const JsonObject&>();
  if (covers(kId, path)) return projected_id(members, path);
  // The path is not under "_id": no member that holds it or lies below it
  // is "_id".
  bool holder = false;
  bool holder_kept = false;
  bool holder_computes = false;
  const auto [first, last] = members_over(members, path, [&](const JsonValue& value) {
    holder = true;
    holder_kept = holder_kept || projection_includes(value);
    holder_computes = holder_computes || projection_computes(value);
  });
  if (!inclusion) {
    // An exclusion: every member names a path it drops.
    if (holder) return Effect::Drop;
    return first != last ? Effect::Part : Effect::Keep;
  }
  bool part = false;
  for (auto it = first; it != last; ++it) {
    if (projection_computes(it->second)) return Effect::Compute;
    part = part || projection_includes(it->second);
  }
  if (holder_computes) return Effect::Compute;
  if (holder_kept) return Effect::Keep;
  return part ? Effect::Part : Effect::Drop;
}

}  // namespace

bool projection_computes(const JsonValue& value) { return !value.is_number() && !value.is_boolean(); }

void StageFields::project(const JsonValue& projection) {
  Step step{&projection, {}, false};
  if (projection.is_object()) {
    for (const auto& [key, value] : projection.get_ref<const JsonObject&>()) {
      if (key != kId && (projection_computes(value) || projection_includes(value))) step.inclusion = true;
    }
  }
  steps_.push_back(std::move(step));
}

bool covers(std::string_view prefix, std::string_view path) {
  return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '.');
}

FieldState StageFields::state(std::string_view path, size_t upto) const {
  FieldState state = FieldState::Stored;
  for (size_t i = 0; i < upto && i < steps_.size(); ++i) {
    const Step& step = steps_[i];
    if (step.projection != nullptr) {
      switch (projected(*step.projection, step.inclusion, path)) {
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
