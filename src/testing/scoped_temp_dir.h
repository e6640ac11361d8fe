// A temporary directory for a test: made under $TMPDIR (or /tmp) with a name
// of its own, so that runs side by side never meet, and removed with
// everything in it when the object goes.
#pragma once

#include <string>

class ScopedTempDir {
 public:
  // The directory is named |prefix|-XXXXXX; path() is empty when it could
  // not be made (tests check that first).
  explicit ScopedTempDir(const std::string& prefix = "glimbrel-test");
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative.
  std::string Path(const std::string& relative) const;
  // Writes |contents| to |relative| (parent directories made as needed).
  bool WriteFile(const std::string& relative, const std::string& contents) const;
  // Removes the directory now; true when nothing of it is left. A test that
  // checks its own clean-up calls this; otherwise the destructor does it.
  bool Remove();

 private:
  std::string path_;
};

// Removes |path| and everything under it, giving back the rights a test may
// have taken away to make a fault; true when nothing is left.
bool RemoveTree(const std::string& path);
