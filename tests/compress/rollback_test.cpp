// An abort after the image has been changed puts everything back: the whole
// link runs in-process, so that the image and the symbols can be inspected
// after the driver has caught the abort.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compress/optimize.h"
#include "driver/lkdiag.h"
#include "driver/lkmain.h"
#include "link/lkarea.h"
#include "link/lksym.h"
#include "testutil.h"

namespace {

struct Link {
  int status = -1;
  std::string err;
  std::vector<uint8_t> data, used;
  uint32_t text_end = 0;
};

Link link_in_process(std::vector<std::string> args) {
  link_reset_all();
  args.insert(args.begin(), "norvel");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  Link r;
  testing::internal::CaptureStderr();
  try {
    r.status = lkmain_run(static_cast<int>(argv.size()), argv.data());
  } catch (const LinkExit& e) {
    r.status = e.status;
  }
  r.err = testing::internal::GetCapturedStderr();
  if (MemoryMap* m = find_memory_map(0)) {
    r.data = m->data;
    r.used = m->used;
  }
  sym_find_value("__text_end", &r.text_end);
  return r;
}

// early.o: a text symbol lies before __text_start, so moving the symbols
// fails after the run has rewritten a vector and produced the new text.
TEST(Rollback, FailedSymbolMoveLeavesImageVectorsAndSymbols) {
  ScratchDir dir;
  const std::string obj = fixture("fixtures/early.o");
  Link plain = link_in_process({"-R", "-btext=0x1100", "-o", dir.file("plain"), obj});
  ASSERT_EQ(plain.status, 0) << plain.err;
  Link comp = link_in_process({"-R", "-O", "-btext=0x1100", "-o", dir.file("comp"), obj});
  EXPECT_EQ(comp.status, 1);
  EXPECT_EQ(comp.err,
            "36 bytes before Code Compression, 30 after. 16% reduction.\n"
            "Internal Error - lookup target out of range.\n"
            "Code Compressor optimizer not run.\n");
  EXPECT_EQ(comp.data, plain.data);
  EXPECT_EQ(comp.used, plain.used);
  EXPECT_EQ(comp.data[0xFFE4] | comp.data[0xFFE5] << 8, 0x110E);
  EXPECT_EQ(comp.text_end, plain.text_end);
  EXPECT_EQ(compressor_state.regions->compressed, nullptr);
}

}  // namespace
