// A small kit for end-to-end tests of the built programs: start a program
// (on pipes, or on a pty as its controlling terminal), collect what it
// prints, send it input and signals, wait for it with a time limit, and make
// sure nothing is left running when the test ends; and build/glimbrel-cable
// started with both ends at known paths. Temporary directories, whole files
// and process figures come from src/testing/.
//
// Everything waits with a time limit and none of it busy-waits. Limits given
// by the tests should be generous: the machine may be loaded.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/file_bytes.h"
#include "testing/process_figures.h"
#include "testing/scoped_temp_dir.h"

namespace e2e {

// The sanitizer build: the programs under test are built with the
// sanitizers too, so a long test may leave to the Release run what only its
// length can show.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// |name| in the build directory ("glimbrel", "glimbrel-cable", ...).
std::string BuiltProgram(const std::string& name);

struct SpawnOptions {
  // Standard input, output and error on a new pty that becomes the
  // program's controlling terminal (it is then a session leader on it).
  // Otherwise stdin, stdout and stderr are pipes.
  bool on_pty = false;
  unsigned short rows = 24, cols = 80;  // the pty's window size
  std::string cwd;                      // empty: the test's own
  // Added to (or replacing, by name) the test's environment: "NAME=VALUE".
  std::vector<std::string> env;
  // 0: keep all the program prints. Otherwise keep at least the last
  // |output_limit| bytes of each stream and drop older ones, as for a long
  // soak that would otherwise fill memory. Offsets stay counted from the
  // first byte ever printed.
  size_t output_limit = 0;
  // Non-zero: the program's file size limit (RLIMIT_FSIZE) in bytes, as a
  // full disk would stop it.
  uint64_t file_size_limit = 0;
};

// A running program. Its output is read all the time by a thread of its own,
// so that the program never blocks on a full pipe. It runs in a process group
// of its own; the destructor kills that group and reaps the program. Should
// the test itself die, the program is killed too (the parent-death signal:
// so start programs from a thread that lives as long as they should).
class Process {
 public:
  // Starts argv[0] (a path) with |argv|. Null with |error| set on failure
  // (including a program that cannot be executed).
  static std::unique_ptr<Process> Start(const std::vector<std::string>& argv,
                                        const SpawnOptions& options,
                                        std::string* error);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Sends |signo| to the program (not to its group).
  bool Signal(int signo);
  // Whether the program has not exited yet (it is reaped once it has).
  bool Running();
  // Waits up to |timeout_ms| for the program to exit. True once it has.
  bool Wait(int64_t timeout_ms);
  // After it exited: its exit status, or -1 when a signal ended it.
  int exit_status() const { return exit_status_; }
  // After it exited: the signal that ended it, or 0.
  int term_signal() const { return term_signal_; }
  // Kills the group with SIGKILL and reaps the program.
  void Kill();

  // Writes to the program's standard input (on a pty: typed at its
  // terminal). False when it could not all be written within |timeout_ms|.
  bool Send(const std::string& text, int64_t timeout_ms = 10000);
  // Closes standard input (pipes only: end of file for the program).
  void CloseInput();

  // What the program printed so far (or its kept tail, see output_limit):
  // standard output (on a pty, everything it wrote to the terminal), and
  // standard error (empty on a pty).
  std::string Output() const;
  std::string Errors() const;
  // Bytes printed so far, kept or not; a mark for WaitForOutput.
  size_t OutputSize() const;
  size_t ErrorsSize() const;
  // Waits up to |timeout_ms| until |text| appears in the output at or after
  // offset |from|. Returns the offset just past it, or npos (the program
  // ended without printing it, or time ran out).
  size_t WaitForOutput(const std::string& text, int64_t timeout_ms, size_t from = 0);
  size_t WaitForErrors(const std::string& text, int64_t timeout_ms, size_t from = 0);
  // Waits until both output streams are closed (the program and all it
  // started have exited or closed them), up to |timeout_ms|.
  bool WaitForOutputEnd(int64_t timeout_ms);

 private:
  Process() = default;
  void ReadLoop();
  size_t WaitFor(bool errors, const std::string& text, int64_t timeout_ms,
                 size_t from);
  bool Reap(int options);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int input_fd_ = -1;  // pipe or pty master
  int output_fd_ = -1;
  int errors_fd_ = -1;  // -1 on a pty
  int wake_[2] = {-1, -1};
  bool reaped_ = false;
  int exit_status_ = -1;
  int term_signal_ = 0;
  size_t output_limit_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_, errors_;
  size_t output_size_ = 0, errors_size_ = 0;        // ever printed
  size_t output_dropped_ = 0, errors_dropped_ = 0;  // no longer kept
  bool output_open_ = true, errors_open_ = true;
  std::thread reader_;
};

// Starts Glimbrel (|argv|, its program first) with |spawn| and TERM=xterm,
// TZ=UTC added to its environment, and takes it past the start screen that
// waits for a person's Return. Null with |error| set on failure.
std::unique_ptr<Process> StartGlimbrelPastItsStartScreen(const std::vector<std::string>& argv,
                                                         SpawnOptions spawn, std::string* error);

// Milliseconds on the monotonic clock, for the tests' deadlines.
int64_t NowMs();

// Waits up to |timeout_ms| for |path| to exist (checked every 10 ms).
bool WaitForPath(const std::string& path, int64_t timeout_ms);

// build/glimbrel-cable with both ends linked at fixed paths in a temporary
// directory (so that an end that hangs up comes back at the same path), and a
// control FIFO for hang-ups, noise changes and counts.
class Cable {
 public:
  Cable() = default;
  ~Cable();
  // Starts the cable with |extra| options (e.g. "--max-clean=38400") and
  // waits until both ends are ready. False with |error| set on failure.
  bool Start(const std::vector<std::string>& extra, std::string* error);

  // The ends as the programs should open them (the links).
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  // The pty devices the links point at now.
  std::string DeviceOf(char end) const;

  // The end goes away (an unplugged adapter); true once its link is gone.
  bool HangUp(char end, int64_t timeout_ms = 10000);
  // It comes back at the same path; true once it is ready again.
  bool Restore(char end, int64_t timeout_ms = 10000);
  bool SetNoise(double rate);
  // A line to the control FIFO ("stats", "noise 0.01", ...).
  bool Command(const std::string& line);

  struct Counts {
    uint64_t taken = 0, delivered = 0, corrupted = 0, dropped = 0;
  };
  // The counts of each direction ([0]: A to B, [1]: B to A) as of now.
  bool Stats(Counts counts[2], int64_t timeout_ms = 10000);

  Process* process() { return process_.get(); }
  // Stops the cable with SIGTERM; true when it exited with status 0.
  bool Stop(int64_t timeout_ms = 10000);

 private:
  ScopedTempDir dir_{"glimbrel-e2e"};
  std::string a_, b_, control_;
  std::unique_ptr<Process> process_;
};

}  // namespace e2e
