#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "drives/dos_fs_test_fixture.h"

namespace {

TEST_F(HostDosFsTest, OpenForReadTakesRegularFilesOnly) {
  MakeHostDir("dir");
  ASSERT_EQ(mkfifo(D("fifo").c_str(), 0644), 0);
  Write(D("file.bin"), "contents");
  EXPECT_FALSE(fs_.OpenForRead("DIR"));
  EXPECT_FALSE(fs_.OpenForRead("FIFO"));  // and does not hang waiting for a writer
  EXPECT_FALSE(fs_.OpenForRead("MISSING"));
  EXPECT_FALSE(fs_.OpenForRead("FILE.BIN\\"));
  EXPECT_FALSE(fs_.OpenForRead("*.BIN"));
  std::unique_ptr<DosFile> file = fs_.OpenForRead("file.bin");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Length(), 8);
  EXPECT_EQ(file->Write(reinterpret_cast<const uint8_t*>("x"), 1), 0u);
  uint8_t buffer[16];
  EXPECT_EQ(file->Read(buffer, 5), 5u);
  EXPECT_EQ(file->Read(buffer, 16), 3u);  // short at the end
  EXPECT_EQ(file->Read(buffer, 16), 0u);
  EXPECT_TRUE(file->Commit());
}

TEST_F(HostDosFsTest, LengthsPastTwoGiBComeThroughWhole) {
  // Sparse files: a sender can refuse what its signed 32-bit count cannot
  // carry only when it sees the whole length.
  struct Case {
    const char* name;
    int64_t size;
  } cases[] = {
      {"EDGE.BIN", 2147483647LL},
      {"TWO.BIN", 2147483648LL},
      {"FOUR.BIN", 4294967296LL + 5},  // would look like 5 bytes in 32 bits
      {"HUGE.BIN", (1LL << 33) + 1},
  };
  for (const Case& c : cases) {
    int fd = open(D(c.name).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, c.size), 0) << c.name;
    close(fd);
    DosFindRecord record;
    ASSERT_TRUE(Find(c.name, &record));
    EXPECT_EQ(record.size, static_cast<uint64_t>(c.size)) << c.name;
    std::unique_ptr<DosFile> file = fs_.OpenForRead(c.name);
    ASSERT_TRUE(file) << c.name;
    EXPECT_EQ(file->Length(), c.size) << c.name;
  }
  // A length that cannot be had is -1, never some small number.
  std::unique_ptr<DosFile> file = fs_.OpenForRead("FOUR.BIN");
  ASSERT_TRUE(file);
  ops_.FailCall(HostCall::kFstat, EIO);
  EXPECT_EQ(file->Length(), -1);
  ops_.ClearFaults();
}

TEST_F(HostDosFsTest, StreamsUseTheWholeBuffer) {
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  int writes = ops_.Calls(HostCall::kWrite);
  {
    std::unique_ptr<DosFile> file = fs_.CreateForWrite("BIG.DAT");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->SetBuffer(32000));
    for (size_t at = 0; at < data.size(); at += 255) {
      size_t n = std::min<size_t>(255, data.size() - at);
      ASSERT_EQ(file->Write(reinterpret_cast<const uint8_t*>(data.data() + at), n), n);
    }
    ASSERT_TRUE(file->Commit());
  }
  EXPECT_EQ(ops_.Calls(HostCall::kWrite) - writes, 4);  // 3 x 32000 + the rest
  EXPECT_EQ(Read(D("BIG.DAT")), data);

  int reads = ops_.Calls(HostCall::kRead);
  std::unique_ptr<DosFile> file = fs_.OpenForRead("BIG.DAT");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->SetBuffer(32000));
  EXPECT_EQ(file->Length(), 100000);
  std::string back;
  uint8_t block[255];
  for (size_t n; (n = file->Read(block, sizeof(block))) > 0;) {
    back.append(reinterpret_cast<char*>(block), n);
  }
  EXPECT_EQ(back, data);
  EXPECT_EQ(ops_.Calls(HostCall::kRead) - reads, 5);  // 4 fills and the end
}

TEST_F(HostDosFsTest, ShortTransfersAreCarriedOn) {
  // The disk moves at most 1000 bytes a call: a stream still writes every
  // byte, and a reader is never handed fewer bytes than asked before the end
  // (a sender takes a short read for a failure).
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + 1);
  ops_.LimitTransfers(1000);
  for (size_t buffer : {size_t{32000}, size_t{0}}) {
    std::unique_ptr<DosFile> file = fs_.CreateForWrite("SLOW.DAT");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->SetBuffer(buffer));
    for (size_t at = 0; at < data.size(); at += 255) {
      size_t n = std::min<size_t>(255, data.size() - at);
      ASSERT_EQ(file->Write(reinterpret_cast<const uint8_t*>(data.data() + at), n), n);
    }
    ASSERT_TRUE(file->Commit()) << buffer;
    EXPECT_EQ(Read(D("SLOW.DAT")), data) << buffer;
  }
  for (size_t buffer : {size_t{32000}, size_t{0}}) {
    for (size_t chunk : {size_t{255}, size_t{40000}}) {
      std::unique_ptr<DosFile> file = fs_.OpenForRead("SLOW.DAT");
      ASSERT_TRUE(file);
      ASSERT_TRUE(file->SetBuffer(buffer));
      std::string back;
      std::vector<uint8_t> block(chunk);
      for (size_t n; (n = file->Read(block.data(), chunk)) > 0;) {
        back.append(reinterpret_cast<char*>(block.data()), n);
        if (back.size() < data.size()) {
          ASSERT_EQ(n, chunk) << buffer << " " << chunk;
        }
      }
      EXPECT_EQ(back, data) << buffer << " " << chunk;
    }
  }
  // Part of a write taken, then the disk is full: the commit says so.
  std::unique_ptr<DosFile> file = fs_.CreateForWrite("PART.DAT");
  ASSERT_TRUE(file);
  file->SetBuffer(32000);
  ops_.FailCall(HostCall::kWrite, ENOSPC, 2, 1);
  file->Write(reinterpret_cast<const uint8_t*>(data.data()), 5000);
  EXPECT_FALSE(file->Commit());
  ops_.ClearFaults();
  EXPECT_EQ(Read(D("PART.DAT")), data.substr(0, 1000));
}

TEST_F(HostDosFsTest, NewFilesAreCreatedAtOnceAndKeptWhenAbandoned) {
  {
    std::unique_ptr<DosFile> file = fs_.CreateForWrite("caf\xE9 long name.txt");
    ASSERT_TRUE(file);
    EXPECT_TRUE(Exists(D("caf\xC3\xA9 long name.txt")));
    file->SetBuffer(32000);
    EXPECT_EQ(file->Write(reinterpret_cast<const uint8_t*>("partial"), 7), 7u);
  }  // a transfer cut short
  EXPECT_EQ(Read(D("caf\xC3\xA9 long name.txt")), "partial");
  struct stat st {};
  ASSERT_EQ(stat(D("caf\xC3\xA9 long name.txt").c_str(), &st), 0);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  for (const char* bad : {"", ".", "..", "\\", "NEW\\", "NOPE\\FILE", "X:FILE",
                          ".glimbrel-tmp-1"}) {
    EXPECT_FALSE(fs_.CreateForWrite(bad)) << bad;
  }
}

TEST_F(HostDosFsTest, ReplacingIsAtomicAndKeepsTheHostName) {
  Write(D("notes.txt"), "old contents");
  chmod(D("notes.txt").c_str(), 0640);
  Write(D("Long Name.txt"), "old long");
  MakeHostDir("dir");
  Write(D("locked.txt"), "locked");
  chmod(D("locked.txt").c_str(), 0444);
  ASSERT_EQ(mkfifo(D("fifo").c_str(), 0644), 0);

  // Abandoned: the old file stays, no temporary file is left.
  {
    std::unique_ptr<DosFile> file = fs_.CreateForWrite("NOTES.TXT");
    ASSERT_TRUE(file);
    file->SetBuffer(32000);
    std::string big(70000, 'n');
    file->Write(reinterpret_cast<const uint8_t*>(big.data()), big.size());
    EXPECT_EQ(Read(D("notes.txt")), "old contents");
    EXPECT_EQ(Names("*.*").size(), 5u);  // the temporary file never shows
  }
  EXPECT_EQ(Read(D("notes.txt")), "old contents");
  EXPECT_EQ(HostNames(drive_), (std::vector<std::string>{"Long Name.txt", "dir", "fifo",
                                                         "locked.txt", "notes.txt"}));

  // Committed: matched ignoring case or by short name, the entry keeps its
  // own host name and mode.
  ASSERT_TRUE(WriteDos("NOTES.TXT", "new contents"));
  ASSERT_TRUE(WriteDos("LONGNA~1.TXT", "new long"));
  EXPECT_EQ(Read(D("notes.txt")), "new contents");
  EXPECT_EQ(Read(D("Long Name.txt")), "new long");
  struct stat st {};
  ASSERT_EQ(stat(D("notes.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(HostNames(drive_), (std::vector<std::string>{"Long Name.txt", "dir", "fifo",
                                                         "locked.txt", "notes.txt"}));

  for (const char* refused : {"DIR", "LOCKED.TXT", "FIFO"}) {
    EXPECT_FALSE(fs_.CreateForWrite(refused)) << refused;
  }
  EXPECT_EQ(Read(D("locked.txt")), "locked");
}

TEST_F(HostDosFsTest, TemporaryFilesNeverShowNorGetInTheWay) {
  const std::string prefix = HostDosFileSystem::kTempPrefix;
  Write(D("notes.txt"), "old");
  Write(D("caf\xC3\xA9.txt"), "old caf\xC3\xA9");
  Write(D(prefix + "1-1"), "left by a run that was cut off");
  ASSERT_EQ(mkdir(D(prefix + "dir").c_str(), 0755), 0);
  const std::vector<std::string> shown = {"CAF~1.TXT", "NOTES.TXT"};
  EXPECT_EQ(Names("*.*"), shown);
  for (const std::string& name : {prefix + "1-1", prefix + "dir"}) {
    DosFindRecord record;
    EXPECT_FALSE(Find(name.c_str(), &record)) << name;
    EXPECT_FALSE(fs_.OpenForRead(name.c_str())) << name;
    EXPECT_FALSE(fs_.CreateForWrite(name.c_str())) << name;
    EXPECT_FALSE(fs_.DeleteFile(name.c_str())) << name;
    EXPECT_FALSE(fs_.MakeDir(name.c_str())) << name;
    EXPECT_FALSE(fs_.RemoveDir(name.c_str())) << name;
    EXPECT_FALSE(fs_.ChangeDir(name.c_str())) << name;
  }

  // While a replacement is being written its temporary file sits beside the
  // old one, unseen; the commit leaves no trace of it.
  {
    std::unique_ptr<DosFile> file = fs_.CreateForWrite("notes.txt");
    ASSERT_TRUE(file);
    EXPECT_EQ(HostNames(drive_).size(), 5u);
    EXPECT_EQ(Names("*.*"), shown);
    file->Write(reinterpret_cast<const uint8_t*>("new"), 3);
    ASSERT_TRUE(file->Commit());
  }
  EXPECT_EQ(Read(D("notes.txt")), "new");

  // Taken temporary names are skipped; a temporary file that cannot be made
  // refuses the replacement and leaves the old file.
  ops_.FailCall(HostCall::kOpenAt, EEXIST, 1, 3, prefix);
  ASSERT_TRUE(WriteDos("NOTES.TXT", "newer"));
  EXPECT_EQ(Read(D("notes.txt")), "newer");
  ops_.FailCall(HostCall::kOpenAt, EACCES, 1, -1, prefix);
  EXPECT_FALSE(fs_.CreateForWrite("NOTES.TXT"));
  ops_.ClearFaults();
  EXPECT_EQ(Read(D("notes.txt")), "newer");

  // The line's ISO-8859-1 name, in another case, replaces the UTF-8 file.
  ASSERT_TRUE(WriteDos("CAF\xC9.TXT", "new caf\xC3\xA9"));
  EXPECT_EQ(Read(D("caf\xC3\xA9.txt")), "new caf\xC3\xA9");
  EXPECT_EQ(HostNames(drive_),
            (std::vector<std::string>{prefix + "1-1", prefix + "dir", "caf\xC3\xA9.txt",
                                      "notes.txt"}));
  EXPECT_EQ(Read(D(prefix + "1-1")), "left by a run that was cut off");
}

TEST_F(HostDosFsTest, FailingCommitLeavesTheOldFileIntact) {
  struct Case {
    const char* what;
    HostCall call;
    int error;
    int nth;
  } cases[] = {
      {"second buffer write", HostCall::kWrite, ENOSPC, 2},
      {"last write", HostCall::kWrite, ENOSPC, 3},
      {"fsync", HostCall::kFsync, EIO, 1},
      {"close", HostCall::kClose, EIO, 1},
      {"rename", HostCall::kRenameAt, EXDEV, 1},
  };
  std::string data(70000, 'z');
  for (const Case& c : cases) {
    Write(D("old.txt"), "precious");
    std::unique_ptr<DosFile> file = fs_.CreateForWrite("OLD.TXT");
    ASSERT_TRUE(file) << c.what;
    file->SetBuffer(32000);
    ops_.FailCall(c.call, c.error, c.nth, 1);
    size_t written = 0;
    for (size_t at = 0; at < data.size(); at += 255) {
      size_t n = std::min<size_t>(255, data.size() - at);
      written += file->Write(reinterpret_cast<const uint8_t*>(data.data() + at), n);
    }
    bool committed = file->Commit();
    ops_.ClearFaults();
    EXPECT_FALSE(committed && written == data.size()) << c.what;
    EXPECT_FALSE(committed) << c.what;
    file.reset();
    EXPECT_EQ(Read(D("old.txt")), "precious") << c.what;
    EXPECT_EQ(HostNames(drive_), (std::vector<std::string>{"old.txt"})) << c.what;
  }
  // A new file: the commit reports a full disk or a failing close, and the
  // file stays with what reached the disk.
  struct NewCase {
    const char* what;
    HostCall call;
    int error;
    const char* kept;
  } new_cases[] = {
      {"full disk", HostCall::kWrite, ENOSPC, ""},
      {"too large", HostCall::kWrite, EFBIG, ""},
      {"close", HostCall::kClose, EIO, "abc"},
  };
  for (const NewCase& c : new_cases) {
    std::unique_ptr<DosFile> file = fs_.CreateForWrite("FRESH.TXT");
    ASSERT_TRUE(file) << c.what;
    file->SetBuffer(32000);
    EXPECT_EQ(file->Write(reinterpret_cast<const uint8_t*>("abc"), 3), 3u) << c.what;
    ops_.FailCall(c.call, c.error, 1, 1);
    EXPECT_FALSE(file->Commit()) << c.what;
    EXPECT_FALSE(file->Commit()) << c.what;  // and stays failed when asked again
    ops_.ClearFaults();
    file.reset();
    EXPECT_EQ(Read(D("FRESH.TXT")), c.kept) << c.what;
    ASSERT_EQ(unlink(D("FRESH.TXT").c_str()), 0) << c.what;
  }
  EXPECT_GT(ops_.faults_injected(), 0);
}

// A replacement keeps what the user had: the owner, group and mode of the
// old file, and its other hard links, which see the new data.
TEST_F(HostDosFsTest, ReplacementKeepsOwnerGroupModeAndLinks) {
  struct Case {
    const char* what;
    bool second_link;
    bool foreign_owner;  // needs root
    bool chown_refused;
  } cases[] = {
      {"own file", false, false, false},
      {"file with a second link", true, false, false},
      {"file of another user", false, true, false},
      {"file of another user, chown refused", false, true, true},
      {"linked file of another user", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.foreign_owner && geteuid() != 0) continue;  // only root can make one
    Write(D("a.txt"), "old contents");
    ASSERT_EQ(chmod(D("a.txt").c_str(), 0664), 0);
    if (c.second_link) {
      ASSERT_EQ(link(D("a.txt").c_str(), D("b.txt").c_str()), 0);
    }
    if (c.foreign_owner) {
      ASSERT_EQ(chown(D("a.txt").c_str(), 1234, 2345), 0);
    }
    struct stat before {};
    ASSERT_EQ(stat(D("a.txt").c_str(), &before), 0);
    if (c.chown_refused) ops_.FailCall(HostCall::kFchown, EPERM);
    EXPECT_TRUE(WriteDos("A.TXT", "new contents, longer than before"));
    ops_.ClearFaults();
    struct stat after {};
    ASSERT_EQ(stat(D("a.txt").c_str(), &after), 0);
    EXPECT_EQ(Read(D("a.txt")), "new contents, longer than before");
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_nlink, before.st_nlink);
    if (c.second_link) {
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(Read(D("b.txt")), "new contents, longer than before");
    }
    // The shorter data cut the old file to their own length.
    EXPECT_TRUE(WriteDos("A.TXT", "short"));
    EXPECT_EQ(Read(D("a.txt")), "short");
    EXPECT_EQ(HostNames(drive_).size(), c.second_link ? 2u : 1u);
    unlink(D("a.txt").c_str());
    unlink(D("b.txt").c_str());
  }
  if (geteuid() != 0) GTEST_SKIP() << "files of another owner need root";
}

std::string Text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The names in |dir| other than the two links, each as "temp" (a temporary
// name) or itself.
std::string StrayNames(const std::vector<std::string>& names) {
  std::string stray;
  for (const std::string& name : names) {
    if (name == "old.txt" || name == "other.txt") continue;
    const std::string prefix = HostDosFileSystem::kTempPrefix;
    stray += (name.compare(0, prefix.size(), prefix) == 0 ? "temp" : name) + " ";
  }
  return stray;
}

// A file with other links takes the new data by a copy into itself, at the
// very end. Its old bytes are kept until the new ones are in, so that a
// failure at any step, before the copy or during it, leaves it and its
// links as they were.
TEST_F(HostDosFsTest, FailingCommitLeavesALinkedFileIntact) {
  struct Case {
    const char* what;
    HostCall call;
    int error;
    int nth;
    const char* name_part;  // of the file whose call fails; "" any
  } cases[] = {
      {"second buffer write", HostCall::kWrite, ENOSPC, 2, ""},
      {"fsync", HostCall::kFsync, EIO, 1, ""},
      {"close", HostCall::kClose, EIO, 1, ""},
      {"opening the old file to read it", HostCall::kOpenAt, EACCES, 2, "old.txt"},
      {"reading the old bytes", HostCall::kRead, EIO, 1, "old.txt"},
      {"making the copy of the old bytes", HostCall::kOpenAt, ENOSPC, 1, ".old"},
      {"writing the copy of the old bytes", HostCall::kWrite, ENOSPC, 1, ".old"},
      {"syncing the copy of the old bytes", HostCall::kFsync, EIO, 1, ".old"},
      {"closing the copy of the old bytes", HostCall::kClose, EIO, 1, ".old"},
      {"reading the new data", HostCall::kRead, EIO, 1, "glimbrel-tmp"},
      {"first write into the old file", HostCall::kWrite, ENOSPC, 1, "old.txt"},
      {"later write into the old file", HostCall::kWrite, ENOSPC, 5, "old.txt"},
      {"cut to length", HostCall::kFtruncate, EIO, 1, ""},
      {"syncing the old file", HostCall::kFsync, EIO, 1, "old.txt"},
  };
  const std::string old_bytes = Text(BytePattern(51200, 7));
  const std::string new_bytes = Text(BytePattern(150000, 3));
  Write(D("old.txt"), old_bytes);
  ASSERT_EQ(link(D("old.txt").c_str(), D("other.txt").c_str()), 0);
  struct stat before {};
  ASSERT_EQ(stat(D("old.txt").c_str(), &before), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<DosFile> file = fs_.CreateForWrite("OLD.TXT");
    ASSERT_TRUE(file);
    file->SetBuffer(32000);
    const int faults = ops_.faults_injected();
    ops_.FailCall(c.call, c.error, c.nth, 1, c.name_part);
    file->Write(reinterpret_cast<const uint8_t*>(new_bytes.data()), new_bytes.size());
    EXPECT_FALSE(file->Commit());
    EXPECT_FALSE(file->Refused());
    ops_.ClearFaults();
    EXPECT_EQ(ops_.faults_injected(), faults + 1);  // the step was reached
    file.reset();
    struct stat after {};
    ASSERT_EQ(stat(D("old.txt").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_TRUE(Read(D("old.txt")) == old_bytes);
    EXPECT_TRUE(Read(D("other.txt")) == old_bytes);
    EXPECT_EQ(StrayNames(HostNames(drive_)), "");
  }
}

// When putting the old bytes back fails as well, they stay in their copy,
// under a temporary name that the workstation never sees.
TEST_F(HostDosFsTest, OldBytesThatCannotBePutBackStayInTheirCopy) {
  const std::string old_bytes = Text(BytePattern(51200, 7));
  const std::string new_bytes = Text(BytePattern(150000, 3));
  Write(D("old.txt"), old_bytes);
  ASSERT_EQ(link(D("old.txt").c_str(), D("other.txt").c_str()), 0);
  std::unique_ptr<DosFile> file = fs_.CreateForWrite("OLD.TXT");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Write(reinterpret_cast<const uint8_t*>(new_bytes.data()), new_bytes.size()),
            new_bytes.size());
  ops_.FailCall(HostCall::kWrite, EIO, 1, 2, "old.txt");
  EXPECT_FALSE(file->Commit());
  ops_.ClearFaults();
  file.reset();
  EXPECT_EQ(StrayNames(HostNames(drive_)), "temp ");
  for (const std::string& name : HostNames(drive_)) {
    if (name != "old.txt" && name != "other.txt") {
      EXPECT_TRUE(Read(D(name)) == old_bytes);
    }
  }
  EXPECT_EQ(Names("*.*"), (std::vector<std::string>{"OLD.TXT", "OTHER.TXT"}));
}

// Runs |body| in a child process with a tmpfs of |size| ("256k") mounted at
// |dir| in a mount namespace of its own, which ends with the child however
// it ends, so that nothing stays mounted. The child's report, or "skip: "
// and the reason when no tmpfs could be mounted.
std::string InSmallTmpfs(const std::string& dir, const std::string& size,
                         const std::function<std::string()>& body) {
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  const pid_t child = fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    close(out[0]);
    std::string report;
    const std::string options = "size=" + size;
    if (unshare(CLONE_NEWNS) != 0) {
      report = std::string("skip: no mount namespace: ") + std::strerror(errno);
    } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
               mount("glimbrel-test", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      report = std::string("skip: cannot mount a tmpfs: ") + std::strerror(errno);
    } else {
      report = body();
    }
    ssize_t ignored = write(out[1], report.data(), report.size());
    (void)ignored;
    _exit(0);
  }
  close(out[1]);
  std::string report;
  char buffer[512];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += " (the child failed)";
  return report;
}

// A real full disk: on a small tmpfs the workstation stores 150,000 bytes
// over OLD.TXT, 51,200 bytes with a second link. The report names what the
// two links hold afterwards and what else is in the directory.
std::string StoreOverOldFile(const std::string& dir, bool second_link) {
  const std::string old_bytes = Text(BytePattern(51200, 7));
  const std::string new_bytes = Text(BytePattern(150000, 3));
  if (!WriteWholeFile(dir + "/old.txt", old_bytes)) return "cannot write old.txt";
  if (second_link && link((dir + "/old.txt").c_str(), (dir + "/other.txt").c_str()) != 0) {
    return "cannot link";
  }
  HostDosFileSystem fs(LinuxHostFileOps());
  std::string error;
  if (!fs.AddDrive('C', dir, &error)) return error;
  std::unique_ptr<DosFile> file = fs.CreateForWrite("OLD.TXT");
  if (!file) return "no replacement";
  file->SetBuffer(32000);
  size_t written = 0;
  for (size_t at = 0; at < new_bytes.size(); at += 255) {
    const size_t n = std::min<size_t>(255, new_bytes.size() - at);
    written += file->Write(reinterpret_cast<const uint8_t*>(new_bytes.data() + at), n);
  }
  const bool committed = file->Commit() && written == new_bytes.size();
  file.reset();
  auto holds = [&](const std::string& name) -> std::string {
    std::string data;
    if (!ReadWholeFile(dir + "/" + name, &data)) return "none";
    return data == old_bytes ? "old" : data == new_bytes ? "new" : "damaged";
  };
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (dirent* entry = d != nullptr ? readdir(d) : nullptr) names.push_back(entry->d_name);
  if (d != nullptr) closedir(d);
  names.erase(std::remove_if(names.begin(), names.end(),
                             [](const std::string& n) { return n == "." || n == ".."; }),
              names.end());
  return std::string(committed ? "stored" : "failed") + ", old.txt " + holds("old.txt") +
         ", other.txt " + holds("other.txt") + ", stray: " + StrayNames(names);
}

TEST_F(HostDosFsTest, FullDiskDuringAReplacementKeepsTheOldFile) {
  struct Case {
    const char* what;
    const char* size;
    bool second_link;
    const char* report;
  } cases[] = {
      // 64 pages: the new data (37) and the old file (13) fit, and so does
      // the copy of the old bytes (13), but the old file cannot grow by 24.
      {"linked, the old file cannot grow", "256k", true,
       "failed, old.txt old, other.txt old, stray: "},
      // 56 pages: not even the copy of the old bytes fits.
      {"linked, no room to keep the old bytes", "224k", true,
       "failed, old.txt old, other.txt old, stray: "},
      {"linked, room enough", "1m", true, "stored, old.txt new, other.txt new, stray: "},
      // A rename needs no room beyond the new data.
      {"one link", "256k", false, "stored, old.txt new, other.txt none, stray: "},
  };
  const std::string mount_point = base_ + "/small";
  ASSERT_EQ(mkdir(mount_point.c_str(), 0755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string report = InSmallTmpfs(
        mount_point, c.size, [&] { return StoreOverOldFile(mount_point, c.second_link); });
    if (report.compare(0, 6, "skip: ") == 0) GTEST_SKIP() << report.substr(6);
    EXPECT_EQ(report, c.report);
    EXPECT_EQ(HostNames(mount_point), std::vector<std::string>{});  // it was never here
  }
}

// A file made read-only while its replacement is written stays as it is.
TEST_F(HostDosFsTest, FileMadeReadOnlyMeanwhileIsNotReplaced) {
  Write(D("a.txt"), "old contents");
  std::unique_ptr<DosFile> file = fs_.CreateForWrite("A.TXT");
  ASSERT_TRUE(file);
  file->Write(reinterpret_cast<const uint8_t*>("new"), 3);
  ASSERT_EQ(chmod(D("a.txt").c_str(), 0444), 0);
  EXPECT_FALSE(file->Commit());
  EXPECT_TRUE(file->Refused());
  file.reset();
  EXPECT_EQ(Read(D("a.txt")), "old contents");
  struct stat st {};
  ASSERT_EQ(stat(D("a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_EQ(HostNames(drive_), std::vector<std::string>{"a.txt"});
}

// A break ends the run without the stream's destructor: the temporary file
// of the replacement in progress goes at once, the old file stays.
TEST_F(HostDosFsTest, AbandonedReplacementsLeaveNoTemporaryFile) {
  Write(D("a.txt"), "old contents");
  std::unique_ptr<DosFile> file = fs_.CreateForWrite("A.TXT");
  ASSERT_TRUE(file);
  file->Write(reinterpret_cast<const uint8_t*>("new"), 3);
  EXPECT_EQ(HostNames(drive_).size(), 2u);
  fs_.AbandonReplacements();
  EXPECT_EQ(HostNames(drive_), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(Read(D("a.txt")), "old contents");
}

// Temporary files of a Glimbrel that ended without cleaning up never keep a
// directory that lists as empty from being removed; those of a live process
// (another Glimbrel serving the same tree) and of another host stay.
TEST_F(HostDosFsTest, StaleTemporaryFilesGiveWayWhenTheirDirectoryIsRemoved) {
  MakeHostDir("sub");
  Write(D("sub/f.txt"), "f");
  std::string own_temp;
  {
    std::unique_ptr<DosFile> file = fs_.CreateForWrite("SUB\\F.TXT");
    ASSERT_TRUE(file);
    for (const std::string& name : HostNames(D("sub")))
      if (name != "f.txt") own_temp = name;
  }
  ASSERT_EQ(unlink(D("sub/f.txt").c_str()), 0);
  const std::string own_pid = "-" + std::to_string(getpid()) + "-";
  const size_t at = own_temp.rfind(own_pid);
  ASSERT_NE(at, std::string::npos) << own_temp;
  auto with_pid = [&](pid_t pid) {
    return own_temp.substr(0, at) + "-" + std::to_string(pid) + "-" +
           own_temp.substr(at + own_pid.size());
  };
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const std::string dead = with_pid(child);
  const std::string prefix = HostDosFileSystem::kTempPrefix;
  const std::string other_host = prefix + "elsewhere.example-" + std::to_string(child) + "-1";

  struct Case {
    std::string name;
    bool removable;
  } cases[] = {
      {dead, true},
      {own_temp, true},  // this process's, held by no replacement
      {with_pid(1), false},
      {other_host, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(D("sub/" + c.name), "partial data");
    EXPECT_EQ(Names("SUB\\*.*"), (std::vector<std::string>{".", ".."}));
    EXPECT_EQ(fs_.RemoveDir("SUB"), c.removable);
    EXPECT_EQ(Exists(D("sub")), !c.removable);
    if (!c.removable) {
      EXPECT_EQ(Read(D("sub/" + c.name)), "partial data");
      ASSERT_EQ(unlink(D("sub/" + c.name).c_str()), 0);
    } else {
      MakeHostDir("sub");
    }
  }
}

}  // namespace
