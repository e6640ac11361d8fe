// The fixture of the DOS view's tests: drives over a temporary directory,
// and the host-side helpers the tests check them with.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "drives/host_dos_fs.h"
#include "drives/short_names.h"
#include "testing/fake_host_file_ops.h"
#include "testing/file_bytes.h"
#include "testing/process_figures.h"
#include "testing/scoped_temp_dir.h"
#include "testing/scoped_time_zone.h"

// Every path below |root| with its kind, size, mode, time and contents: two
// snapshots differ when anything there was touched.
inline std::string Snapshot(const std::string& root) {
  std::ostringstream out;
  std::vector<std::string> pending = {""};
  std::set<std::string> seen;
  while (!pending.empty()) {
    std::string rel = pending.back();
    pending.pop_back();
    std::string path = root + rel;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    out << rel << " " << st.st_mode << " " << st.st_size << " " << st.st_mtim.tv_sec << "."
        << st.st_mtim.tv_nsec << "\n";
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(path, std::ios::binary);
      out << in.rdbuf() << "\n";
    } else if (S_ISDIR(st.st_mode)) {
      DIR* dir = opendir(path.c_str());
      std::set<std::string> names;
      while (dir != nullptr) {
        dirent* entry = readdir(dir);
        if (entry == nullptr) break;
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.insert(name);
      }
      if (dir != nullptr) closedir(dir);
      for (const std::string& name : names) pending.push_back(rel + "/" + name);
    }
  }
  return out.str();
}

class HostDosFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    base_ = temp_.path();
    drive_ = base_ + "/drive";
    outside_ = base_ + "/outside";
    ASSERT_EQ(mkdir(drive_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside_.c_str(), 0755), 0);
    Write(outside_ + "/passwd", "secret");
    ASSERT_EQ(mkdir((outside_ + "/etc").c_str(), 0755), 0);
    Write(outside_ + "/etc/passwd", "root:x:0:0");
    utc_ = std::make_unique<ScopedTimeZone>("UTC");
    std::string error;
    ASSERT_TRUE(fs_.AddDrive('C', drive_, &error)) << error;
  }

  void TearDown() override { ASSERT_TRUE(temp_.Remove()); }

  static void Write(const std::string& path, const std::string& data) {
    WriteWholeFile(path, data);
  }
  static std::string Read(const std::string& path) {
    std::string data;
    ReadWholeFile(path, &data);
    return data;
  }
  static bool Exists(const std::string& path) { return PathExists(path); }
  std::string D(const std::string& rel) const { return drive_ + "/" + rel; }
  void MakeHostDir(const std::string& rel) { ASSERT_EQ(mkdir(D(rel).c_str(), 0755), 0); }
  void Link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(symlink(target.c_str(), D(rel).c_str()), 0);
  }

  // The short names a search yields, in order.
  std::vector<std::string> Names(const char* pattern, uint8_t mask = kSearchAllMask) {
    std::vector<std::string> names;
    DosFindRecord record;
    for (bool more = fs_.FindFirst(pattern, mask, &record); more;
         more = fs_.FindNext(&record)) {
      names.push_back(record.name);
    }
    return names;
  }
  bool Find(const char* pattern, DosFindRecord* record) {
    return fs_.FindFirst(pattern, kSearchAllMask, record);
  }
  std::string CurrentDir() {
    char text[256];
    if (!fs_.CurrentDirText(text, sizeof(text))) return "<none>";
    return text;
  }
  std::string ReadDos(const char* path) {
    std::unique_ptr<DosFile> file = fs_.OpenForRead(path);
    if (!file) return "<no file>";
    std::string data;
    uint8_t buffer[100];
    for (size_t n; (n = file->Read(buffer, sizeof(buffer))) > 0;) {
      data.append(reinterpret_cast<char*>(buffer), n);
    }
    return data;
  }
  bool WriteDos(const char* path, const std::string& data) {
    std::unique_ptr<DosFile> file = fs_.CreateForWrite(path);
    if (!file) return false;
    file->SetBuffer(32000);
    bool ok = file->Write(reinterpret_cast<const uint8_t*>(data.data()), data.size()) ==
              data.size();
    return file->Commit() && ok;
  }
  std::vector<std::string> HostNames(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (dirent* entry = readdir(d)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(d);
    return {names.begin(), names.end()};
  }

  ScopedTempDir temp_{"dosfs-test"};
  std::string base_, drive_, outside_;
  std::unique_ptr<ScopedTimeZone> utc_;  // puts the old zone back, whatever a test set
  FakeHostFileOps ops_;
  HostDosFileSystem fs_{ops_};
};

inline void SetTime(const std::string& path, time_t when) {
  struct timeval times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(lutimes(path.c_str(), times), 0);
}
