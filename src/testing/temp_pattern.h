// For tests: a mkdtemp/mkstemp pattern under $TMPDIR (or /tmp), so that
// runs side by side keep to the temporary directory each was given.
#pragma once

#include <cstdlib>
#include <string>

inline std::string TempPattern(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  return std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
}
