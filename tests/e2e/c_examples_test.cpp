// The C examples built end to end (clang, norvel-import, norvel with the
// shipped run-time) and run in mspdebug's simulator to __crt_halt: every
// self-check must pass, with and without the Code Compressor.
#include <gtest/gtest.h>

#include "../tools/toolchain.h"

using namespace toolchain;

namespace {

struct Example {
  const char* name;
  int checks;  // the number of self-checks the program makes
};

const Example EXAMPLES[] = {{"crc", 19}, {"sort", 17}, {"parser", 33}, {"arith", 397}};

// check_state: passed, failed, first_failed, last_id, last_value (32 bits).
void expect_all_checks_pass(const SimRun& run, int want) {
  ASSERT_TRUE(run.halted) << run.log;
  const std::vector<uint8_t>& c = run.memory.at("checks");
  EXPECT_EQ(word_at(c, 2), 0) << "failed checks; the first is number " << word_at(c, 4);
  EXPECT_EQ(word_at(c, 0), want);
  EXPECT_EQ(run.exit_status, 0);
}

RunResult build(const ScratchDir& dir, const std::string& name, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {norvel_cc(), "-o", name};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(examples_dir() + "/" + name + ".c");
  return run_program("bash", args, dir.path(), {}, 120);
}

}  // namespace

TEST(CExamples, RunToTheExitPointWithEveryCheckPassing) {
  if (!have_compilers()) GTEST_SKIP() << "no clang / llvm-mc";
  if (!have_program("mspdebug")) GTEST_SKIP() << "no mspdebug";
  for (const Example& ex : EXAMPLES) {
    SCOPED_TRACE(ex.name);
    ScratchDir dir;
    RunResult r = build(dir, ex.name);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expect_all_checks_pass(simulate(dir.path(), ex.name, {"checks:10"}), ex.checks);
  }
}

// With -O the programs still pass every check, and their code is smaller.
TEST(CExamples, CompressedProgramsStillPassAndAreSmaller) {
  if (!have_compilers()) GTEST_SKIP() << "no clang / llvm-mc";
  if (!have_program("mspdebug")) GTEST_SKIP() << "no mspdebug";
  for (const Example& ex : EXAMPLES) {
    SCOPED_TRACE(ex.name);
    ScratchDir dir;
    ASSERT_EQ(build(dir, ex.name).status, 0);
    std::string plain = dir.read(std::string(ex.name) + ".mp");
    std::string compressed_name = std::string(ex.name) + "_O";
    std::vector<std::string> args = {norvel_cc(), "--compress", "-o", compressed_name, examples_dir() + "/" + ex.name + ".c"};
    RunResult r = run_program("bash", args, dir.path(), {}, 120);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_NE(r.err.find("before Code Compression"), std::string::npos) << r.err;
    std::string packed = dir.read(compressed_name + ".mp");
    auto before = map_symbol(plain, "__text_end"), after = map_symbol(packed, "__text_end");
    ASSERT_TRUE(before && after);
    EXPECT_LT(*after, *before);
    expect_all_checks_pass(simulate(dir.path(), compressed_name, {"checks:10"}), ex.checks);
    // The interrupt and reset vectors follow their handlers to their new places.
    auto image = parse_ihex(dir.read(compressed_name + ".hex"));
    auto vector = [&](uint32_t at) { return image.count(at) && image.count(at + 1) ? image[at] | (image[at + 1] << 8) : -1; };
    EXPECT_EQ(vector(0xFFFE), static_cast<int>(map_symbol(packed, "__crt_start").value_or(0)));
    if (std::string(ex.name) == "sort") {
      EXPECT_EQ(vector(0xFFEA), static_cast<int>(map_symbol(packed, "timer_tick").value_or(0)));
      EXPECT_NE(map_symbol(plain, "timer_tick"), map_symbol(packed, "timer_tick"));
    }
  }
}

// The committed imported object links and runs where no compiler exists.
TEST(CExamples, TheCommittedImportedObjectLinksWithoutACompiler) {
  ScratchDir dir;
  RunResult r = run_norvel({"-L", runtime_dir(), "-bdata:0x0200", "-blit:0x1100.0xFFDF", "-d__stack_top=0x0A00",
                            "-o", "crc", examples_dir() + "/imported/crc.o"},
                           dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::string error;
  EXPECT_FALSE(parse_ihex(dir.read("crc.hex"), &error).empty()) << error;
  if (have_program("mspdebug")) expect_all_checks_pass(simulate(dir.path(), "crc", {"checks:10"}), 19);
}

// The pre-built files are what the sources give today.
TEST(CExamples, PrebuiltFilesMatchTheirSources) {
  if (!have_compilers()) GTEST_SKIP() << "no clang / llvm-mc";
  EXPECT_EQ(read_file(runtime_dir() + "/crt430.o"), read_file(source_dir() + "/runtime/prebuilt/crt430.o"));
  EXPECT_EQ(read_file(runtime_dir() + "/libc430.a"), read_file(source_dir() + "/runtime/prebuilt/libc430.a"));
  ScratchDir dir;
  RunResult r = run_program("bash", {norvel_cc(), "-k", dir.path(), "-o", "crc", examples_dir() + "/crc.c"},
                            dir.path(), {}, 120);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.read("crc.o"), read_file(examples_dir() + "/imported/crc.o"));
}
