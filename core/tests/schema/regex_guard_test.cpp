/*
 * Parameterised cases for has_nested_quantifier; each case names a pattern and says whether a
 * repeated group holds an inner quantifier, and that name becomes the test's suffix.
 */
#include <string>

#include <gtest/gtest.h>

#include "schema/regex_guard.hpp"

namespace velmora {
namespace {

struct QuantifierCase {
  const char* name;
  const char* pattern;
  bool nested;
};

class NestedQuantifier : public testing::TestWithParam<QuantifierCase> {};

// Each case runs once with its own pattern.
TEST_P(NestedQuantifier, IsFound) { EXPECT_EQ(has_nested_quantifier(GetParam().pattern), GetParam().nested); }

// Groups repeated by +, *, {n,} or {n,m}, or made lazy, match when they contain a quantifier or an
// alternation. Cases with ? or {1} outside, no inner quantifier, the characters inside a class or
// escaped, a { that does not begin a count, or an unmatched close paren do not match.
INSTANTIATE_TEST_SUITE_P(
    Patterns, NestedQuantifier,
    testing::Values(
        QuantifierCase{"plus_plus", "(a+)+", true}, QuantifierCase{"star_star", "(a*)*", true},
        QuantifierCase{"alternation_repeated", "^(a|aa)+$", true},
        QuantifierCase{"bounded_repeat", "(a+){2,5}", true}, QuantifierCase{"open_repeat", "(a?){3,}", true},
        QuantifierCase{"lazy_outer", "(\\w+)*?x", true},
        QuantifierCase{"non_capturing", "(?:a+)+", true},
        // The quantifier two groups down still repeats with the outer one.
        QuantifierCase{"deeper", "((ab+)c)*", true},
        QuantifierCase{"plain", "^ab+c*$", false}, QuantifierCase{"group_without_quantifier", "(ab)+", false},
        QuantifierCase{"optional_outer", "(a+)?", false}, QuantifierCase{"exactly_once", "(a+){1}", false},
        QuantifierCase{"top_level_alternation", "a+|b+", false},
        // Inside a class or escaped, the characters are plain.
        QuantifierCase{"class", "([a+])+", false}, QuantifierCase{"class_leading_bracket", "([]+])+", false},
        QuantifierCase{"escaped", "(a\\+)+", false}, QuantifierCase{"escaped_paren", "\\(a+\\)+", false},
        QuantifierCase{"brace_not_quantifier", "(a{x)+", false},
        QuantifierCase{"unbalanced", "a+))+", false}),
    [](const testing::TestParamInfo<QuantifierCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora
