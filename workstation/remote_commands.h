// Every command from the workstation's side, each from its command packet to
// the last byte of its own exchange. Names on the line are ISO-8859-1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wire/wire_format.h"
#include "workstation/local_files.h"
#include "workstation/peer.h"

// DIR: the lines of the current directory, in the order they came.
WsResult ListRemoteDirectory(Workstation& ws, std::vector<std::string>* lines);
// ChangeDir: the current directory text comes back even when the change was
// refused (the result is then the refusal).
WsResult ChangeRemoteDirectory(Workstation& ws, const std::string& path,
                               std::string* current);
WsResult MakeRemoteDirectory(Workstation& ws, const std::string& name);
WsResult RemoveRemoteDirectory(Workstation& ws, const std::string& name);
WsResult DeleteRemoteFile(Workstation& ws, const std::string& name);
WsResult QuitRemote(Workstation& ws);

// Fetches |remote| (a file, or with |recursive| a tree) to |local|: the path
// the file or the tree's top directory gets. Names inside a tree come from
// the remote and are checked; an unsafe one, or one that came before in the
// same directory, is skipped (its data read and dropped, to stay in step)
// and makes the result a failure, which names the first problem and counts
// the others. |fetched|, when given, gets each item written, in the order
// the remote sent them.
WsResult FetchFromRemote(Workstation& ws, const std::string& remote,
                         const std::string& local, bool recursive,
                         std::vector<FetchedItem>* fetched = nullptr);
// Stores a scanned local file or tree.
WsResult StoreToRemote(Workstation& ws, const LocalNode& node, bool text,
                       bool protect);
