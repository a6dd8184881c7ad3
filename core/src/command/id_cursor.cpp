/*
 * Hands out host-supplied ids one at a time and fails once they run out.
 */
#include "command/id_cursor.hpp"

#include "error.hpp"

namespace velmora {
namespace {

constexpr std::string_view kIdsExhausted = "Host 供给的 newId 数量不足";

}  // namespace

std::string_view IdCursor::next() {
  if (next_ >= ids_.size()) fail(kIdsExhausted);
  return ids_[next_++];
}

}  // namespace velmora
