// The setting of the transfer tests: drives C: and D: over a temporary
// directory (host calls can be made to fail), the line and clock faked, log
// lines caught by a fake console, and the workstation played from a script
// as in the line tests.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "drives/host_dos_fs.h"
#include "platform/platform.h"
#include "serial/link_settings.h"
#include "testing/fake_clock.h"
#include "testing/fake_console.h"
#include "testing/fake_host_file_ops.h"
#include "testing/fake_serial_line.h"
#include "testing/file_bytes.h"
#include "testing/line_test_fixture.h"
#include "testing/process_figures.h"
#include "testing/scoped_temp_dir.h"

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    root_ = temp_.path();
    std::filesystem::create_directory(root_ / "c");
    std::filesystem::create_directory(root_ / "d");
    std::string error;
    ASSERT_TRUE(files_.AddDrive('C', (root_ / "c").string(), &error)) << error;
    ASSERT_TRUE(files_.AddDrive('D', (root_ / "d").string(), &error)) << error;
    files_.SelectDisk(2);
    Platform.line = &line_;
    Platform.clock = &clock_;
    Platform.console = &console_;
    Platform.files = &files_;
    LinkSettings = LinkSettingsData{};
    LinkSettings.accessMode = 1;
    LinkSettings.verbose = 1;
  }

  void TearDown() override {
    Platform = PlatformServices{};
    LinkSettings = LinkSettingsData{};
    temp_.Remove();
  }

  // |relative| is below drive C:'s host directory, '/' separated.
  std::filesystem::path HostPath(const std::string& relative) const {
    return root_ / "c" / relative;
  }
  void WriteHostFile(const std::string& relative, const Bytes& content) {
    WriteFileAt(HostPath(relative), content);
  }
  Bytes ReadHostFile(const std::string& relative) const {
    return ReadFileAt(HostPath(relative));
  }
  void MakeHostDir(const std::string& relative) {
    std::filesystem::create_directories(HostPath(relative));
  }
  // The names in a directory below C:, sorted.
  std::vector<std::string> HostEntries(const std::string& relative) const {
    return NamesIn(HostPath(relative));
  }

  // The same anywhere, for drive D: and what lies beside the drives.
  static void WriteFileAt(const std::filesystem::path& path, const Bytes& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
  }
  static Bytes ReadFileAt(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static std::vector<std::string> NamesIn(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string CurrentDir() {
    char text[300] = {};
    EXPECT_TRUE(files_.CurrentDirText(text, sizeof text));
    return text;
  }

  bool Logged(const std::string& line) const {
    return console_.output.find(line) != std::string::npos;
  }

  ScopedTempDir temp_{"glimbrel-xfer"};
  std::filesystem::path root_;
  FakeClock clock_;
  FakeSerialLine line_{&clock_};
  FakeConsole console_;
  FakeHostFileOps ops_;  // passes every call through until told to fail
  HostDosFileSystem files_{ops_};
};

// Bytes seed, seed + 7, seed + 14, ... wrapping at 256: every block differs.
inline Bytes Pattern(size_t n, unsigned seed = 0) { return BytePattern(n, 7, seed); }
