// What the kernel publishes about devices, as a table a test fills in:
// paths (links and device nodes, the /dev/serial/by-id links among them),
// sysfs directories and attributes.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/device_identity.h"

class FakeDeviceFacts : public DeviceFacts {
 public:
  // Every node and link is stamped from one counter when it is added: its
  // birth time as a link, its change time as a node. False: links have no
  // birth time, as on a file system that keeps none.
  bool keeps_birth_times = true;

  // A device node at |path|; each call makes a new one (a new pty that got
  // the number, say).
  void AddNode(const std::string& path, uint32_t major, uint32_t minor);
  // A link at |path| to |target| (a node, or another link). Each call makes
  // a new link, as ln -sf and udev do.
  void AddLink(const std::string& path, const std::string& target);
  void Remove(const std::string& path);
  // The sysfs device directory of |major|:|minor| and its driver.
  void AddSysfsDevice(uint32_t major, uint32_t minor, const std::string& dir,
                      const std::string& driver);
  void AddAttribute(const std::string& path, const std::string& value);

  bool LookAtPath(const std::string& path, PathLook* look) const override;
  bool DeviceDirectory(uint32_t major, uint32_t minor, std::string* dir) const override;
  bool ReadAttribute(const std::string& path, std::string* value) const override;
  bool LinkTargetName(const std::string& path, std::string* name) const override;
  std::vector<std::pair<std::string, std::string>> SerialByIdNames() const override;

 private:
  struct Entry {
    bool is_link = false;
    std::string target;
    uint32_t major = 0, minor = 0;
    uint64_t stamp = 0;
  };
  std::map<std::string, Entry> paths_;
  std::map<std::pair<uint32_t, uint32_t>, std::pair<std::string, std::string>> sysfs_;
  std::map<std::string, std::string> attributes_;
  uint64_t next_stamp_ = 1;
};
