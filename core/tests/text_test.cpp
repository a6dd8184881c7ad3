/*
 * Checks the UTF-8 helpers: well-formed sequences decode to their scalar and advance by their byte
 * length, malformed ones decode to U+FFFD after exactly one byte, and trimming strips only Unicode
 * White_Space.
 */
#include <gtest/gtest.h>

#include "text.hpp"

namespace velmora {
namespace {

// Decodes from position 0 and, when `advanced` is given, reports how far next_scalar moved the
// position.
char32_t first_scalar(std::string_view text, size_t* advanced = nullptr) {
  size_t pos = 0;
  const char32_t c = next_scalar(text, pos);
  if (advanced) *advanced = pos;
  return c;
}

TEST(NextScalar, DecodesWellFormedSequences) {
  size_t n = 0;
  EXPECT_EQ(first_scalar("a", &n), U'a');
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(first_scalar("\xC3\xA9", &n), U'\u00E9');
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(first_scalar("\xE3\x80\x80", &n), U'\u3000');
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(first_scalar("\xF0\x9F\x98\x80", &n), U'\U0001F600');
  EXPECT_EQ(n, 4u);
}

TEST(NextScalar, MalformedSequencesNeverDecodeToAnotherCharacter) {
  const char* cases[] = {
      "\xC0\xA8",          // overlong "("
      "\xC1\xA1",          // overlong "a"
      "\xE0\x80\xA0",      // overlong space
      "\xF0\x80\x80\xA0",  // overlong space
      "\xED\xA0\x80",      // surrogate
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "\xC3",              // truncated
      "\x80",              // stray continuation byte
  };
  for (const char* text : cases) {
    size_t n = 0;
    EXPECT_EQ(first_scalar(text, &n), 0xFFFDu) << text;
    // Advancing one byte lets decoding resume at the next byte instead of swallowing the rest of
    // the would-be sequence.
    EXPECT_EQ(n, 1u) << text;
  }
}

TEST(TrimWhiteSpace, TrimsUnicodeWhiteSpaceOnly) {
  // Leading U+3000 and trailing tab and newline go, while the inner space stays.
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 a b\t\n"), "a b");
  EXPECT_EQ(trim_white_space("\xC2\xA0"), "");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // U+200B is not White_Space
}

}  // namespace
}  // namespace velmora
