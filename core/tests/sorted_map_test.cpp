// Members appended in any order and then sorted once must give exactly the
// map that inserting them one at a time gives: same order, and of repeated
// keys the one that `try_emplace` (first) or assignment (last) keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "types.hpp"

namespace velmora {
namespace {

using Map = SortedMap<std::string, int>;
using Members = std::vector<std::pair<std::string, int>>;

Members as_members(const Map& map) { return Members(map.begin(), map.end()); }

// `ordered` members in ascending order, then `loose` members in any order,
// drawn from `distinct` keys so that some repeat (within and across both).
Members appended(size_t ordered, size_t loose, int distinct, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> key(0, distinct - 1);
  std::vector<int> head;
  for (size_t i = 0; i < ordered; ++i) head.push_back(key(random));
  std::sort(head.begin(), head.end());
  Members out;
  int value = 0;
  for (int k : head) out.emplace_back("k" + std::to_string(k), value++);
  for (size_t i = 0; i < loose; ++i) out.emplace_back("k" + std::to_string(key(random)), value++);
  return out;
}

struct Case {
  size_t ordered;
  size_t loose;
  int distinct;
};

class RestoreOrder : public ::testing::TestWithParam<Case> {};

TEST_P(RestoreOrder, MatchesInsertingOneAtATime) {
  const Case c = GetParam();
  for (unsigned seed = 1; seed <= 20; ++seed) {
    const Members input = appended(c.ordered, c.loose, c.distinct, seed);
    Map first_wins;
    Map last_wins;
    Map bulk_first;
    Map bulk_last;
    for (const auto& [key, value] : input) {
      first_wins.try_emplace(key, value);
      last_wins.insert_or_assign(key, value);
      bulk_first.append_unordered(key, value);
      bulk_last.append_unordered(key, value);
    }
    bulk_first.restore_order(Map::Keep::First);
    bulk_last.restore_order(Map::Keep::Last);
    ASSERT_EQ(as_members(bulk_first), as_members(first_wins)) << "seed " << seed;
    ASSERT_EQ(as_members(bulk_last), as_members(last_wins)) << "seed " << seed;
  }
}

// Small maps take the insertion sort, larger ones the sort of the unordered
// tail merged into the ordered head; ordered input takes neither.
INSTANTIATE_TEST_SUITE_P(Sizes, RestoreOrder,
                         ::testing::Values(Case{0, 0, 1}, Case{0, 1, 1}, Case{0, 12, 6}, Case{10, 14, 30},
                                           Case{24, 0, 10}, Case{0, 25, 40}, Case{300, 5, 200},
                                           Case{5, 300, 200}, Case{0, 2000, 500}, Case{2000, 0, 500}));

TEST(RestoreOrder, LeavesAnOrderedMapWithoutRepeatsAsItIs) {
  Map map;
  for (int i = 0; i < 100; ++i) map.append_unordered("k" + std::to_string(1000 + i), i);
  const Members before = as_members(map);
  map.restore_order(Map::Keep::First);
  EXPECT_EQ(as_members(map), before);
}

}  // namespace
}  // namespace velmora
