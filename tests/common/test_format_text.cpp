// FormatText: the text printf writes, at any length.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/nuqFormatText.h"

TEST(FormatText, MatchesPrintfConversions) {
  char expected[256];
  std::snprintf(expected, sizeof(expected), "%f\t%i\n %15f|%s", -1.0 / 3.0, -42, 1e10, "end");
  EXPECT_EQ(FormatText("%f\t%i\n %15f|%s", -1.0 / 3.0, -42, 1e10, "end"), expected);
  EXPECT_EQ(FormatText("# %ith region #\n", 3), "# 3th region #\n");
  EXPECT_EQ(FormatText("%s", ""), "");
}

// Texts beyond the first buffer are formatted again, not cut.
TEST(FormatText, LongTextsAreNotCut) {
  for (size_t length : {size_t(1023), size_t(1024), size_t(1025), size_t(5000)}) {
    SCOPED_TRACE(length);
    const std::string word(length, 'x');
    const std::string text = FormatText("<%s>%d", word.c_str(), 7);
    EXPECT_EQ(text, "<" + word + ">7");
  }
}
