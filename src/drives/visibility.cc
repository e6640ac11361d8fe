#include "drives/visibility.h"

// fnmatch is a pure function of the C library: it touches nothing of the
// system, so it needs no back end in platform/linux.
#include <fnmatch.h>

#include <climits>

bool EntryVisibility::Hide(const std::string& pattern, std::string* error) {
  if (pattern.empty() || pattern.find('/') != std::string::npos) {
    *error = "a pattern to hide is matched against a name alone: '" + pattern +
             "' can match none";
    return false;
  }
  hidden_.push_back(pattern);
  return true;
}

bool EntryVisibility::NameVisible(std::string_view host_name) const {
  const std::string_view temp_prefix = kTempPrefix;
  if (host_name.substr(0, temp_prefix.size()) == temp_prefix) return false;
  if (hidden_.empty()) return true;
  const std::string name(host_name);
  for (const std::string& pattern : hidden_) {
    if (fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0) return false;
  }
  return true;
}

bool EntryVisibility::NewNameUsable(const std::string& host_name) const {
  return !host_name.empty() && host_name != "." && host_name != ".." &&
         host_name.size() <= NAME_MAX && host_name.find('/') == std::string::npos &&
         host_name.find('\0') == std::string::npos && NameVisible(host_name);
}
