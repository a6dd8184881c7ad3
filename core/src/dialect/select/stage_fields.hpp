#pragma once
// What a field path holds at one point of a pipeline, as far as the stored
// columns can tell. The statement filters, sorts, groups and selects by the
// columns as stored; a stage after a "$project" that dropped or rewrote a
// field, or after a stage that wrote the field anew, means something else
// there: in the document database a field a "$project" dropped is missing,
// so filtering by its column would read a value the pipeline had hidden.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "types.hpp"

namespace velmora {

// Whether `path` is `prefix` or a path below it.
bool covers(std::string_view prefix, std::string_view path);

// A "$project" member that is neither a number nor a boolean computes its
// value (a rename, an expression).
bool projection_computes(const JsonValue& value);

enum class FieldState : uint8_t {
  Stored,     // the column's value
  Removed,    // missing: a "$project" left it out
  Rewritten,  // a value a stage computed
  Joined,     // the related documents a "$lookup" joined under that name
};

class StageFields {
 public:
  // The stages seen so far: a mark to ask about a point of the pipeline.
  size_t mark() const { return steps_.size(); }

  void project(const JsonValue& projection);
  // A stage that writes `name` anew: a "$lookup" joining a relation under it
  // (`joined`), or a computed value.
  void write(std::string name, bool joined) { steps_.push_back(Step{nullptr, std::move(name), joined}); }

  // The state of the path after the first `upto` stages seen.
  FieldState state(std::string_view path, size_t upto) const;
  FieldState state(std::string_view path) const { return state(path, steps_.size()); }

 private:
  struct Step {
    const JsonValue* projection;
    std::string written;
    bool joined;
    // Whether the projection keeps or computes a member besides "_id",
    // known once rather than for every path asked about.
    bool inclusion = false;
  };
  std::vector<Step> steps_;
};

}  // namespace velmora
