// The words that select the compressor's strong mode and its strategies.
#include "compress/optmax.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each word is parsed into a mask that already holds a marker value, and both the verdict and the
// mask are checked, so a list refused at its last item must not leave its first items behind.
TEST(OptMaxOptions, WordsAndTheirStrategies) {
  struct Case {
    const char* word;
    bool ok;
    uint32_t mask;
  };
  // Lists are strict: an empty item refuses the whole word, as in "net,", while "none" is accepted
  // with mask 0 and a repeated "thunk" just sets the same mask again.
  const Case CASES[] = {
      {"--compress=max", true, MAX_ALL},
      {"--compress-strategies=net", true, MAX_NET},
      {"--compress-strategies=tail,short", true, MAX_TAIL | MAX_SHORT},
      {"--compress-strategies=net,insn,tail,thunk,calls,short,rounds,jumps", true, MAX_ALL},
      {"--compress-strategies=jumps", true, MAX_JUMPS},
      {"--compress-strategies=all", true, MAX_ALL},
      {"--compress-strategies=none", true, 0},
      {"--compress-strategies=thunk,thunk", true, MAX_THUNK},
      {"--compress=min", false, 0},
      {"--compress", false, 0},
      {"--compress-strategies=", false, 0},
      {"--compress-strategies=net,", false, 0},
      {"--compress-strategies=,net", false, 0},
      {"--compress-strategies=Net", false, 0},
      {"--compress-strategies=net tail", false, 0},
      {"--other", false, 0},
  };
  for (const Case& c : CASES) {
    // Set afresh for each case; being nonzero, it tells a stored 0, as for "none", from a mask
    // left alone.
    uint32_t mask = 0xDEAD;
    EXPECT_EQ(optmax_parse_option(c.word, &mask), c.ok) << c.word;
    EXPECT_EQ(mask, c.ok ? c.mask : 0xDEADu)
        << c.word << (c.ok ? "" : ": a refused word changes nothing");
  }
}

}  // namespace
