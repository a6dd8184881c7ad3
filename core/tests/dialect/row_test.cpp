// Row restoration over planner values: identities of kinds the host's value
// bridge never produces (signed non-negative integers, non-finite doubles),
// and the key numbering behind the grouping.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dialect/row.hpp"

namespace velmora {
namespace {

// Tests restore_rows, build_object and the KeyIndex numbering behind row grouping. Rows go through
// a shape of two scalar columns and two relation columns. Whether two rows fold into one document
// shows whether their identities count as equal, and the child count shows the same for relation
// keys. relation_col turns a scalar column into an array-valued relation column whose ones holds a
// single false.
RowCol relation_col(std::string alias, std::vector<std::string> path) {
  RowCol col = RowCol::scalar(std::move(alias), std::move(path));
  col.is_array = true;
  col.ones = {false};
  return col;
}

// One pair of identities, and whether rows carrying them should fold together.
struct IdentityCase {
  JsonValue a;
  JsonValue b;
  bool same;
};

TEST(RestoreRows, IdentitiesAreEqualExactlyWhenTheirJsonTextsAre) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // By these cases, null matches NaN and +inf matches -inf, but 0.0 and -0.0 differ, and so do [1]
  // and [1.0]. Integer 5 matches whether signed or unsigned, while -1 and -1.0 differ.
  const std::vector<IdentityCase> cases = {
      {JsonValue(uint64_t{5}), JsonValue(int64_t{5}), true},
      {JsonValue(int64_t{-1}), JsonValue(-1.0), false},
      {JsonValue(1), JsonValue(true), false},
      {JsonValue("1"), JsonValue(1), false},
      {JsonValue(0.0), JsonValue(-0.0), false},
      {JsonValue(nullptr), JsonValue(nan), true},
      {JsonValue(inf), JsonValue(-inf), true},
      {JsonValue("a"), JsonValue("a"), true},
      {R"([1, {"b": 2}])"_json, R"([1, {"b": 2}])"_json, true},
      {R"([1])"_json, R"([1.0])"_json, false},
  };
  RowShape shape;
  shape.columns = {RowCol::scalar("_id", {"_id"}), RowCol::scalar("v", {"v"}), relation_col("c_id", {"cs", "_id"}),
                   relation_col("c_v", {"cs", "v"})};
  for (const auto& c : cases) {
    JsonArray rows(2);
    rows[0] = {{"_id", c.a}, {"v", 0}, {"c_id", c.a}, {"c_v", 0}};
    rows[1] = {{"_id", c.b}, {"v", 1}, {"c_id", c.b}, {"c_v", 1}};
    const JsonValue docs = restore_rows(shape, rows);
    EXPECT_EQ(docs.size(), c.same ? 1u : 2u) << c.a.dump() << " / " << c.b.dump();
    if (c.same && !c.a.is_null()) {
      // The same key for children: one child holding the first row.
      EXPECT_EQ(docs[0]["cs"].size(), 1u) << c.a.dump();
    }
  }
}

TEST(RestoreRows, BuildObjectWithoutRowsReadsNulls) {
  RowCol kept = RowCol::scalar("k", {"k"});
  kept.always = true;
  const RowCol dropped = RowCol::scalar("d", {"d"});
  const RowCol rel = relation_col("r", {"rel", "x"});
  // At row index 0 with no rows, only the column marked always appears, as null, and the relation
  // reads as an empty array; d is dropped.
  EXPECT_EQ(build_object({&kept, &dropped, &rel}, {}, 0, nullptr), R"({"k": null, "rel": []})"_json);
}

// A string-tagged key whose text and bytes hold the same string.
row_fold::IdentityKey text_key(std::string text) {
  row_fold::IdentityKey key;
  key.tag = 's';
  key.text = std::move(text);
  key.bytes = key.text;
  return key;
}

TEST(KeyIndex, NumbersKeysByFirstAppearanceBeyondTheAnnouncedCount) {
  row_fold::KeyIndex index;
  index.reset(1);
  // Key i comes after i other keys and after every tenth of them a fresh number.
  const auto expected = [](int i) { return static_cast<size_t>(i + (i + 9) / 10); };
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(index.index(text_key("k" + std::to_string(i))), expected(i));
    if (i % 10 == 0) index.fresh();
  }
  for (int i = 0; i < 100; ++i) EXPECT_EQ(index.index(text_key("k" + std::to_string(i))), expected(i)) << i;
  // 100 keys plus 10 fresh numbers (after i = 0, 10, ..., 90) give 110, well past the 1 announced
  // by reset.
  EXPECT_EQ(index.size(), 110u);
  // reset drops the earlier numbering: k5 now comes first and gets 0.
  index.reset(4);
  EXPECT_EQ(index.index(text_key("k5")), 0u);
  EXPECT_EQ(index.size(), 1u);
}

}  // namespace
}  // namespace velmora
