// A directory tree as a map, to show that a run of refused commands
// touched nothing on the host.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "testing/file_bytes.h"

namespace e2e {

// Every entry below |dir| with its mode, time and contents.
inline std::map<std::string, std::string> Snapshot(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    lstat(entry.path().c_str(), &st);
    std::string content = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtime) + " ";
    std::string data;
    if (entry.is_regular_file() && ReadWholeFile(entry.path().string(), &data)) content += data;
    tree[fs::relative(entry.path(), dir).string()] = content;
  }
  return tree;
}

}  // namespace e2e
