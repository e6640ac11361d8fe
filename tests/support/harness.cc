#include "tests/support/harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace e2e {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

// Time left until |deadline_ms|, for poll(2).
int PollTimeout(int64_t deadline_ms) {
  const int64_t left = deadline_ms - NowMs();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left);
}

void SetCloexec(int fd) { fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC); }

void SetNonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::string BuiltProgram(const std::string& name) {
  return std::string(GLIMBREL_BINARY_DIR) + "/" + name;
}

std::unique_ptr<Process> StartGlimbrelPastItsStartScreen(const std::vector<std::string>& argv,
                                                         SpawnOptions spawn, std::string* error) {
  spawn.env.insert(spawn.env.begin(), {"TERM=xterm", "TZ=UTC"});
  std::unique_ptr<Process> glimbrel = Process::Start(argv, spawn, error);
  if (glimbrel == nullptr) return nullptr;
  if (glimbrel->WaitForOutput("Press Return Key To Begin", 30000) == std::string::npos) {
    *error = "glimbrel did not show its start screen: " + glimbrel->Output() + glimbrel->Errors();
    return nullptr;
  }
  if (!glimbrel->Send("\r")) {
    *error = "cannot press Return at glimbrel's start screen";
    return nullptr;
  }
  return glimbrel;
}

bool WaitForPath(const std::string& path, int64_t timeout_ms) {
  const int64_t deadline = NowMs() + timeout_ms;
  struct stat st;
  while (stat(path.c_str(), &st) != 0) {
    if (NowMs() >= deadline) return false;
    usleep(10000);
  }
  return true;
}

// ---------------------------------------------------------------------------

std::unique_ptr<Process> Process::Start(const std::vector<std::string>& argv,
                                        const SpawnOptions& options,
                                        std::string* error) {
  if (argv.empty()) {
    *error = "no program given";
    return nullptr;
  }
  // Everything the child needs is made before the fork: after it, in a
  // program with threads, only async-signal-safe calls are allowed.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string& add : options.env) {
      const size_t eq = add.find('=');
      if (entry.compare(0, eq + 1, add, 0, eq + 1) == 0) replaced = true;
    }
    if (!replaced) env_strings.push_back(entry);
  }
  for (const std::string& add : options.env) env_strings.push_back(add);
  std::vector<char*> envp;
  for (const std::string& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  std::unique_ptr<Process> p(new Process());
  p->output_limit_ = options.output_limit;
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  int slave = -1;
  std::string slave_path;
  auto close_all = [&] {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0],
                   err_pipe[1], slave}) {
      if (fd >= 0) close(fd);
    }
  };
  if (options.on_pty) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0) {
      *error = Errno("cannot make a pty");
      if (master >= 0) close(master);
      return nullptr;
    }
    winsize ws{};
    ws.ws_row = options.rows;
    ws.ws_col = options.cols;
    ioctl(master, TIOCSWINSZ, &ws);
    slave_path = name;
    SetNonblocking(master);
    p->input_fd_ = p->output_fd_ = master;
    p->errors_open_ = false;
  } else {
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
        pipe2(err_pipe, O_CLOEXEC) != 0) {
      *error = Errno("cannot make pipes");
      close_all();
      return nullptr;
    }
  }
  int exec_report[2];
  if (pipe2(exec_report, O_CLOEXEC) != 0 || pipe2(p->wake_, O_CLOEXEC) != 0) {
    *error = Errno("cannot make a pipe");
    close_all();
    return nullptr;
  }

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    *error = Errno("cannot fork");
    close_all();
    close(exec_report[0]);
    close(exec_report[1]);
    return nullptr;
  }
  if (pid == 0) {
    // The child: a session (and process group) of its own, and killed when
    // the test goes, however it goes (a crash, a time limit's SIGKILL).
    setsid();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(126);
    int in = in_pipe[0], out = out_pipe[1], err = err_pipe[1];
    if (options.on_pty) {
      // Opened by a session leader without O_NOCTTY: its controlling tty.
      slave = open(slave_path.c_str(), O_RDWR);
      if (slave < 0) _exit(126);
      ioctl(slave, TIOCSCTTY, 0);
      in = out = err = slave;
    }
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    // Nothing of the test's own stays open in the program (a held device
    // would change what a hang-up does), but the exec report (close-on-exec).
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != exec_report[1]) close(fd);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (options.file_size_limit != 0) {
      rlimit limit;
      limit.rlim_cur = limit.rlim_max = options.file_size_limit;
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) {
      const int e = errno;
      if (write(exec_report[1], &e, sizeof e) < 0) _exit(127);
      _exit(127);
    }
    execve(args[0], args.data(), envp.data());
    const int e = errno;
    if (write(exec_report[1], &e, sizeof e) < 0) _exit(127);
    _exit(127);
  }

  p->pid_ = pid;
  close(exec_report[1]);
  if (!options.on_pty) {
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    p->input_fd_ = in_pipe[1];
    p->output_fd_ = out_pipe[0];
    p->errors_fd_ = err_pipe[0];
    SetNonblocking(p->input_fd_);
    SetNonblocking(p->output_fd_);
    SetNonblocking(p->errors_fd_);
  }
  int child_errno = 0;
  ssize_t n;
  while ((n = read(exec_report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  close(exec_report[0]);
  p->pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (p->pidfd_ >= 0) SetCloexec(p->pidfd_);
  p->reader_ = std::thread([raw = p.get()] { raw->ReadLoop(); });
  if (n > 0) {
    errno = child_errno;
    *error = Errno("cannot run " + argv[0]);
    return nullptr;  // the destructor reaps the child
  }
  return p;
}

Process::~Process() {
  Kill();
  if (wake_[1] >= 0) {
    const char b = 0;
    if (write(wake_[1], &b, 1) < 0) {
      // The reader is gone already.
    }
  }
  if (reader_.joinable()) reader_.join();
  for (int fd : {input_fd_, errors_fd_, wake_[0], wake_[1], pidfd_}) {
    if (fd >= 0) close(fd);
  }
  if (output_fd_ >= 0 && output_fd_ != input_fd_) close(output_fd_);
}

void Process::ReadLoop() {
  char buf[65536];
  for (;;) {
    pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = {wake_[0], POLLIN, 0};
    bool out_open, err_open;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      out_open = output_open_;
      err_open = errors_open_;
    }
    const int out_slot = out_open ? static_cast<int>(count) : -1;
    if (out_open) fds[count++] = {output_fd_, POLLIN, 0};
    const int err_slot = err_open ? static_cast<int>(count) : -1;
    if (err_open) fds[count++] = {errors_fd_, POLLIN, 0};
    if (count == 1) return;
    if (poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    for (int slot : {out_slot, err_slot}) {
      if (slot < 0 || fds[slot].revents == 0) continue;
      const bool errors = slot == err_slot;
      const ssize_t r = read(fds[slot].fd, buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      if (r <= 0) {
        // End of file, or EIO on a pty once the program's side has closed.
        (errors ? errors_open_ : output_open_) = false;
      } else {
        const size_t got = static_cast<size_t>(r);
        std::string& kept = errors ? errors_ : output_;
        kept.append(buf, got);
        (errors ? errors_size_ : output_size_) += got;
        if (output_limit_ > 0 && kept.size() > 2 * output_limit_) {
          const size_t drop = kept.size() - output_limit_;
          kept.erase(0, drop);
          (errors ? errors_dropped_ : output_dropped_) += drop;
        }
      }
      changed_.notify_all();
    }
  }
}

bool Process::Reap(int options) {
  if (reaped_) return true;
  int status = 0;
  pid_t r;
  while ((r = waitpid(pid_, &status, options)) < 0 && errno == EINTR) {
  }
  if (r != pid_) return false;
  reaped_ = true;
  if (WIFEXITED(status)) exit_status_ = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) term_signal_ = WTERMSIG(status);
  return true;
}

bool Process::Signal(int signo) {
  if (pid_ <= 0 || reaped_) return false;
  return kill(pid_, signo) == 0;
}

bool Process::Running() { return pid_ > 0 && !Reap(WNOHANG); }

bool Process::Wait(int64_t timeout_ms) {
  if (pid_ <= 0) return true;
  const int64_t deadline = NowMs() + timeout_ms;
  while (!Reap(WNOHANG)) {
    if (NowMs() >= deadline) return false;
    if (pidfd_ >= 0) {
      pollfd fd = {pidfd_, POLLIN, 0};
      poll(&fd, 1, PollTimeout(deadline));
    } else {
      usleep(5000);
    }
  }
  return true;
}

void Process::Kill() {
  if (pid_ <= 0 || reaped_) return;
  if (!Reap(WNOHANG)) {
    // The group: whatever the program started goes too.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    Reap(0);
  }
}

bool Process::Send(const std::string& text, int64_t timeout_ms) {
  if (input_fd_ < 0) return false;
  const int64_t deadline = NowMs() + timeout_ms;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(input_fd_, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    if (NowMs() >= deadline) return false;
    pollfd fd = {input_fd_, POLLOUT, 0};
    poll(&fd, 1, PollTimeout(deadline));
  }
  return true;
}

void Process::CloseInput() {
  if (input_fd_ >= 0 && input_fd_ != output_fd_) {
    close(input_fd_);
    input_fd_ = -1;
  }
}

std::string Process::Output() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return output_;
}

std::string Process::Errors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

size_t Process::OutputSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return output_size_;
}

size_t Process::ErrorsSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_size_;
}

size_t Process::WaitFor(bool errors, const std::string& text, int64_t timeout_ms,
                        size_t from) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto find = [&]() -> size_t {
    const std::string& kept = errors ? errors_ : output_;
    const size_t dropped = errors ? errors_dropped_ : output_dropped_;
    const size_t start = from > dropped ? from - dropped : 0;
    if (start > kept.size()) return std::string::npos;
    const size_t at = kept.find(text, start);
    return at == std::string::npos ? at : dropped + at + text.size();
  };
  for (;;) {
    const size_t found = find();
    if (found != std::string::npos) return found;
    if (!(errors ? errors_open_ : output_open_)) return std::string::npos;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return find();
  }
}

size_t Process::WaitForOutput(const std::string& text, int64_t timeout_ms, size_t from) {
  return WaitFor(false, text, timeout_ms, from);
}

size_t Process::WaitForErrors(const std::string& text, int64_t timeout_ms, size_t from) {
  return WaitFor(true, text, timeout_ms, from);
}

bool Process::WaitForOutputEnd(int64_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [this] { return !output_open_ && !errors_open_; });
}

// ---------------------------------------------------------------------------

Cable::~Cable() {
  if (process_ != nullptr && process_->Running()) Stop(5000);
}

bool Cable::Start(const std::vector<std::string>& extra, std::string* error) {
  if (dir_.path().empty()) {
    *error = "cannot make a temporary directory";
    return false;
  }
  a_ = dir_.Path("end-a");
  b_ = dir_.Path("end-b");
  control_ = dir_.Path("control");
  std::vector<std::string> argv = {BuiltProgram("glimbrel-cable"), "--link-a=" + a_,
                                   "--link-b=" + b_, "--control=" + control_};
  argv.insert(argv.end(), extra.begin(), extra.end());
  process_ = Process::Start(argv, SpawnOptions{}, error);
  if (process_ == nullptr) return false;
  if (process_->WaitForOutput("\nB ", 20000) == std::string::npos ||
      !WaitForPath(a_, 5000) || !WaitForPath(b_, 5000)) {
    *error = "glimbrel-cable did not start: " + process_->Errors();
    return false;
  }
  return true;
}

std::string Cable::DeviceOf(char end) const {
  char target[256];
  const ssize_t n = readlink(end == 'A' ? a_.c_str() : b_.c_str(), target, sizeof target - 1);
  if (n < 0) return "";
  return std::string(target, static_cast<size_t>(n));
}

bool Cable::Command(const std::string& line) {
  const int fd = open(control_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string text = line + "\n";
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

bool Cable::HangUp(char end, int64_t timeout_ms) {
  const std::string& link = end == 'A' ? a_ : b_;
  if (!Command(std::string("hangup ") + end)) return false;
  const int64_t deadline = NowMs() + timeout_ms;
  struct stat st;
  while (lstat(link.c_str(), &st) == 0) {
    if (NowMs() >= deadline) return false;
    usleep(5000);
  }
  return true;
}

bool Cable::Restore(char end, int64_t timeout_ms) {
  const size_t mark = process_->OutputSize();
  if (!Command(std::string("restore ") + end)) return false;
  const std::string line = std::string(1, end) + " /";
  return process_->WaitForOutput(line, timeout_ms, mark) != std::string::npos &&
         WaitForPath(end == 'A' ? a_ : b_, timeout_ms);
}

bool Cable::SetNoise(double rate) {
  char line[64];
  std::snprintf(line, sizeof line, "noise %.9f", rate);
  return Command(line);
}

bool Cable::Stats(Counts counts[2], int64_t timeout_ms) {
  const size_t mark = process_->OutputSize();
  if (!Command("stats")) return false;
  const size_t end = process_->WaitForOutput("B->A: ", timeout_ms, mark);
  if (end == std::string::npos) return false;
  if (process_->WaitForOutput("\n", timeout_ms, end) == std::string::npos) return false;
  const std::string out = process_->Output();
  const size_t first = out.find("A->B: ", mark);
  const size_t second = out.find("B->A: ", mark);
  for (int d = 0; d < 2; ++d) {
    Counts& c = counts[d];
    unsigned long long t, dl, cr, dr;
    if (std::sscanf(out.c_str() + (d == 0 ? first : second) + 6,
                    "taken %llu, delivered %llu, corrupted %llu, dropped %llu", &t, &dl, &cr,
                    &dr) != 4) {
      return false;
    }
    c = {t, dl, cr, dr};
  }
  return true;
}

bool Cable::Stop(int64_t timeout_ms) {
  if (process_ == nullptr) return true;
  process_->Signal(SIGTERM);
  if (!process_->Wait(timeout_ms)) {
    process_->Kill();
    return false;
  }
  return process_->exit_status() == 0;
}

}  // namespace e2e
