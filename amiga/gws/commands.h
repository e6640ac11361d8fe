// The commands GWS gives Glimbrel, each a whole exchange over the link:
// listing, change of directory, fetching and storing files and trees,
// making and removing directories, deleting, quitting.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "link.h"

// Told how a transfer moves, for the progress display.
struct TransferWatcher {
  void (*begin)(void* self, const char* name, uint32_t total) = nullptr;
  void (*advance)(void* self, uint32_t done) = nullptr;
  void (*end)(void* self, bool ok) = nullptr;
  void* self = nullptr;
};

// Each line of the listing goes to |line| (|n| characters, no line end).
Result ListRemote(Link& link, void (*line)(void* self, const char* text, size_t n), void* self);
// Changes the remote directory (also to "." for the current one); the
// current directory comes back in |current| (room for 256) also after a
// refusal.
Result ChangeRemoteDirectory(Link& link, const char* path, char* current);
Result MakeRemoteDirectory(Link& link, const char* name);
Result RemoveRemoteDirectory(Link& link, const char* name);
Result DeleteRemoteFile(Link& link, const char* name);
Result QuitRemote(Link& link);

// Fetches the file or tree |remote| (a DOS path) to |local| (an Amiga
// path; null or empty: the remote's last name, here; an existing directory:
// inside it). A file arrives under a temporary name and takes its own
// only once complete.
Result FetchFromRemote(Link& link, const char* remote, const char* local,
                       const TransferWatcher& watcher);
// Stores the file or tree |local| as |remote| (a single name; null or empty:
// the local last name). |text|: Glimbrel turns LF into CR LF; |protect|:
// an existing remote file is not replaced.
Result StoreToRemote(Link& link, const char* local, const char* remote, bool text, bool protect,
                     const TransferWatcher& watcher);
