// The host file system as DOS sees it: drive letters, a current directory per
// drive, 8.3 short names in upper case, attribute bits and packed dates.
//
// Every path handed in is a DOS path as it came off the line (ISO-8859-1
// bytes, '\' or '/' separators, an optional "L:" drive prefix, "." and ".."),
// resolved against the current drive and directory that this layer keeps
// itself (it never uses the process's working directory). Nothing ever
// resolves outside a drive's host directory: such a path fails like a bad
// path does on DOS. Every failing call just returns false (or null): no
// prompt, no message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// DOS attribute bits.
constexpr uint8_t kAttrReadOnly = 0x01;
constexpr uint8_t kAttrHidden = 0x02;
constexpr uint8_t kAttrSystem = 0x04;
constexpr uint8_t kAttrVolume = 0x08;
constexpr uint8_t kAttrDirectory = 0x10;
constexpr uint8_t kAttrArchive = 0x20;
// Everything but the volume label.
constexpr uint8_t kSearchAllMask = 0x37;

// One entry as the DOS find record shows it.
struct DosDirEntry {
  uint8_t attribute = 0;
  uint16_t time = 0;  // bits 15-11 hours, 10-5 minutes, 4-0 seconds / 2
  uint16_t date = 0;  // bits 15-9 year - 1980, 8-5 month, 4-0 day
  uint64_t size = 0;  // host size in bytes
  char name[13] = {}; // short name, zero-terminated
};

// A find first / find next search. Each record keeps its own state, so
// searches nest freely (a directory walk keeps one per level).
struct DosFindRecord : DosDirEntry {
  std::vector<DosDirEntry> matches;  // owned by the file system
  size_t next = 0;
};

// An open file stream.
class DosFile {
 public:
  virtual ~DosFile() = default;
  // Full buffering with |size| bytes; false when no buffer could be had (the
  // stream then goes on unbuffered, which is no error).
  virtual bool SetBuffer(size_t size) = 0;
  // The length in bytes; -1 when it cannot be had.
  virtual int64_t Length() = 0;
  // Reads up to |n| bytes; fewer at end of file or on an error.
  virtual size_t Read(uint8_t* out, size_t n) = 0;
  // Writes |n| bytes; fewer when the write fails (a full disk, say).
  virtual size_t Write(const uint8_t* data, size_t n) = 0;
  // For a file from CreateForWrite: writes out what is buffered and puts the
  // file in place (a replaced file only now gives way). False when the last
  // data cannot be written or the file cannot be put in place: then the old
  // file, if any, stays as it was.
  // A written file destroyed without Commit() is abandoned: a replacement is
  // thrown away, a new file stays with what was written. For a read file
  // Commit() just closes it.
  virtual bool Commit() = 0;
  // After a failed Commit(): true when the file to be replaced may no longer
  // be written (made read-only meanwhile), so the replacement was refused
  // rather than cut short.
  virtual bool Refused() const { return false; }
};

// Where the program stands: the current drive and each drive's directory.
struct DosLocation {
  int drive = -1;
  std::vector<std::string> directories;  // opaque to callers
};

class DosFileSystem {
 public:
  virtual ~DosFileSystem() = default;

  // Find first: false when nothing matches |pattern| (DOS wildcards on short
  // names; a path prefix selects the directory searched). In a subdirectory
  // "." and ".." come first, then the entries sorted by short name.
  virtual bool FindFirst(const char* pattern, uint8_t attribute_mask,
                         DosFindRecord* record) = 0;
  // Find next: false when the search has no further entry.
  virtual bool FindNext(DosFindRecord* record) = 0;

  virtual bool ChangeDir(const char* path) = 0;
  virtual bool MakeDir(const char* path) = 0;
  virtual bool RemoveDir(const char* path) = 0;
  // Fails on a read-only file, as on DOS.
  virtual bool DeleteFile(const char* path) = 0;

  // Select disk: 0 is A:. A number naming no drive leaves the current one.
  virtual void SelectDisk(int drive) = 0;
  virtual int CurrentDisk() = 0;
  // "C:\" or "C:\GAMES\SAVES": the current drive's letter and directory,
  // short names joined by '\'. False when it does not fit |capacity| bytes
  // with its terminator.
  virtual bool CurrentDirText(char* text, size_t capacity) = 0;

  virtual DosLocation SaveLocation() = 0;
  virtual void RestoreLocation(const DosLocation& location) = 0;

  // "rb": null when the name is missing, is no regular file, or won't open.
  virtual std::unique_ptr<DosFile> OpenForRead(const char* path) = 0;
  // "wb": null when the file cannot be created (a directory or a read-only
  // file by that name, a bad path, no permission). A name that matches an
  // existing entry (ignoring case, or by its short name) is that entry, and
  // the replacement keeps its host name. See DosFile::Commit().
  virtual std::unique_ptr<DosFile> CreateForWrite(const char* path) = 0;

  // Removes the temporary file of every replacement still being written, for
  // a break that ends the program while one is open (no destructor runs
  // then). The old files stay as they were. Async-signal-safe.
  virtual void AbandonReplacements() {}
};
