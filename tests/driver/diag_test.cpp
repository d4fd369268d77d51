/*
 * Pins where replace_ext cuts a name before adding the new extension, by its results.
 */
#include <gtest/gtest.h>

#include "driver/lkdiag.h"

TEST(ReplaceExt, LastDotWins) {
  EXPECT_EQ(replace_ext("main", ".o"), "main.o");
  EXPECT_EQ(replace_ext("src.d/main.c", ".o"), "src.d/main.o");
  EXPECT_EQ(replace_ext("a.b.c", ".o"), "a.b.o");
  EXPECT_EQ(replace_ext("src.d/main", ".o"), "src.o");
}
