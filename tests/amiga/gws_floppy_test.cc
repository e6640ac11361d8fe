// The floppy image build/amiga/gws.adf in the emulated Amiga's DF0:: its
// file system mounts our OFS volume by its name and loads GWS from it.
#include <gtest/gtest.h>

#include <string>

#include "testing/file_bytes.h"
#include "tests/support/amiga_bench.h"

namespace e2e {
namespace {

TEST(GwsFloppy, TheAmigaRunsGwsFromTheImage) {
  if (const std::string missing = AmigaBenchMissing(); !missing.empty()) GTEST_SKIP() << missing;
  const std::string adf = AmigaProgram("gws.adf");
  if (!PathExists(adf)) GTEST_SKIP() << "the floppy image was not built (no m68k cross compiler)";
  AmigaBench bench;
  bench.InsertFloppy(adf);
  // "GWS:" is the volume's name; the template needs no serial line.
  ASSERT_TRUE(bench.WriteFile(
      "S/Startup-Sequence", "FailAt 21\nGWS:GWS >SYS:template.txt ? <NIL:\nEcho >SYS:done \"\"\n"));
  std::string error;
  ASSERT_TRUE(bench.StartCable({}, &error)) << error;
  ASSERT_TRUE(bench.StartEmulator(&error)) << error;
  ASSERT_TRUE(bench.WaitForFile("done", 120000)) << bench.EmulatorLog();
  std::string text;
  ASSERT_TRUE(ReadWholeFile(bench.DiskPath("template.txt"), &text));
  EXPECT_EQ(text.rfind("SPEED/K/N,METHOD/K,", 0), 0u) << text;
}

}  // namespace
}  // namespace e2e
