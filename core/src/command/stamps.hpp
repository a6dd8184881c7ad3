#pragma once
// The fields the write planners stamp themselves, and how a time is stored.

#include <cstdint>
#include <string_view>

#include "types.hpp"

namespace velmora {

inline constexpr std::string_view kOwnerField = "createdBy";
inline constexpr std::string_view kCreatedAt = "createdAt";
inline constexpr std::string_view kUpdatedAt = "updatedAt";
inline constexpr std::string_view kDeletedAt = "deletedAt";

// Times are stored as the integers the host gave: unsigned when not
// negative, as every other integer of the planner.
inline JsonValue time_value(int64_t now) {
  if (now >= 0) return static_cast<uint64_t>(now);
  return now;
}

}  // namespace velmora
