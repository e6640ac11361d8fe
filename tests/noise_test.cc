// Random byte corruption on the line during listings and transfers. Glimbrel
// must never crash or stop serving, and every transfer must either complete
// byte-identical or end in a failure. The 16-bit sum of the block protocol
// cannot catch every corruption: how many corrupted blocks it let through is
// measured and printed (the protocol's, not ours to change).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/link_fixture.h"
#include "workstation/remote_commands.h"

namespace e2e {
namespace {

constexpr size_t kBlock = 255;
constexpr size_t kFileSize = 12 * 1024;
constexpr int kRounds = 6;  // each: a listing, a fetch and a store

// 255-byte blocks of |got| that differ from |want| (a length that differs
// counts every block past the shorter end).
size_t DifferingBlocks(const std::string& want, const std::string& got) {
  size_t blocks = 0;
  const size_t longest = std::max(want.size(), got.size());
  for (size_t at = 0; at < longest; at += kBlock) {
    if (want.compare(at, kBlock, got, at < got.size() ? at : got.size(), kBlock) != 0) ++blocks;
  }
  return blocks;
}

struct Tally {
  int tried = 0, identical = 0, failed = 0, corrupted_ok = 0;
  size_t let_through = 0;  // corrupted blocks that passed the sum
  size_t checked = 0;      // blocks (or lines) of the transfers that completed
  void Count(bool ok, size_t differing, size_t blocks) {
    ++tried;
    if (ok) checked += blocks;
    if (!ok) {
      ++failed;
    } else if (differing == 0) {
      ++identical;
    } else {
      ++corrupted_ok;
      let_through += differing;
    }
  }
};

class NoiseTest : public testing::TestWithParam<double> {};

TEST_P(NoiseTest, GlimbrelKeepsServingAndTransfersNeverSucceedSilentlyWrongButByTheSum) {
  const double rate = GetParam();
  Link link;
  LinkOptions options;
  options.cable_args = {"--seed=" + std::to_string(static_cast<long>(rate * 1e6) + 11)};
  options.settings.timeout_seconds = 1;
  options.settings.retries = 6;
  options.output_limit = 1 << 20;
  std::string error;
  ASSERT_TRUE(link.Start(options, &error)) << error;
  // The set-up on a clean line; the noise comes afterwards.
  WsResult r = link.Connect();
  ASSERT_TRUE(r.ok()) << r.message;
  for (int i = 0; i < 24; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "ENTRY%02d.TXT", i);
    ASSERT_TRUE(link.dir().WriteFile(std::string("drive/") + name, std::string(i * 10, 'x')));
  }
  std::vector<std::string> files;
  for (int i = 0; i < kRounds; ++i) {
    files.push_back(RandomBytes(kFileSize, 1000 + i));
    ASSERT_TRUE(link.dir().WriteFile("drive/SRC" + std::to_string(i) + ".DAT", files.back()));
  }
  std::vector<std::string> clean_listing;
  r = ListRemoteDirectory(link.ws(), &clean_listing);
  ASSERT_TRUE(r.ok()) << r.message;
  const pid_t pid = link.glimbrel().pid();
  const int fds_before = OpenDescriptors(pid);
  const std::vector<std::string> fd_targets = DescriptorTargets(pid);
  Cable::Counts before[2];
  ASSERT_TRUE(link.cable().Stats(before));

  ASSERT_TRUE(link.cable().SetNoise(rate));
  Tally listings, fetches, stores;
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    std::vector<std::string> lines;
    r = ListRemoteDirectory(link.ws(), &lines);
    size_t differing_lines = 0;
    if (r.ok()) {
      // The files stored so far are listed too.
      std::erase_if(lines, [](const std::string& line) {
        return line.find("DST") != std::string::npos;
      });
      for (size_t k = 0; k < std::max(lines.size(), clean_listing.size()); ++k) {
        differing_lines += k >= lines.size() || k >= clean_listing.size() ||
                           lines[k] != clean_listing[k];
      }
    }
    listings.Count(r.ok(), differing_lines, clean_listing.size());
    ASSERT_TRUE(link.glimbrel().Running());

    std::string got;
    r = link.Fetch("SRC" + std::to_string(i) + ".DAT", &got);
    fetches.Count(r.ok(), r.ok() ? DifferingBlocks(files[i], got) : 0, kFileSize / kBlock + 1);
    ASSERT_TRUE(link.glimbrel().Running());

    const std::string name = "DST" + std::to_string(i) + ".DAT";
    r = link.Store(name, files[i]);
    std::string on_disk;
    if (r.ok()) {
      ASSERT_TRUE(ReadWholeFile(link.drive() + "/" + name, &on_disk));
    }
    stores.Count(r.ok(), r.ok() ? DifferingBlocks(files[i], on_disk) : 0, kFileSize / kBlock + 1);
    ASSERT_TRUE(link.glimbrel().Running());
  }
  Cable::Counts after[2];
  ASSERT_TRUE(link.cable().Stats(after));
  const uint64_t faults = after[0].corrupted + after[1].corrupted - before[0].corrupted -
                          before[1].corrupted;
  ASSERT_TRUE(link.cable().SetNoise(0));

  // Back on a clean line, Glimbrel serves as before. The first command may
  // meet Glimbrel still waiting out an exchange that the noise broke.
  bool serving = false;
  for (int attempt = 0; attempt < 3 && !serving; ++attempt) {
    std::vector<std::string> lines;
    serving = ListRemoteDirectory(link.ws(), &lines).ok();
  }
  EXPECT_TRUE(serving) << "glimbrel stopped serving after the noise";
  if (!serving) {
    const std::string out = link.glimbrel().Output();
    std::printf("%s\n", out.substr(out.size() > 6000 ? out.size() - 6000 : 0).c_str());
  }
  std::string got;
  r = link.Fetch("SRC0.DAT", &got);
  EXPECT_TRUE(r.ok()) << r.message;
  EXPECT_TRUE(got == files[0]) << "the fetch after the noise differs";
  r = link.Store("CLEAN.DAT", files[1]);
  EXPECT_TRUE(r.ok()) << r.message;
  std::string on_disk;
  EXPECT_TRUE(ReadWholeFile(link.drive() + "/CLEAN.DAT", &on_disk));
  EXPECT_TRUE(on_disk == files[1]) << "the store after the noise differs";
  EXPECT_EQ(OpenDescriptors(pid), fds_before) << "descriptors left open by failed commands:\n"
                                              << testing::PrintToString(DescriptorTargets(pid)) << "\nbefore: "
                                              << testing::PrintToString(fd_targets);

  std::printf("[ figures  ] noise %.4f per byte: %llu bytes corrupted on the line\n", rate,
              static_cast<unsigned long long>(faults));
  const struct {
    const char* what;
    const Tally& t;
  } rows[] = {{"listings", listings}, {"fetches", fetches}, {"stores", stores}};
  for (const auto& row : rows) {
    std::printf(
        "[ figures  ]   %-8s %d tried, %d identical, %d failed, %d completed corrupted "
        "(%zu of %zu %s let through by the sum)\n",
        row.what, row.t.tried, row.t.identical, row.t.failed, row.t.corrupted_ok,
        row.t.let_through, row.t.checked,
        row.what == std::string("listings") ? "lines" : "blocks");
  }
  EXPECT_GT(faults, 0u) << "the noise never hit";
  // At the lightest noise the retries carry nearly every transfer through.
  if (rate <= 0.0005) {
    EXPECT_GE(fetches.identical + stores.identical, kRounds);
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, NoiseTest, testing::Values(0.0002, 0.001, 0.002),
                         [](const testing::TestParamInfo<double>& param) {
                           return "PerMillion" +
                                  std::to_string(static_cast<long>(param.param * 1e6));
                         });

}  // namespace
}  // namespace e2e
