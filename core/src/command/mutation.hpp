#pragma once
// Nested mutations: one document with documents of related models under its
// relation members becomes ordered single-model steps. A child refers to its
// parent through "{{step.<N>._id}}", N the parent's step, which the host
// fills with the id that step wrote before it runs the child's.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "permission.hpp"
#include "types.hpp"

namespace velmora {

class Registry;

// {"steps": [{"model", "command"}...], "degraded": [notice...]}: a parent's
// step precedes its children's. A relation the caller may not read is not
// written: it is reported in "degraded" instead.
JsonValue plan_mutation(const Registry& registry, std::string_view model, JsonValue data, int64_t now,
                        const std::vector<std::string>& new_ids, const Context* ctx);

}  // namespace velmora
