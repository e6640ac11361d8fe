#include "tests/support/serial_server.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace e2e {
namespace {

// The socket inodes that process |pid| holds.
std::vector<std::string> SocketInodes(pid_t pid) {
  std::vector<std::string> inodes;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return inodes;
  while (dirent* e = readdir(d)) {
    char target[256];
    const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string t(target, static_cast<size_t>(n));
    if (t.rfind("socket:[", 0) == 0) inodes.push_back(t.substr(8, t.size() - 9));
  }
  closedir(d);
  return inodes;
}

// The port of a listening IPv4 socket of |pid|, or 0.
int ListeningPort(pid_t pid) {
  const std::vector<std::string> inodes = SocketInodes(pid);
  std::string table;
  if (inodes.empty() || !ReadWholeFile("/proc/net/tcp", &table)) return 0;
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (state != "0A") continue;  // LISTEN
    for (const std::string& own : inodes)
      if (own == inode) return static_cast<int>(std::strtol(local.c_str() + local.find(':') + 1,
                                                            nullptr, 16));
  }
  return 0;
}

}  // namespace

std::string Ser2netProgram() {
  for (const char* path : {"/usr/sbin/ser2net", "/usr/bin/ser2net", "/usr/local/sbin/ser2net"})
    if (access(path, X_OK) == 0) return path;
  return "";
}

std::string SerialServer::Config(Kind kind, const std::string& device, int baud, int port) {
  return "%YAML 1.1\n"
         "---\n"
         "connection: &amiga\n"
         "  accepter: " +
         std::string(kind == Kind::kRfc2217 ? "telnet(rfc2217),tcp(nodelay=true)"
                                             : "tcp(nodelay=true)") + ",127.0.0.1," +
         std::to_string(port) +
         "\n"
         "  connector: serialdev," +
         device + "," + std::to_string(baud) +
         "n81,local\n"
         "  options:\n"
         "    kickolduser: true\n"
         // Sent on at once: the protocol would pay the wait at every turn.
         "    chardelay: false\n";
}

bool SerialServer::Start(Kind kind, const std::string& device, int baud, std::string* error) {
  kind_ = kind;
  const std::string program = Ser2netProgram();
  if (program.empty()) {
    *error = "ser2net is not installed (scripts/deps installs it)";
    return false;
  }
  if (!dir_.WriteFile("ser2net.yaml", Config(kind, device, baud, 0))) {
    *error = "cannot write the ser2net configuration";
    return false;
  }
  // In the foreground, without UUCP locks, with its pid file kept here.
  process_ = Process::Start({program, "-n", "-d", "-u", "-c", dir_.Path("ser2net.yaml"), "-P",
                             dir_.Path("ser2net.pid")},
                            SpawnOptions(), error);
  if (process_ == nullptr) return false;
  for (int i = 0; i < 1000 && port_ == 0; ++i) {
    if (!process_->Running()) break;
    port_ = ListeningPort(process_->pid());
    if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (port_ == 0) {
    *error = "ser2net did not listen: " + process_->Errors();
    return false;
  }
  return true;
}

std::string SerialServer::Line() const {
  return std::string(kind_ == Kind::kRfc2217 ? "rfc2217" : "tcp") + ":127.0.0.1:" +
         std::to_string(port_);
}

RefusingPort::RefusingPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace e2e
