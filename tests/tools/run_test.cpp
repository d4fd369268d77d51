// norvel-run: the program's exit status becomes the runner's, limits end a
// program that never halts with a message naming where it was stopped, and
// interrupts and the simulated Timer_A reach the handlers.  The programs are
// small C files built with this build's norvel-cc and run in mspdebug's
// simulator.
#include <gtest/gtest.h>

#include <cstdio>

#include "toolchain.h"

using namespace toolchain;

namespace {

class NorvelRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_compilers()) GTEST_SKIP() << "no clang / llvm-mc";
    if (!have_program("mspdebug")) GTEST_SKIP() << "no mspdebug";
  }
  // Builds dir/<name>.c (written from `source`) into dir/<name>.hex.
  void build(const std::string& name, const std::string& source, const std::vector<std::string>& flags = {}) {
    dir.write(name + ".c", source);
    std::vector<std::string> args = {norvel_cc(), "-o", name};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back(name + ".c");
    RunResult r = run_program("bash", args, dir.path(), {}, 120);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  RunResult run(const std::vector<std::string>& args) {
    std::vector<std::string> all = {norvel_run()};
    all.insert(all.end(), args.begin(), args.end());
    return run_program("bash", all, dir.path(), {}, 120);
  }
  ScratchDir dir;
};

// Timer_A of the simulator, at the registers of the MSP430x2xx parts.
const char* const TIMER =
    "#define TACTL   (*(volatile unsigned *)0x0160)\n"
    "#define TACCTL0 (*(volatile unsigned *)0x0162)\n"
    "#define TACCR0  (*(volatile unsigned *)0x0172)\n"
    "volatile unsigned ticks, raised;\n"
    "__attribute__((interrupt(9))) void ta0(void) { ticks++; }\n"
    "__attribute__((interrupt(2))) void port1(void) { raised++; }\n";

}  // namespace

TEST_F(NorvelRun, ExitsWithTheProgramsStatus) {
  struct Case {
    const char* status;  // what main returns
    const char* printed;
    int exit_status;
  } cases[] = {
      {"0", "exit 0\n", 0},
      {"3", "exit 3\n", 3},
      {"123", "exit 123\n", 123},
      {"124", "exit 124\n", 123},  // would read as "did not halt"
      {"256", "exit 256\n", 123},  // 8 bits of it would read as success
      {"-1", "exit 65535\n", 123},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    build("status", "int main(void) { return STATUS; }\n", {std::string("-Wc,-DSTATUS=") + c.status});
    RunResult r = run({"status"});
    EXPECT_EQ(r.status, c.exit_status) << r.err;
    EXPECT_EQ(r.out, c.printed);
  }
}

TEST_F(NorvelRun, EndlessProgramStopsAtTheLimitWithWhereItWas) {
  build("loop", "volatile int n;\nint main(void) { for (;;) n++; }\n");
  RunResult by_time = run({"--timeout", "1", "loop", "n"});
  EXPECT_EQ(by_time.status, 124);
  EXPECT_EQ(by_time.out, "");
  EXPECT_NE(by_time.err.find("norvel-run: loop did not reach __crt_halt within 1 s: stopped at PC 0x"),
            std::string::npos)
      << by_time.err;
  EXPECT_NE(by_time.err.find(" (main+0x"), std::string::npos) << by_time.err;

  RunResult by_steps = run({"--steps=5000", "--stats", "loop"});
  EXPECT_EQ(by_steps.status, 124);
  EXPECT_NE(by_steps.err.find("within 5000 instructions: stopped at PC 0x"), std::string::npos) << by_steps.err;
  EXPECT_NE(by_steps.err.find("after 5000 instructions"), std::string::npos) << by_steps.err;
}

// A step limit is exact: a program that needs more does not halt, one that
// needs fewer does, and the counts agree with the tracer's.
TEST_F(NorvelRun, StepLimitCountsInstructions) {
  build("count", "volatile int n;\nint main(void) { for (int i = 0; i < 100; i++) n++; return 7; }\n");
  RunResult full = run({"--stats", "count"});
  ASSERT_EQ(full.status, 7) << full.err;
  unsigned used = 0;
  ASSERT_EQ(std::sscanf(full.err.c_str(), "norvel-run: %u instructions", &used), 1) << full.err;
  EXPECT_GT(used, 100u);
  EXPECT_EQ(run({"--steps", std::to_string(used + 10), "count"}).status, 7);
  EXPECT_EQ(run({"--steps", std::to_string(used / 2), "count"}).status, 124);
}

TEST_F(NorvelRun, InterruptsAndTheTimerReachTheirHandlers) {
  build("tick", std::string(TIMER) +
                    "int main(void) {\n"
                    "  TACCR0 = 1000; TACCTL0 = 0x0010; TACTL = 0x0210;  /* CCIE; SMCLK, up mode */\n"
                    "  __asm__ volatile(\"eint\");\n"
                    "  while (ticks < 3 && !raised) ;\n"
                    "  __asm__ volatile(\"dint\");\n"
                    "  return ticks + 10 * raised;\n"
                    "}\n");
  // Without a timer nothing happens; with it, three periods of 1000 cycles.
  EXPECT_EQ(run({"--steps", "20000", "tick"}).status, 124);
  RunResult timed = run({"--timer", "--stats", "tick", "ticks"});
  EXPECT_EQ(timed.status, 3) << timed.err;
  EXPECT_EQ(timed.out, "exit 3\nticks 03 00\n");
  unsigned steps = 0, cycles = 0;
  ASSERT_EQ(std::sscanf(timed.err.c_str(), "norvel-run: %u instructions, %u cycles", &steps, &cycles), 2)
      << timed.err;
  EXPECT_GE(cycles, 3000u);
  // A raised interrupt waits until the program enables interrupts.
  RunResult raised = run({"--irq", "2", "tick", "raised"});
  EXPECT_EQ(raised.status, 10) << raised.err;
  EXPECT_EQ(raised.out, "exit 10\nraised 01 00\n");
  EXPECT_EQ(run({"--irq=2@40", "--steps", "5000", "tick"}).status, 10);
}

// Other simulated peripherals come through --sim: here the hardware
// multiplier, without which its registers are plain memory.
TEST_F(NorvelRun, SimCommandsAttachFurtherPeripherals) {
  build("mult",
        "#define MPY   (*(volatile unsigned *)0x0130)\n"
        "#define OP2   (*(volatile unsigned *)0x0138)\n"
        "#define RESLO (*(volatile unsigned *)0x013A)\n"
        "int main(void) { MPY = 7; OP2 = 6; return RESLO == 42 ? 0 : 1; }\n");
  EXPECT_EQ(run({"mult"}).status, 1);
  RunResult r = run({"--sim", "simio add hwmult mult", "mult"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(NorvelRun, SleepingProgramIsNamedAsSuch) {
  build("sleep", "int main(void) { __asm__ volatile(\"bis #0x18, r2\\n nop\"); return 0; }\n");
  RunResult r = run({"--steps", "2000", "sleep"});
  EXPECT_EQ(r.status, 124);
  EXPECT_NE(r.err.find("the CPU is off (low-power mode, SR 0x"), std::string::npos) << r.err;
}

// Usage and failures of the runner itself, which need no simulator run.
TEST(NorvelRunUsage, HelpVersionAndErrors) {
  if (!have_program("bash")) GTEST_SKIP() << "no bash";
  ScratchDir dir;
  auto run = [&](const std::vector<std::string>& args) {
    std::vector<std::string> all = {norvel_run()};
    all.insert(all.end(), args.begin(), args.end());
    return run_program("bash", all, dir.path());
  };
  RunResult help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: norvel-run [options] <base>", 0), 0u) << help.out;
  RunResult version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("norvel-run (norvel) ", 0), 0u) << version.out;
  EXPECT_EQ(version.out.find('@'), std::string::npos) << version.out;

  dir.write("p.hex", ":00000001FF\n");
  dir.write("p.mp", "       1100  __crt_start\n       1110  __crt_halt\n       0200  __exit_status\n");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "Usage: norvel-run"},
      {{"--frobnicate", "p"}, "unknown option --frobnicate"},
      {{"missing"}, "no image missing.hex"},
      {{"--irq", "15", "p"}, "--irq wants a vector 0..14, not '15'"},
      {{"--irq", "2@x", "p"}, "--irq wants an instruction count after @"},
      {{"--steps", "0", "p"}, "--steps wants a positive count"},
      {{"--steps", "10", "--irq", "1@10", "p"}, "--irq 1@10 lies beyond --steps 10"},
      {{"--timeout", "soon", "p"}, "--timeout wants seconds"},
      {{"--timeout"}, "option --timeout needs a value"},
      {{"p", "nosuch"}, "symbol nosuch not in p.mp"},
      {{"p", "__exit_status:0"}, "bad byte count in '__exit_status:0'"},
  };
  for (const Case& c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 125) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << "want: " << c.message << "\ngot: " << r.err;
  }
  // Without mspdebug the runner says so, rather than reporting a hang.
  RunResult none = run_program("bash", {norvel_run(), "p"}, dir.path(), {{"MSPDEBUG", "/nonexistent/mspdebug"}});
  EXPECT_EQ(none.status, 125);
  EXPECT_NE(none.err.find("mspdebug is not installed"), std::string::npos) << none.err;
}
