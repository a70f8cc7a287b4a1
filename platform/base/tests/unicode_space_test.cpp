// What counts as white space at the ends of a text: the whole Unicode set,
// and nothing that merely looks blank.
#include <gtest/gtest.h>

#include "platform_base/unicode_space.h"

TEST(UnicodeSpace, TrimsEveryKindAtBothEndsAndNothingInside) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {" \t\r\n\v\fa b\n", "a b"},
      {"\xC2\x85\xC2\xA0" "a" "\xE1\x9A\x80", "a"},                           // NEL, no-break, ogham
      {"\xE2\x80\x80\xE2\x80\x8A" "a" "\xE2\x80\xA8\xE2\x80\xA9", "a"},      // en quad, hair, line/paragraph sep.
      {"\xE2\x80\xAF" "a" "\xE2\x81\x9F\xE3\x80\x80", "a"},                  // narrow no-break, math, ideographic
      {"a\xC2\xA0" "b", "a\xC2\xA0" "b"},                                    // inside stays
      {"\xE2\x80\x8B" "a" "\xEF\xBB\xBF", "\xE2\x80\x8B" "a" "\xEF\xBB\xBF"},  // zero-width space and BOM are not white
      {"\xE2\x80\xA8", ""},
      {"", ""},
      {"\xC2", "\xC2"},  // a cut sequence is left alone
  };
  for (const auto& c : cases) EXPECT_EQ(platform_base::trim_unicode_space(c.in), c.out) << c.in;
}
