#include <gtest/gtest.h>

#include <string>

#include "base/lkdiag.h"
#include "testutil.h"

TEST(ReplaceExt, LastDotWins) {
  EXPECT_EQ(replace_ext("main", ".o"), "main.o");
  EXPECT_EQ(replace_ext("src.d/main.c", ".o"), "src.d/main.o");
  EXPECT_EQ(replace_ext("a.b.c", ".o"), "a.b.o");
  EXPECT_EQ(replace_ext("src.d/main", ".o"), "src.o");
}

namespace {

template <class F>
std::pair<int, std::string> exit_of(F&& step) {
  int status = 0;
  testing::internal::CaptureStderr();
  try {
    step();
  } catch (const LinkExit& e) {
    status = e.status;
  }
  return {status, testing::internal::GetCapturedStderr()};
}

TEST(Diag, ErrorPrefixesAndCount) {
  diag_reset();
  auto [status, err] = exit_of([] {
    link_error("first %d", 1);
    EXPECT_FALSE(set_message_file("main.o").has_value());
    diag_state.message_line = 12;
    link_error("second '%s'", "x");
    EXPECT_EQ(set_message_file(nullptr), std::optional<std::string>("main.o"));
    link_error("third");
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err, "!ERROR first 1\n!E main.o(12): second 'x'\n!ERROR third\n");
  EXPECT_EQ(diag_state.error_count, 3);
}

TEST(Diag, ConsistencyFailureEndsWithoutCounting) {
  diag_reset();
  auto [status, err] = exit_of([] { LK_CHECK(1 + 1 == 3, "lkarea"); });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(diag_state.error_count, 0);
  EXPECT_EQ(err.rfind("!X The compiler has failed an internal consistency check. This may be due\n"
                      "  to incorrect input or an internal error. Please report the information\n"
                      "  1 + 1 == 3 at lkarea(",
                      0),
            0u)
      << err;
  EXPECT_NE(err.find(std::string(") to \"Quillmarsh\" ") + support_address() + "\n"), std::string::npos);
}

TEST(Diag, OpenWithExt) {
  diag_reset();
  ScratchDir dir;
  FILE* f = open_with_ext(dir.file("prog"), "hex", "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_TRUE(dir.exists("prog.hex"));

  auto [status, err] = exit_of([&] { open_with_ext(dir.file("nodir/prog"), "hex", "w"); });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "!ERROR cannot create '" + dir.file("nodir/prog") + ".hex'\n");

  std::tie(status, err) = exit_of([&] { open_with_ext(dir.file("absent"), nullptr, "r"); });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "!ERROR cannot open '" + dir.file("absent") + "'\n");

  // A formed name over 255 characters is refused, not cut.
  std::string base(252, 'b');
  std::tie(status, err) = exit_of([&] { open_with_ext(base, "hex", "w"); });
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("longer than 255 characters"), std::string::npos) << err;
}

TEST(Diag, DeleteAtExitRunsOnceForEachFile) {
  diag_reset();
  ScratchDir dir;
  dir.write("a", "");
  diag_delete_at_exit(dir.file("a"));
  diag_delete_at_exit(dir.file("a"));
  EXPECT_EQ(diag_state.delete_at_exit.size(), 1u);
  diag_run_cleanups();
  EXPECT_FALSE(dir.exists("a"));
  EXPECT_TRUE(diag_state.delete_at_exit.empty());
}

TEST(Diag, NamesEqualNocase) {
  EXPECT_TRUE(names_equal_nocase("Main.C", "main.c"));
  EXPECT_FALSE(names_equal_nocase("main.c", "main.cc"));
  EXPECT_FALSE(names_equal_nocase("a", "b"));
}

}  // namespace
