// Which host entries exist for the workstation at all: the one rule the
// listing, every lookup by long or short name, the tree walk, the
// resolution of a link's target and the refusal of a new name ask. An
// entry that does not exist for it is never listed, found by any name,
// walked through (also as a step of a link's target), sent in a tree, nor
// made, stored, removed or deleted; a new name that would make one is
// refused as a name that cannot be used, never as one that is taken.
//
// By name (here): Glimbrel's own temporary files, and the names matching
// a pattern the operator hid (--hide). By where it leads (in
// confined_path.cc, HostDosFileSystem::EntryVisible, which asks NameVisible
// first): a link whose target is outside the drive, unreadable, on the walk
// it is reached by, or reached through a hidden name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class EntryVisibility {
 public:
  // Names that start so are the temporary files of replacements being
  // written (then this host's name, the process id and a count).
  static constexpr const char* kTempPrefix = ".glimbrel-tmp-";

  // Hides every host name matching the shell pattern |pattern| (fnmatch on
  // the name alone, ASCII case not counting: the workstation cannot tell
  // "x.bak" from "X.BAK", so a pattern must not hide one and show the
  // other). False with a one-line reason for a pattern that cannot match a
  // name (empty, or holding '/').
  bool Hide(const std::string& pattern, std::string* error);

  // Whether an entry named |host_name| may exist for the workstation.
  bool NameVisible(std::string_view host_name) const;
  // Whether the workstation may make a new entry named |host_name|: a name
  // the host can hold that is not "." or "..", and visible.
  bool NewNameUsable(const std::string& host_name) const;

 private:
  std::vector<std::string> hidden_;
};
