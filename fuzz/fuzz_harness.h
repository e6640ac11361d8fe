// What every fuzz target shares: the workstation's side of the line played
// from the fuzzer's bytes over the fake line and the fake clock, a scratch
// drive tree that is rebuilt when a run changed it, and host file calls that
// abort the process the moment one of them reaches outside the drives.
//
// The input is a header (read by each target) and then a list of chunks. A
// chunk arrives whenever Glimbrel waits on the line with nothing left to
// read, the way a workstation answers what it was sent; an empty chunk lets
// that wait run out. A chunk is either raw, a tag byte below 0x80 giving the
// number of bytes that follow (0 to 127), or a block, a tag byte of 0x80 or
// more and a length byte, then that many payload bytes: the line carries
// them with their correct 16-bit sum, so that the fuzzer need not find sums
// to get past the block layer (tag bit 0x01 adds the echo of the
// acknowledgement behind the block). When the chunks are used up, the
// workstation winds the run down the way a session ends: a wait without
// limit, or a few timed waits in a row that ran out, get the closing bytes,
// the quit command and then a frame's worth of zeros (which end even a
// receive that waits for ever). A run that goes on waiting through many
// closings is a hang, and aborts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "drives/host_dos_fs.h"
#include "platform/host_file_ops.h"
#include "testing/fake_clock.h"
#include "testing/fake_console.h"
#include "testing/fake_host_file_ops.h"
#include "testing/fake_serial_line.h"

// Reads the header bytes a target takes before the chunks.
class HeaderReader {
 public:
  HeaderReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // The next byte, 0 once the input is used up.
  uint8_t Next() { return at_ < size_ ? data_[at_++] : 0; }
  const uint8_t* rest() const { return data_ + at_; }
  size_t rest_size() const { return size_ - at_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

class FuzzLine : public FakeSerialLine {
 public:
  // Timed waits that run out in a row, once the input is used up, before
  // the closing bytes come.
  static constexpr int kIdleWaitsAfterEnd = 8;
  // Closings that make a hang: a run needs a few hundred at most.
  static constexpr int kMaxClosings = 10'000;

  FuzzLine(FakeClock* clock, const uint8_t* chunks, size_t size)
      : FakeSerialLine(clock), data_(chunks), size_(size) {}

  LineWaitResult WaitReadable(int64_t timeout_us) override;

  // True once every chunk has come and been read.
  bool exhausted() const { return at_ >= size_ && PendingInput() == 0; }
  // True once the line has begun to play the closing bytes: everything
  // Glimbrel reads from now on is the end of the session.
  bool closing() const { return closings_ > 0; }

 private:
  // Queues the next chunk of the input.
  void ReleaseChunk();

  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
  int idle_waits_ = 0;
  int closings_ = 0;
};

// The host file calls, each checked to stay inside the drive directories
// before it is made; anything else aborts with the call and the path.
class ConfinedFileOps : public HostFileOpsWrapper {
 public:
  ConfinedFileOps(HostFileOps& real, std::vector<std::string> roots)
      : HostFileOpsWrapper(real), roots_(std::move(roots)) {}

  // True once a call may have changed the drives (cleared by the owner).
  bool dirty = false;

  int OpenAt(int dir_fd, const char* name, int flags, mode_t mode) override;
  ssize_t Read(int fd, void* buffer, size_t n) override;
  ssize_t Write(int fd, const void* data, size_t n) override;
  int Fsync(int fd) override;
  int Fchmod(int fd, mode_t mode) override;
  int Fchown(int fd, uid_t owner, gid_t group) override;
  int Ftruncate(int fd, off_t length) override;
  off_t Lseek(int fd, off_t offset, int whence) override;
  int Fstat(int fd, struct stat* st) override;
  int FstatAt(int dir_fd, const char* name, struct stat* st, int flags) override;
  ssize_t ReadLinkAt(int dir_fd, const char* name, char* buffer, size_t n) override;
  int MkdirAt(int dir_fd, const char* name, mode_t mode) override;
  int UnlinkAt(int dir_fd, const char* name, int flags) override;
  int RenameAt(int old_dir_fd, const char* old_name, int new_dir_fd,
               const char* new_name) override;
  bool ListDir(int dir_fd, std::vector<HostDirName>* names) override;

 private:
  // Aborts unless |path| lies inside one of the roots.
  void RequireInside(const char* call, const std::string& path) const;
  // The path |name| names relative to |dir_fd|, checked.
  std::string CheckedTarget(const char* call, int dir_fd, const char* name,
                            bool follows_links) const;
  void CheckFd(const char* call, int fd) const;

  std::vector<std::string> roots_;
};

// The world of one fuzz run: line, clock, console and the drives C: and D:
// over scratch directories, all installed in Platform; the program-wide
// settings and buffers cleared.
class FuzzRun {
 public:
  // |chunks| must outlive the run.
  FuzzRun(const uint8_t* chunks, size_t size);
  ~FuzzRun();
  FuzzRun(const FuzzRun&) = delete;
  FuzzRun& operator=(const FuzzRun&) = delete;

  FuzzLine& line() { return line_; }
  FakeConsole& console() { return console_; }
  HostDosFileSystem& files() { return *files_; }
  // Host calls beneath the confinement check, to be made to fail on demand;
  // cleared at the start of every run.
  FakeHostFileOps& faults();

 private:
  FakeClock clock_;
  FuzzLine line_;
  FakeConsole console_;
  std::unique_ptr<HostDosFileSystem> files_;
  int fds_before_ = 0;
};

// Aborts with |what| when |ok| is false: the targets' own checks.
void FuzzCheck(bool ok, const char* what);
