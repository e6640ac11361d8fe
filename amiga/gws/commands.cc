#include "commands.h"

#include "gws_os.h"
#include "text.h"

namespace {

constexpr size_t kMaxArgument = 254;
constexpr int kMaxDepth = 64;

Result Command(Link& link, uint8_t key, const char* argument) {
  uint8_t text[kMaxDataBlock];
  size_t n = 0;
  text[n++] = key;
  if (argument != nullptr) {
    size_t length = TextLength(argument);
    if (length > kMaxArgument) return Fail(Code::kLocal, "name too long for the line");
    for (size_t i = 0; i < length; ++i) text[n++] = static_cast<uint8_t>(argument[i]);
  }
  return BeginCommand(link, text, n);
}

Result ExpectDoneOrRefusal(Link& link, const char* where) {
  uint8_t b;
  Result r = ReadReply(link, &b);
  if (r.ok() && b != DoneByte) {
    r = IsRefusal(b) ? Fail(Code::kRefused, RefusalText(b), b) : Fail(Code::kOutOfStep, where, b);
  }
  return r;
}

// '?', a length byte, then that many bytes.
Result ReceiveCountedText(Link& link, uint8_t* text, size_t* n) {
  SendByte(link, ReadyByte);
  uint8_t length;
  Result r = ReadReply(link, &length);
  if (!r.ok()) return r;
  SendByte(link, ReadyByte);
  r = ReceiveBlock(link, text, length);
  *n = length;
  return r;
}

Result OneByteCommand(Link& link, uint8_t key, const char* name) {
  char remote[kMaxArgument + 2];
  TextBuffer path(remote, sizeof remote);
  RemotePathFromTyped(name, &path);
  Result r = Command(link, key, path.text());
  if (r.ok()) r = ExpectDoneOrRefusal(link, "odd answer to the command");
  return Failed(link, r);
}

void Keep(Result* first, const Result& r) {
  if (first->ok() && !r.ok()) *first = r;
}

Result Broken(Link& link) {
  // The user's break ends the transfer; Glimbrel's own waits run out and
  // it goes back to waiting for a command.
  os::ClearBreak();
  AbandonExchange(link);
  return Fail(Code::kBroken, "***Break");
}

// ------------------------------------------------------------------ fetch

struct Fetch {
  Fetch(Link& l, const TransferWatcher& w) : link(l), watcher(w) {}
  Link& link;
  const TransferWatcher& watcher;
  Result local_error;  // the first local problem; the exchange goes on
  char path_text[512];
  TextBuffer path{path_text, sizeof path_text};
  uint8_t buffer[2048];
  size_t buffered = 0;
};

// The temporary name a file arrives under, beside its own: at most 30
// characters, as Amiga names are.
void TemporaryPath(const char* path, TextBuffer* out) {
  out->Clear();
  out->Add(path);
  const char* name = LastAmigaName(path);
  size_t name_length = TextLength(name);
  size_t base = out->size() - name_length;
  out->Truncate(base + (name_length > 21 ? 21 : name_length));
  out->Add(".gws-part");
}

bool FlushBuffer(Fetch& f, os::File file) {
  bool ok = file == 0 || f.buffered == 0 ||
            os::WriteFile(file, f.buffer, static_cast<int32_t>(f.buffered));
  f.buffered = 0;
  return ok;
}

// A fetched file takes its name: an old file of that name goes first.
bool CommitFile(const char* temporary, const char* path) {
  uint32_t size;
  os::Kind kind = os::KindOf(path, &size);
  if (kind == os::Kind::kDirectory) return false;
  if (kind == os::Kind::kFile && !os::DeletePath(path)) return false;
  return os::RenamePath(temporary, path);
}

Result FetchFile(Fetch& f, bool drop) {
  Link& link = f.link;
  SendByte(link, ReadyByte);
  uint8_t first;
  Result r = ReadReply(link, &first);
  if (!r.ok()) return r;
  // A length's first byte stays below 0x80: a refusal cannot pass for one.
  if (first >= 0x80) {
    return IsRefusal(first) ? Fail(Code::kRefused, RefusalText(first), first)
                            : Fail(Code::kOutOfStep, "odd file length", first);
  }
  uint8_t length_bytes[4];
  r = ReceiveBlock(link, length_bytes, 4, &first);
  if (!r.ok()) return r;
  uint32_t length = (static_cast<uint32_t>(length_bytes[0]) << 24) |
                    (static_cast<uint32_t>(length_bytes[1]) << 16) |
                    (static_cast<uint32_t>(length_bytes[2]) << 8) | length_bytes[3];
  uint8_t name[256];
  size_t name_length;
  r = ReceiveCountedText(link, name, &name_length);
  if (!r.ok()) return r;
  name[name_length] = 0;
  SendByte(link, ReadyByte);
  r = ExpectByte(link, DoneByte, "odd byte before the file data");
  if (!r.ok()) return r;

  size_t parent_length = f.path.size();
  if (!drop && parent_length > 0 && f.path.text()[parent_length - 1] == '/') {
    // Inside a tree: the entry's own name, when it is usable here.
    f.path.Truncate(parent_length - 1);
    if (UsableAmigaName(name, name_length)) {
      JoinAmigaPath(&f.path, reinterpret_cast<const char*>(name));
    } else {
      Keep(&f.local_error, Fail(Code::kLocal, "a remote name is no usable Amiga name"));
      drop = true;
    }
  }
  char temporary_text[512];
  TextBuffer temporary(temporary_text, sizeof temporary_text);
  os::File file = 0;
  if (!drop) {
    TemporaryPath(f.path.text(), &temporary);
    file = os::Create(temporary.text());
    if (file == 0) Keep(&f.local_error, Fail(Code::kLocal, "cannot create a local file"));
  }
  if (f.watcher.begin) f.watcher.begin(f.watcher.self, reinterpret_cast<const char*>(name), length);
  uint32_t remaining = length;
  f.buffered = 0;
  while (remaining > 0 && r.ok()) {
    if (os::BreakPending()) {
      r = Fail(Code::kBroken, "***Break");
      break;
    }
    uint8_t k = static_cast<uint8_t>(remaining < kMaxDataBlock ? remaining : kMaxDataBlock);
    if (f.buffered + k > sizeof f.buffer && !FlushBuffer(f, file)) {
      Keep(&f.local_error, Fail(Code::kLocal, "cannot write a local file (disk full?)"));
      os::CloseFile(file);
      os::DeletePath(temporary.text());
      file = 0;  // the rest is read and dropped, to stay in step
    }
    SendByte(link, k);
    r = ReceiveBlock(link, f.buffer + f.buffered, k);
    if (!r.ok()) break;
    f.buffered += k;
    remaining -= k;
    if (f.watcher.advance) f.watcher.advance(f.watcher.self, length - remaining);
  }
  if (r.ok() && !FlushBuffer(f, file)) {
    Keep(&f.local_error, Fail(Code::kLocal, "cannot write a local file (disk full?)"));
    os::CloseFile(file);
    os::DeletePath(temporary.text());
    file = 0;
  }
  if (file != 0) {
    os::CloseFile(file);
    if (!r.ok()) {
      os::DeletePath(temporary.text());  // no half file is left
    } else if (!CommitFile(temporary.text(), f.path.text())) {
      os::DeletePath(temporary.text());
      Keep(&f.local_error, Fail(Code::kLocal, "cannot replace a local file"));
    }
  }
  f.path.Truncate(parent_length);
  if (f.watcher.end) f.watcher.end(f.watcher.self, r.ok());
  return r;
}

Result FetchItem(Fetch& f, uint8_t first, bool drop, int depth);

Result FetchDirectory(Fetch& f, bool drop, int depth) {
  Link& link = f.link;
  uint8_t name[256];
  size_t name_length;
  Result r = ReceiveCountedText(link, name, &name_length);
  if (!r.ok()) return r;
  name[name_length] = 0;
  SendByte(link, ReadyByte);

  size_t parent_length = f.path.size();
  if (!drop && parent_length > 0 && f.path.text()[parent_length - 1] == '/') {
    f.path.Truncate(parent_length - 1);
    if (UsableAmigaName(name, name_length) && depth < kMaxDepth) {
      JoinAmigaPath(&f.path, reinterpret_cast<const char*>(name));
    } else {
      Keep(&f.local_error, Fail(Code::kLocal, "a remote name is no usable Amiga name"));
      drop = true;
    }
  }
  if (!drop) {
    uint32_t size;
    os::Kind kind = os::KindOf(f.path.text(), &size);
    if (kind == os::Kind::kNone && !os::MakeDirectory(f.path.text())) {
      Keep(&f.local_error, Fail(Code::kLocal, "cannot make a local directory"));
      drop = true;
    } else if (kind == os::Kind::kFile) {
      Keep(&f.local_error, Fail(Code::kLocal, "a local file is in the way of a directory"));
      drop = true;
    }
  }
  // Entries go inside: a trailing '/' marks the path as a parent.
  size_t own_length = f.path.size();
  if (!drop) f.path.AddChar('/');
  for (;;) {
    uint8_t b;
    r = ReadReply(link, &b);
    if (!r.ok()) break;
    if (b == EndByte) {
      SendByte(link, ReadyByte);
      r = ExpectByte(link, DoneByte, "odd byte after a directory");
      break;
    }
    r = FetchItem(f, b, drop, depth + 1);
    if (!r.ok()) break;
  }
  f.path.Truncate(own_length);
  f.path.Truncate(parent_length);
  return r;
}

Result FetchItem(Fetch& f, uint8_t first, bool drop, int depth) {
  Link& link = f.link;
  if (first != DoneByte) {
    return IsRefusal(first) ? Fail(Code::kRefused, RefusalText(first), first)
                            : Fail(Code::kOutOfStep, "odd answer to a name", first);
  }
  SendByte(link, ReadyByte);
  uint8_t kind;
  Result r = ReadReply(link, &kind);
  if (!r.ok()) return r;
  if (kind == FileByte) return FetchFile(f, drop);
  if (kind != DirByte) {
    return IsRefusal(kind) ? Fail(Code::kRefused, RefusalText(kind), kind)
                           : Fail(Code::kOutOfStep, "odd file or directory mark", kind);
  }
  return FetchDirectory(f, drop, depth);
}

// ------------------------------------------------------------------ store

struct Store {
  Store(Link& l, const TransferWatcher& w, bool t, bool p)
      : link(l), watcher(w), text(t), protect(p) {}
  Link& link;
  const TransferWatcher& watcher;
  bool text;
  bool protect;
  char path_text[512];
  TextBuffer path{path_text, sizeof path_text};
  uint8_t buffer[2048];
};

Result SendName(Link& link, const char* name) {
  size_t n = TextLength(name);
  if (n == 0 || n > kMaxDataBlock) return Fail(Code::kLocal, "name too long for the line");
  Result r = SendAndExpect(link, static_cast<uint8_t>(n), DoneByte, "odd answer to a name length");
  if (r.ok()) r = SendBlock(link, reinterpret_cast<const uint8_t*>(name), n);
  if (r.ok()) r = ExpectDoneOrRefusal(link, "odd answer to a name");
  return r;
}

Result StoreNode(Store& s, const char* remote_name, int depth);

Result StoreFile(Store& s, const char* remote_name, uint32_t length) {
  Link& link = s.link;
  os::File file = os::OpenForReading(s.path.text());
  if (file == 0) {
    // Glimbrel waits for the file's kind: its wait runs out.
    AbandonExchange(link);
    return Fail(Code::kLocal, "cannot read a local file");
  }
  Result r = SendAndExpect(link, s.text ? TextByte : FileByte, DoneByte, "odd answer to the kind");
  if (r.ok()) {
    r = SendAndExpect(link, s.protect ? ProtectByte : OverwriteByte, DoneByte,
                      "odd answer to the protection byte");
  }
  if (r.ok()) r = SendName(link, remote_name);
  if (r.ok()) {
    const uint8_t length_bytes[4] = {
        static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
        static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
    r = SendBlock(link, length_bytes, 4);
  }
  if (r.ok() && s.watcher.begin) s.watcher.begin(s.watcher.self, remote_name, length);
  uint32_t remaining = length;
  size_t have = 0, at = 0;
  while (r.ok() && remaining > 0) {
    if (os::BreakPending()) {
      r = Fail(Code::kBroken, "***Break");
      break;
    }
    uint8_t k;
    r = ReadReply(link, &k);
    if (!r.ok()) break;
    if (k == 0 || k > remaining) {
      r = Fail(Code::kOutOfStep, "odd block size", k);
      break;
    }
    if (have - at < k) {
      // Keep what is left at the front, then fill the rest.
      for (size_t i = 0; i < have - at; ++i) s.buffer[i] = s.buffer[at + i];
      have -= at;
      at = 0;
      int32_t got = os::ReadFile(file, s.buffer + have, static_cast<int32_t>(sizeof s.buffer - have));
      if (got > 0) have += static_cast<size_t>(got);
      if (have < k) {
        AbandonExchange(link);
        r = Fail(Code::kLocal, "a local file changed while it was sent");
        break;
      }
    }
    r = SendBlock(link, s.buffer + at, k);
    at += k;
    remaining -= k;
    if (r.ok() && s.watcher.advance) s.watcher.advance(s.watcher.self, length - remaining);
  }
  os::CloseFile(file);
  if (r.ok()) r = ExpectByte(link, DoneByte, "odd byte after the file data");
  if (s.watcher.end) s.watcher.end(s.watcher.self, r.ok());
  return r;
}

Result StoreDirectory(Store& s, const char* remote_name, int depth) {
  Link& link = s.link;
  if (depth >= kMaxDepth) {
    AbandonExchange(link);
    return Fail(Code::kLocal, "local tree too deep");
  }
  os::Directory* d = os::OpenDirectory(s.path.text());
  if (d == nullptr) {
    AbandonExchange(link);
    return Fail(Code::kLocal, "cannot read a local directory");
  }
  Result r = SendAndExpect(link, DirByte, DoneByte, "odd answer to the directory mark");
  if (r.ok()) r = SendName(link, remote_name);
  size_t own_length = s.path.size();
  char name[108];
  os::Kind kind;
  uint32_t size;
  while (r.ok() && os::NextEntry(d, name, sizeof name, &kind, &size)) {
    if (os::BreakPending()) {
      r = Fail(Code::kBroken, "***Break");
      break;
    }
    JoinAmigaPath(&s.path, name);
    SendByte(link, ReadyByte);
    r = StoreNode(s, name, depth + 1);
    s.path.Truncate(own_length);
  }
  os::CloseDirectory(d);
  if (r.ok()) r = SendAndExpect(link, EndByte, DoneByte, "odd answer to the end of a directory");
  return r;
}

Result StoreNode(Store& s, const char* remote_name, int depth) {
  Result r = ExpectByte(s.link, DoneByte, "odd byte before an item");
  if (!r.ok()) return r;
  uint32_t size = 0;
  os::Kind kind = os::KindOf(s.path.text(), &size);
  if (kind == os::Kind::kDirectory) return StoreDirectory(s, remote_name, depth);
  return StoreFile(s, remote_name, size);
}

}  // namespace

Result ListRemote(Link& link, void (*line)(void*, const char*, size_t), void* self) {
  Result r = Command(link, kKeyDir, nullptr);
  while (r.ok()) {
    uint8_t length;
    r = ReadReply(link, &length);
    if (!r.ok()) break;
    SendByte(link, ReadyByte);
    if (length == 0) {
      r = ExpectByte(link, DoneByte, "odd byte after the listing");
      break;
    }
    uint8_t data[256];
    r = ReceiveBlock(link, data, length);
    if (!r.ok()) break;
    line(self, reinterpret_cast<const char*>(data), length);
    SendByte(link, ReadyByte);
  }
  return Failed(link, r);
}

Result ChangeRemoteDirectory(Link& link, const char* path, char* current) {
  char remote[kMaxArgument + 2];
  TextBuffer typed(remote, sizeof remote);
  RemotePathFromTyped(path, &typed);
  current[0] = 0;
  Result r = Command(link, kKeyChangeDir, typed.text());
  uint8_t reply = 0;
  if (r.ok()) r = ReadReply(link, &reply);
  if (r.ok() && reply != DoneByte && reply != kRefuseCannotEnterDir) {
    r = Fail(Code::kOutOfStep, "odd answer to a change of directory", reply);
  }
  size_t n = 0;
  if (r.ok()) r = ReceiveCountedText(link, reinterpret_cast<uint8_t*>(current), &n);
  if (r.ok()) {
    current[n] = 0;
    SendByte(link, ReadyByte);
    r = ExpectByte(link, DoneByte, "odd byte after the current directory");
  }
  if (r.ok() && reply != DoneByte) r = Fail(Code::kRefused, RefusalText(reply), reply);
  return Failed(link, r);
}

Result MakeRemoteDirectory(Link& link, const char* name) {
  return OneByteCommand(link, kKeyMakeDir, name);
}

Result RemoveRemoteDirectory(Link& link, const char* name) {
  return OneByteCommand(link, kKeyRemoveDir, name);
}

Result DeleteRemoteFile(Link& link, const char* name) {
  return OneByteCommand(link, kKeyDeleteFile, name);
}

Result QuitRemote(Link& link) { return Command(link, kKeyQuit, nullptr); }

Result FetchFromRemote(Link& link, const char* remote, const char* local,
                       const TransferWatcher& watcher) {
  char remote_text[kMaxArgument + 2];
  TextBuffer remote_path(remote_text, sizeof remote_text);
  RemotePathFromTyped(remote, &remote_path);
  const char* own_name = LastRemoteName(remote_path.text());
  Fetch f(link, watcher);
  uint32_t size;
  if (local != nullptr && local[0] != 0) {
    f.path.Add(local);
    if (os::KindOf(local, &size) == os::Kind::kDirectory) JoinAmigaPath(&f.path, own_name);
  } else {
    f.path.Add(own_name);
  }
  if (own_name[0] == 0 && (local == nullptr || local[0] == 0)) {
    return Fail(Code::kLocal, "give a local name for this remote name");
  }
  if (f.path.full()) return Fail(Code::kLocal, "local name too long");
  Result r = Command(link, kKeySendToAmiga, remote_path.text());
  uint8_t first;
  if (r.ok()) r = ReadReply(link, &first);
  if (r.ok()) r = FetchItem(f, first, false, 0);
  if (r.code == Code::kBroken) return Broken(link);
  if (r.ok()) r = f.local_error;
  return Failed(link, r);
}

Result StoreToRemote(Link& link, const char* local, const char* remote, bool text, bool protect,
                     const TransferWatcher& watcher) {
  Store s(link, watcher, text, protect);
  s.path.Add(local);
  uint32_t size;
  if (os::KindOf(local, &size) == os::Kind::kNone) {
    return Fail(Code::kLocal, "local object not found");
  }
  const char* name = remote != nullptr && remote[0] != 0 ? remote : LastAmigaName(local);
  if (name[0] == 0) return Fail(Code::kLocal, "give a remote name for this local name");
  // Glimbrel does not read this command's argument.
  Result r = Command(link, kKeyReceiveFromAmiga, nullptr);
  if (r.ok()) r = StoreNode(s, name, 0);
  if (r.code == Code::kBroken) return Broken(link);
  return Failed(link, r);
}
