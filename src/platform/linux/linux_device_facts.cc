#include "platform/device_identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>

namespace {

constexpr char kSerialById[] = "/dev/serial/by-id";

uint64_t Nanoseconds(int64_t seconds, int64_t nanoseconds) {
  return static_cast<uint64_t>(seconds) * 1000000000u + static_cast<uint64_t>(nanoseconds);
}

class KernelDeviceFacts : public DeviceFacts {
 public:
  bool LookAtPath(const std::string& path, PathLook* look) const override {
    struct statx link_st;
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME,
              &link_st) != 0)
      return false;
    *look = PathLook{};
    look->is_link = S_ISLNK(link_st.stx_mode);
    if (look->is_link) {
      look->link_dev = makedev(link_st.stx_dev_major, link_st.stx_dev_minor);
      look->link_ino = link_st.stx_ino;
      if ((link_st.stx_mask & STATX_BTIME) != 0)
        look->link_born_ns = Nanoseconds(link_st.stx_btime.tv_sec, link_st.stx_btime.tv_nsec);
    }
    char real[PATH_MAX];
    if (realpath(path.c_str(), real) == nullptr) return false;
    look->resolved = real;
    struct stat st;
    if (stat(real, &st) != 0) return false;
    look->is_char_device = S_ISCHR(st.st_mode);
    look->major = major(st.st_rdev);
    look->minor = minor(st.st_rdev);
    look->node_changed_ns = Nanoseconds(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    return true;
  }

  bool DeviceDirectory(uint32_t major_number, uint32_t minor_number,
                       std::string* dir) const override {
    char path[64];
    std::snprintf(path, sizeof path, "/sys/dev/char/%u:%u/device", major_number, minor_number);
    char real[PATH_MAX];
    if (realpath(path, real) == nullptr) return false;
    *dir = real;
    return true;
  }

  bool ReadAttribute(const std::string& path, std::string* value) const override {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[256];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n < 0) return false;
    value->assign(text, static_cast<size_t>(n));
    const size_t end = value->find('\n');
    if (end != std::string::npos) value->resize(end);
    return true;
  }

  bool LinkTargetName(const std::string& path, std::string* name) const override {
    char target[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    const std::string text(target, static_cast<size_t>(n));
    *name = text.substr(text.rfind('/') + 1);
    return true;
  }

  std::vector<std::pair<std::string, std::string>> SerialByIdNames() const override {
    std::vector<std::pair<std::string, std::string>> names;
    DIR* dir = opendir(kSerialById);
    if (dir == nullptr) return names;
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const std::string path = std::string(kSerialById) + "/" + entry->d_name;
      char real[PATH_MAX];
      if (realpath(path.c_str(), real) != nullptr) names.emplace_back(entry->d_name, real);
    }
    closedir(dir);
    return names;
  }
};

}  // namespace

const DeviceFacts& LinuxDeviceFacts() {
  static const KernelDeviceFacts facts;
  return facts;
}
