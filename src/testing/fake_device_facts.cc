#include "testing/fake_device_facts.h"

void FakeDeviceFacts::AddNode(const std::string& path, uint32_t major, uint32_t minor) {
  paths_[path] = Entry{false, "", major, minor, next_stamp_++};
}

void FakeDeviceFacts::AddLink(const std::string& path, const std::string& target) {
  paths_[path] = Entry{true, target, 0, 0, next_stamp_++};
}

void FakeDeviceFacts::Remove(const std::string& path) { paths_.erase(path); }

void FakeDeviceFacts::AddSysfsDevice(uint32_t major, uint32_t minor, const std::string& dir,
                                     const std::string& driver) {
  sysfs_[{major, minor}] = {dir, driver};
}

void FakeDeviceFacts::AddAttribute(const std::string& path, const std::string& value) {
  attributes_[path] = value;
}

bool FakeDeviceFacts::LookAtPath(const std::string& path, PathLook* look) const {
  auto it = paths_.find(path);
  if (it == paths_.end()) return false;
  *look = PathLook{};
  look->is_link = it->second.is_link;
  if (look->is_link) {
    look->link_dev = 1;
    look->link_ino = it->second.stamp;
    if (keeps_birth_times) look->link_born_ns = it->second.stamp;
  }
  // Links are followed to the node they end at, a few at most.
  std::string at = path;
  for (int hops = 0; hops < 8 && it->second.is_link; ++hops) {
    at = it->second.target;
    it = paths_.find(at);
    if (it == paths_.end()) return false;
  }
  if (it->second.is_link) return false;
  look->resolved = at;
  look->is_char_device = true;
  look->major = it->second.major;
  look->minor = it->second.minor;
  look->node_changed_ns = it->second.stamp;
  return true;
}

bool FakeDeviceFacts::DeviceDirectory(uint32_t major, uint32_t minor, std::string* dir) const {
  auto it = sysfs_.find({major, minor});
  if (it == sysfs_.end()) return false;
  *dir = it->second.first;
  return true;
}

bool FakeDeviceFacts::ReadAttribute(const std::string& path, std::string* value) const {
  auto it = attributes_.find(path);
  if (it == attributes_.end()) return false;
  *value = it->second;
  return true;
}

bool FakeDeviceFacts::LinkTargetName(const std::string& path, std::string* name) const {
  // Only drivers are asked for: DIR/driver.
  const std::string suffix = "/driver";
  if (path.size() <= suffix.size() || path.compare(path.size() - suffix.size(), suffix.size(),
                                                   suffix) != 0)
    return false;
  const std::string dir = path.substr(0, path.size() - suffix.size());
  for (const auto& [number, entry] : sysfs_) {
    if (entry.first == dir && !entry.second.empty()) {
      *name = entry.second;
      return true;
    }
  }
  return false;
}

std::vector<std::pair<std::string, std::string>> FakeDeviceFacts::SerialByIdNames() const {
  const std::string dir = "/dev/serial/by-id/";
  std::vector<std::pair<std::string, std::string>> names;
  for (const auto& [path, entry] : paths_) {
    PathLook look;
    if (path.rfind(dir, 0) == 0 && LookAtPath(path, &look))
      names.emplace_back(path.substr(dir.size()), look.resolved);
  }
  return names;
}
