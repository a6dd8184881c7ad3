#pragma once
// The stages after a "$group", read into what the grouped SELECT needs: the
// conditions on the groups (HAVING), their order and page, the projection
// that names the result's members, the one-row fallback of a group over
// everything, and a closing count of the groups. Whatever else follows a
// "$group" is refused: the statement could not give the pipeline's rows.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dialect/select.hpp"
#include "dialect/select/group_agg.hpp"
#include "types.hpp"

namespace velmora {

struct GroupTail {
  std::vector<const JsonValue*> having;  // every "$match" after the group: all must hold
  std::vector<std::pair<std::string, bool>> sort;  // (key, descending); a later "$sort"'s keys first
  Paging paging;
  const JsonValue* projection = nullptr;
  // The "$facet"/"$replaceRoot" pair after a group without keys: its row
  // comes even without input (counts 0, the rest null).
  bool one_row = false;
  std::optional<std::string> count;  // a closing "$count": the number of groups, under that name
};

// `group_at` is the index of the "$group" stage in the pipeline.
GroupTail scan_group_tail(const JsonValue& pipeline, size_t group_at, const group_agg::GroupSpec& spec);

}  // namespace velmora
