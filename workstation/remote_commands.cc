#include "workstation/remote_commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "wire/protocol.h"
#include "wire/wire_format.h"

namespace {

WsResult CheckArgument(const std::string& argument) {
  // The length byte counts the key too.
  if (argument.size() > kMaxCommandArgument) {
    return WsFail(WsCode::kLocal, "name too long for the line (at most 254 bytes)");
  }
  return WsOk();
}

// Reads one byte within the reply wait.
WsResult ReadReply(Workstation& ws, uint8_t* byte) {
  if (!ReadByteWithin(ws, byte, ReplyWaitMicros(ws))) return NotResponding();
  return WsOk();
}

// A reply that is '!' or a refusal byte.
WsResult ExpectDoneOrRefusal(Workstation& ws, const char* where) {
  uint8_t b;
  WsResult r = ReadReply(ws, &b);
  if (!r.ok()) return r;
  if (b == DoneByte) return WsOk();
  return UnexpectedByte(b, where);
}

// Sends '?' and receives a length byte and then that many bytes.
WsResult ReceiveCountedText(Workstation& ws, std::string* text) {
  WriteByte(ws, ReadyByte);
  uint8_t n;
  WsResult r = ReadReply(ws, &n);
  if (!r.ok()) return r;
  WriteByte(ws, ReadyByte);
  uint8_t data[256];
  r = ReceiveBlockFromRemote(ws, data, n);
  if (!r.ok()) return r;
  text->assign(reinterpret_cast<const char*>(data), n);
  return WsOk();
}

WsResult OneByteCommand(Workstation& ws, uint8_t key, const std::string& name) {
  WsResult r = CheckArgument(name);
  if (!r.ok()) return r;
  r = BeginCommand(ws, CommandText(key, name));
  if (r.ok()) r = ExpectDoneOrRefusal(ws, "in answer to the command");
  return Failed(ws, r);
}

// Where a fetched item goes: a fixed path (the top of the fetch), a path
// made from the remote's name inside |parent|, or nowhere (dropped).
struct Destination {
  std::string fixed;
  std::string parent;
  std::string remote_dir;  // the remote directory that holds the items
  bool drop = false;
};

struct Fetch {
  Workstation& ws;
  bool recursive;
  std::string remote;    // as asked: the top item
  WsResult local_error;  // the first local problem; the exchange goes on
  int more_problems = 0;
  std::set<std::string> paths;  // every local path given to an item
  std::vector<FetchedItem>* fetched;
};

void Keep(Fetch& f, const std::string& problem) {
  if (f.local_error.ok()) {
    f.local_error = WsFail(WsCode::kLocal, problem);
  } else {
    ++f.more_problems;
  }
}

WsResult FetchItem(Fetch& f, uint8_t first, const Destination& dest, bool top);

// Resolves where an item named |latin1| goes; empty when it is dropped.
// A name that came before in the same directory is not written again.
std::string LocalPathFor(Fetch& f, const Destination& dest,
                         const std::string& latin1) {
  if (dest.drop) return "";
  std::string path = dest.fixed;
  if (path.empty()) {
    std::string utf8, why;
    if (!SafeEntryName(latin1, &utf8, &why)) {
      Keep(f, why);
      return "";
    }
    path = JoinPath(dest.parent, utf8);
  }
  if (!f.paths.insert(path).second) {
    Keep(f, "the remote sent '" + Latin1ToUtf8(latin1) +
                "' twice in one directory: the second was not written");
    return "";
  }
  return path;
}

// Notes an item as written, with what the remote's listing calls it.
void Record(Fetch& f, const Destination& dest, const std::string& latin1,
            const std::string& path, bool is_dir, const struct stat& st) {
  if (f.fetched == nullptr) return;
  FetchedItem item;
  item.local = path;
  if (dest.fixed.empty()) {
    item.remote_dir = dest.remote_dir;
    item.remote_name = latin1;
  } else {
    SplitRemotePath(f.remote, &item.remote_dir, &item.remote_name);
  }
  item.is_dir = is_dir;
  item.dev = st.st_dev;
  item.ino = st.st_ino;
  f.fetched->push_back(std::move(item));
}

WsResult FetchFile(Fetch& f, const Destination& dest) {
  Workstation& ws = f.ws;
  WriteByte(ws, ReadyByte);
  uint8_t first;
  WsResult r = ReadReply(ws, &first);
  if (!r.ok()) return r;
  // A length's first byte stays below 0x80 (Glimbrel sends no file of 2 GiB
  // or more), so a refusal byte cannot be taken for one.
  if (first >= 0x80) return UnexpectedByte(first, "in place of a file length");
  uint8_t length_bytes[4];
  r = ReceiveBlockFromRemote(ws, length_bytes, 4, &first);
  if (!r.ok()) return r;
  uint32_t length = DecodeLengthToWorkstation(length_bytes);
  std::string name;
  r = ReceiveCountedText(ws, &name);
  if (!r.ok()) return r;
  WriteByte(ws, ReadyByte);
  r = ExpectByte(ws, DoneByte, "before the file data", ReplyWaitMicros(ws));
  if (!r.ok()) return r;

  std::string path = LocalPathFor(f, dest, name);
  SafeFileWriter out;
  std::string error;
  if (!path.empty() && !out.Open(path, &error)) {
    Keep(f, error);
  }
  if (ws.observer) ws.observer->Begin(Latin1ToUtf8(name), length);
  uint64_t done = 0;
  uint32_t remaining = length;
  uint8_t block[kMaxDataBlock];
  while (remaining > 0) {
    uint8_t k = static_cast<uint8_t>(remaining < 255 ? remaining : 255);
    WriteByte(ws, k);
    r = ReceiveBlockFromRemote(ws, block, k);
    if (!r.ok()) {
      if (ws.observer) ws.observer->End(false);
      return r;
    }
    if (out.is_open() && !out.Write(block, k, &error)) {
      Keep(f, error);
      out.Abort();  // the rest is read and dropped, to stay in step
    }
    remaining -= k;
    done += k;
    if (ws.observer) ws.observer->Advance(done, ws.retried_blocks);
  }
  struct stat written {};
  if (out.is_open()) {
    if (out.Commit(&error, &written)) {
      Record(f, dest, name, path, false, written);
    } else {
      Keep(f, error);
    }
  }
  if (ws.observer) ws.observer->End(true);
  return WsOk();
}

WsResult FetchDirectory(Fetch& f, const Destination& dest) {
  Workstation& ws = f.ws;
  std::string name;
  WsResult r = ReceiveCountedText(ws, &name);
  if (!r.ok()) return r;
  WriteByte(ws, ReadyByte);

  Destination inner;
  std::string path = LocalPathFor(f, dest, name);
  if (path.empty()) {
    inner.drop = true;
  } else if (mkdir(path.c_str(), 0777) != 0 &&
             !(errno == EEXIST && (dest.fixed.empty() ? IsRealDirectory(path)
                                                      : IsDirectory(path)))) {
    // Inside the tree an existing entry must be a directory itself: a
    // symbolic link there could lead the remote's files out of the folder.
    std::string why = errno == EEXIST ? "something else is there" : std::strerror(errno);
    Keep(f, "cannot make directory " + path + ": " + why);
    inner.drop = true;
  } else {
    inner.parent = path;
    inner.remote_dir = dest.fixed.empty() ? JoinRemotePath(dest.remote_dir, name) : f.remote;
    // Dated later only as itself: not a link the user gave as the top.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      Record(f, dest, name, path, true, st);
    }
  }
  for (;;) {
    uint8_t b;
    r = ReadReply(ws, &b);
    if (!r.ok()) return r;
    if (b == EndByte) {
      WriteByte(ws, ReadyByte);
      return ExpectByte(ws, DoneByte, "after a directory", ReplyWaitMicros(ws));
    }
    r = FetchItem(f, b, inner, false);
    if (!r.ok()) return r;
  }
}

WsResult FetchItem(Fetch& f, uint8_t first, const Destination& dest, bool top) {
  Workstation& ws = f.ws;
  if (first != DoneByte) return UnexpectedByte(first, "in answer to a name");
  WriteByte(ws, ReadyByte);
  uint8_t kind;
  WsResult r = ReadReply(ws, &kind);
  if (!r.ok()) return r;
  if (kind == FileByte) return FetchFile(f, dest);
  if (kind != DirByte) return UnexpectedByte(kind, "in place of a file or directory mark");
  if (top && !f.recursive) {
    // Glimbrel would now send the whole tree; leave it to its time limit.
    AbandonExchange(ws);
    return WsFail(WsCode::kLocal, "remote name is a directory (use get -r)");
  }
  // The '?' after the directory mark opens the name: ReceiveCountedText.
  return FetchDirectory(f, dest);
}

WsResult StoreNode(Workstation& ws, const LocalNode& node, bool text,
                   bool protect);

WsResult SendName(Workstation& ws, const std::string& latin1) {
  WsResult r = SendAndExpect(ws, static_cast<uint8_t>(latin1.size()), DoneByte,
                             "after a name length");
  if (!r.ok()) return r;
  r = BlockSendToResult(SendBlockToRemote(
      ws, reinterpret_cast<const uint8_t*>(latin1.data()), latin1.size()));
  if (!r.ok()) return r;
  return ExpectDoneOrRefusal(ws, "in answer to a name");
}

WsResult StoreDirectory(Workstation& ws, const LocalNode& node, bool text,
                        bool protect) {
  WsResult r = SendAndExpect(ws, DirByte, DoneByte, "after the directory mark");
  if (!r.ok()) return r;
  r = SendName(ws, node.wire_name);
  if (!r.ok()) return r;
  for (const LocalNode& child : node.children) {
    WriteByte(ws, ReadyByte);
    r = StoreNode(ws, child, text, protect);
    if (!r.ok()) return r;
  }
  return SendAndExpect(ws, EndByte, DoneByte, "after the end of a directory");
}

WsResult StoreFile(Workstation& ws, const LocalNode& node, bool text,
                   bool protect) {
  std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(node.path.c_str(), "rb"),
                                           &std::fclose);
  if (!in) {
    WsResult local = WsFail(WsCode::kLocal, "cannot read " + node.path + ": " +
                                                std::strerror(errno));
    AbandonExchange(ws);
    return local;
  }
  WsResult r = SendAndExpect(ws, text ? TextByte : FileByte, DoneByte,
                             "after the file kind");
  if (!r.ok()) return r;
  r = SendAndExpect(ws, protect ? ProtectByte : OverwriteByte, DoneByte,
                    "after the protection byte");
  if (!r.ok()) return r;
  r = SendName(ws, node.wire_name);
  if (!r.ok()) return r;
  uint32_t length = static_cast<uint32_t>(node.size);
  const LengthBytes length_bytes = EncodeLengthFromWorkstation(length);
  r = BlockSendToResult(SendBlockToRemote(ws, length_bytes.data(), length_bytes.size()));
  if (!r.ok()) return r;
  if (ws.observer) ws.observer->Begin(Latin1ToUtf8(node.wire_name), length);
  uint32_t remaining = length;
  uint64_t done = 0;
  uint8_t block[kMaxDataBlock];
  while (remaining > 0) {
    uint8_t k;
    r = ReadReply(ws, &k);
    if (r.ok() && (k == 0 || k > remaining)) {
      r = UnexpectedByte(k, "as a block size");
    }
    if (r.ok() && std::fread(block, 1, k, in.get()) != k) {
      r = WsFail(WsCode::kLocal, "cannot read " + node.path + ": it changed while it was sent");
      AbandonExchange(ws);
    }
    if (r.ok()) r = BlockSendToResult(SendBlockToRemote(ws, block, k));
    if (!r.ok()) {
      if (ws.observer) ws.observer->End(false);
      return r;
    }
    remaining -= k;
    done += k;
    if (ws.observer) ws.observer->Advance(done, ws.retried_blocks);
  }
  r = ExpectByte(ws, DoneByte, "after the file data", ReplyWaitMicros(ws));
  if (ws.observer) ws.observer->End(r.ok());
  return r;
}

WsResult StoreNode(Workstation& ws, const LocalNode& node, bool text,
                   bool protect) {
  WsResult r = ExpectByte(ws, DoneByte, "before an item", ReplyWaitMicros(ws));
  if (!r.ok()) return r;
  return node.is_dir ? StoreDirectory(ws, node, text, protect)
                     : StoreFile(ws, node, text, protect);
}

}  // namespace

WsResult ListRemoteDirectory(Workstation& ws, std::vector<std::string>* lines) {
  lines->clear();
  WsResult r = BeginCommand(ws, CommandText(kKeyDir));
  if (!r.ok()) return r;
  for (;;) {
    uint8_t length;
    r = ReadReply(ws, &length);
    if (!r.ok()) return Failed(ws, r);
    WriteByte(ws, ReadyByte);
    if (length == 0) break;
    uint8_t data[256];
    r = ReceiveBlockFromRemote(ws, data, length);
    if (!r.ok()) return Failed(ws, r);
    lines->emplace_back(reinterpret_cast<const char*>(data), length);
    WriteByte(ws, ReadyByte);
  }
  return Failed(ws, ExpectByte(ws, DoneByte, "after the listing", ReplyWaitMicros(ws)));
}

WsResult ChangeRemoteDirectory(Workstation& ws, const std::string& path,
                               std::string* current) {
  WsResult r = CheckArgument(path);
  if (!r.ok()) return r;
  r = BeginCommand(ws, CommandText(kKeyChangeDir, path));
  if (!r.ok()) return r;
  uint8_t reply;
  r = ReadReply(ws, &reply);
  if (r.ok() && reply != DoneByte && reply != kRefuseCannotEnterDir) {
    r = UnexpectedByte(reply, "in answer to a change of directory");
  }
  if (r.ok()) r = ReceiveCountedText(ws, current);
  if (r.ok()) {
    WriteByte(ws, ReadyByte);
    r = ExpectByte(ws, DoneByte, "after the current directory", ReplyWaitMicros(ws));
  }
  if (r.ok() && reply != DoneByte) r = UnexpectedByte(reply, "");
  return Failed(ws, r);
}

WsResult MakeRemoteDirectory(Workstation& ws, const std::string& name) {
  return OneByteCommand(ws, kKeyMakeDir, name);
}

WsResult RemoveRemoteDirectory(Workstation& ws, const std::string& name) {
  return OneByteCommand(ws, kKeyRemoveDir, name);
}

WsResult DeleteRemoteFile(Workstation& ws, const std::string& name) {
  return OneByteCommand(ws, kKeyDeleteFile, name);
}

WsResult QuitRemote(Workstation& ws) { return BeginCommand(ws, CommandText(kKeyQuit)); }

WsResult FetchFromRemote(Workstation& ws, const std::string& remote,
                         const std::string& local, bool recursive,
                         std::vector<FetchedItem>* fetched) {
  WsResult r = CheckArgument(remote);
  if (!r.ok()) return r;
  if (remote.empty()) return WsFail(WsCode::kLocal, "no remote name given");
  r = BeginCommand(ws, CommandText(kKeySendToAmiga, remote));
  if (!r.ok()) return r;
  if (fetched != nullptr) fetched->clear();
  Fetch f{ws, recursive, remote, WsOk(), 0, {}, fetched};
  Destination dest;
  dest.fixed = local;
  uint8_t first;
  r = ReadReply(ws, &first);
  if (r.ok()) r = FetchItem(f, first, dest, true);
  if (r.ok() && !f.local_error.ok()) {
    r = f.local_error;
    if (f.more_problems > 0) {
      r.message += " (and " + std::to_string(f.more_problems) +
                   (f.more_problems == 1 ? " more problem)" : " more problems)");
    }
  }
  return Failed(ws, r);
}

WsResult StoreToRemote(Workstation& ws, const LocalNode& node, bool text,
                       bool protect) {
  // Glimbrel does not read the argument of this command.
  WsResult r = BeginCommand(ws, CommandText(kKeyReceiveFromAmiga));
  if (!r.ok()) return r;
  return Failed(ws, StoreNode(ws, node, text, protect));
}
