// The setting of the listing and management tests: the transfer tests'
// drives C: and D: under a temporary directory, a directory "outside" beside
// them that no request may reach, local time fixed at UTC, and the command
// text placed in the transfer buffer as ReceiveCommand leaves it.
#pragma once

#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commands/xfer_test_fixture.h"
#include "link/transfer_buffer.h"
#include "platform/dos_fs.h"
#include "testing/scoped_time_zone.h"

// A file system that notes what it is asked ("SelectDisk 3", "ChangeDir
// D:\", "FindFirst *.* 0x37"), yields the search entries it is given in that
// order, and answers the rest as told.
class RecordingFileSystem : public DosFileSystem {
 public:
  std::vector<std::string> calls;
  std::vector<DosDirEntry> entries;
  bool change_dir_result = false;
  std::string dir_text = "C:\\";

  bool FindFirst(const char* pattern, uint8_t mask, DosFindRecord* record) override {
    char text[32];
    std::snprintf(text, sizeof text, " 0x%02X", mask);
    calls.push_back(std::string("FindFirst ") + pattern + text);
    record->matches = entries;
    record->next = 0;
    return FindNext(record);
  }
  bool FindNext(DosFindRecord* record) override {
    if (record->next >= record->matches.size()) return false;
    static_cast<DosDirEntry&>(*record) = record->matches[record->next++];
    return true;
  }
  bool ChangeDir(const char* path) override {
    calls.push_back(std::string("ChangeDir ") + path);
    return change_dir_result;
  }
  bool MakeDir(const char*) override { return false; }
  bool RemoveDir(const char*) override { return false; }
  bool DeleteFile(const char*) override { return false; }
  void SelectDisk(int drive) override { calls.push_back("SelectDisk " + std::to_string(drive)); }
  int CurrentDisk() override { return 2; }
  bool CurrentDirText(char* text, size_t capacity) override {
    if (dir_text.size() + 1 > capacity) return false;
    std::memcpy(text, dir_text.c_str(), dir_text.size() + 1);
    return true;
  }
  DosLocation SaveLocation() override { return {}; }
  void RestoreLocation(const DosLocation&) override { calls.push_back("RestoreLocation"); }
  std::unique_ptr<DosFile> OpenForRead(const char*) override { return nullptr; }
  std::unique_ptr<DosFile> CreateForWrite(const char*) override { return nullptr; }
};

class CommandTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    utc_ = std::make_unique<ScopedTimeZone>("UTC");
    std::filesystem::create_directory(OutsidePath(""));
  }
  void TearDown() override {
    utc_.reset();
    TransferTest::TearDown();
  }

  // |relative| below the directory beside the drives.
  std::filesystem::path OutsidePath(const std::string& relative) const {
    return root_ / "outside" / relative;
  }

  // The packet |key| + |argument| as ReceiveCommand stores it. The rest of
  // the name area is filled with ':' and '\', so that a handler reading past
  // its argument meets bytes that change what it does.
  static void LoadCommandText(uint8_t key, const std::string& argument) {
    for (int i = kNameArea; i < kTransferBufferSize; ++i)
      TransferBuffer[i] = (i % 2 == 1) ? ':' : '\\';
    TransferBuffer[0] = static_cast<uint8_t>(argument.size() + 1);
    TransferBuffer[kNameArea] = key;
    std::memcpy(&TransferBuffer[kNameArea + 1], argument.data(), argument.size());
  }

  // Sets the modification time of a host path (not following a link), in UTC.
  static void SetHostTime(const std::filesystem::path& path, int year, int month, int day,
                          int hour, int minute, int second) {
    struct timeval times[2] = {};
    times[0].tv_sec = times[1].tv_sec = UtcTime(year, month, day, hour, minute, second);
    ASSERT_EQ(lutimes(path.c_str(), times), 0) << path;
  }

 private:
  std::unique_ptr<ScopedTimeZone> utc_;
};
