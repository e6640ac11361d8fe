// The local side of transfers: names between the line's ISO-8859-1 and the
// host's UTF-8, names from the remote checked before they touch the disk,
// files written through a temporary file renamed into place, and local trees
// read for storing.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

// Latin1ToUtf8 and Utf8ToLatin1: the character set of the line.
#include "wire/wire_format.h"
// The DOS name rules (wildcards, case folding) the drives use.
#include "wire/dos_name_rules.h"

// Checks a name that came from the remote (an entry of a tree) and gives its
// local form. Refused: empty, ".", "..", '/', a zero byte or any other
// control character (a name that would act on a terminal when listed).
bool SafeEntryName(const std::string& latin1, std::string* utf8,
                   std::string* why);
// The last component of a remote path ("GAMES\SAVE.DAT" gives "SAVE.DAT"),
// for the local name of a fetched file; empty when nothing is left.
std::string RemoteBaseName(const std::string& remote);
// "GAMES\*.SAV" is the directory "GAMES" and the name "*.SAV"; "D:*.TXT"
// the directory "D:"; "C:\X" the directory "C:\".
void SplitRemotePath(const std::string& path, std::string* dir, std::string* name);
std::string JoinRemotePath(const std::string& dir, const std::string& name);
// The last component of a local path, without trailing slashes.
std::string LocalBaseName(const std::string& path);
std::string JoinPath(const std::string& dir, const std::string& name);
bool IsDirectory(const std::string& path);
// A directory itself, not a symbolic link to one: a tree fetched from the
// remote only ever goes into directories it made or found as such.
bool IsRealDirectory(const std::string& path);
// Removes the temporary files of writers still open, for a program that ends
// on a user break without unwinding.
void AbortUnfinishedFiles();

// Writes a file beside its final place and renames it there on Commit, so a
// transfer cut short never leaves a half file under the final name and
// never harms a file that was there before.
class SafeFileWriter {
 public:
  SafeFileWriter() = default;
  SafeFileWriter(const SafeFileWriter&) = delete;
  SafeFileWriter& operator=(const SafeFileWriter&) = delete;
  ~SafeFileWriter();  // removes an uncommitted temporary file

  bool Open(const std::string& final_path, std::string* error);
  bool Write(const uint8_t* data, size_t n, std::string* error);
  // |written|, when given, gets what the file is on the disk.
  bool Commit(std::string* error, struct stat* written = nullptr);
  void Abort();
  bool is_open() const { return file_ != nullptr; }

 private:
  std::string final_path_;
  std::string temp_path_;
  FILE* file_ = nullptr;
};

// A file or directory that a fetch wrote (a directory: made, or found as
// a directory itself), as the remote listed it and as it is on the disk.
struct FetchedItem {
  std::string local;
  std::string remote_dir;   // ISO-8859-1; empty: the current directory
  std::string remote_name;  // as the remote's listing names it
  bool is_dir = false;
  dev_t dev = 0;
  ino_t ino = 0;
};
// Gives |item| the modification and access time |when|, as long as its path
// still leads to the very file or directory that the fetch wrote, and not
// through a link at its end.
bool SetFetchedTime(const FetchedItem& item, time_t when, std::string* error);

// A local file or directory to store, with its name on the line.
struct LocalNode {
  std::string path;       // host path
  std::string wire_name;  // ISO-8859-1, at most 255 bytes
  bool is_dir = false;
  uint64_t size = 0;
  std::vector<LocalNode> children;  // sorted by host name
};
// Reads |path| (a file, or with |recursive| a whole tree) into |node|, named
// |wire_name| on the line. Every name of the tree is checked first, so that
// a tree that cannot go is refused before anything is sent.
bool ScanLocal(const std::string& path, const std::string& wire_name,
               bool recursive, LocalNode* node, std::string* error);
