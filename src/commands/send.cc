// Sending a file, or a directory with everything below it, to the
// workstation. Once a file's header is through, the workstation drives the
// data: it asks for each block by sending the number of bytes it wants next.
#include <cstdint>
#include <cstring>
#include <memory>

#include "commands/commands.h"
#include "commands/handler_support.h"
#include "link/blocks.h"
#include "wire/protocol.h"
#include "link/transfer_buffer.h"
#include "wire/wire_format.h"
#include "platform/dos_fs.h"
#include "platform/platform.h"
#include "serial/link_settings.h"
#include "serial/status.h"

namespace {

// The directory levels the walk stands in.
int sendLevels = 0;

// The most the signed 32-bit count of bytes still to send can hold.
constexpr int64_t kMaxSendLength = INT32_MAX;

// Sends a name as its length byte and its characters, each answered by
// ReadyByte. Names are at most 254 characters (the command text) here.
StatusCode SendNameAndAwait(const char* name) {
  size_t length = std::strlen(name);
  if (length > kMaxDataBlock) length = kMaxDataBlock;
  StatusCode status = SendByteAndAwait(static_cast<uint8_t>(length));
  if (status != kStatusOk) return status;
  SendBlock(reinterpret_cast<const uint8_t*>(name), static_cast<uint16_t>(length));
  return AwaitReady();
}

// The |remaining| bytes of |file|, each block sized by the workstation's
// request for it.
StatusCode SendFileData(DosFile* file, int32_t remaining) {
  uint8_t* data = &TransferBuffer[kDataArea];
  while (remaining > 0) {
    uint8_t wanted = 0;
    const StatusCode status = ReceiveBlock(&wanted, 1);
    if (status != kStatusOk) return status;
    if (file->Read(data, wanted) < wanted) {
      Log("SendFileToAmiga(): Read Failed!\n");
      return kStatusShortRead;
    }
    SendBlock(data, wanted);
    remaining -= wanted;
  }
  return kStatusOk;
}

// True when the current directory is a drive's root (C:\ say), the one
// directory whose listing may be empty.
bool AtDriveRoot() {
  char text[8] = {};
  return Platform.files->CurrentDirText(text, sizeof text) && std::strlen(text) == 3;
}

}  // namespace

StatusCode SendToAmiga() {
  const char* name = TerminateArgument();
  Log("SendToAmiga(): Name = '%s'\n", name);

  // The walk leaves each directory by "..", which leads back only for names
  // of one component; the command ends where it began whatever the name.
  DosFileSystem* files = Platform.files;
  const DosLocation start = files->SaveLocation();
  // A tree on another drive is listed on that drive, so it becomes current
  // for the walk (a letter naming no drive leaves the current one).
  const int drive = DriveOfPath(name);
  if (drive >= 0) files->SelectDisk(drive);
  StatusCode status = SendFileToAmiga(name);
  files->RestoreLocation(start);
  return status;
}

StatusCode SendFileToAmiga(const char* name) {
  DosFileSystem* files = Platform.files;
  DosFindRecord found;
  if (!files->FindFirst(name, kSearchAllMask, &found)) {
    SendByte(kRefuseFileNotFound);
    return kStatusFileError;
  }
  StatusCode status = SendByteAndAwait(DoneByte);
  if (status != kStatusOk) return status;
  if ((found.attribute & kAttrDirectory) != 0) return SendDirToAmiga(name);

  Log("SendFileToAmiga(): Sendig File: '%s'\n", name);
  status = SendByteAndAwait(FileByte);
  if (status != kStatusOk) return status;

  // The only file open during the command; it closes on every return.
  std::unique_ptr<DosFile> file = files->OpenForRead(name);
  const int64_t length = file ? file->Length() : -1;
  if (length < 0) {
    Log("SendFileToAmiga(): Can Not Open File To Send: '%s'\n", name);
    SendByte(kRefuseFileNotFound);
    return kStatusFileError;
  }
  if (length > kMaxSendLength) {
    // Announcing a length that the count cannot hold would send a wrong
    // header and stop short of the data while reporting success.
    Log("SendFileToAmiga(): File Too Large To Send: '%s'\n", name);
    SendByte(kRefuseFileNotFound);
    return kStatusFileError;
  }
  file->SetBuffer(LinkSettings.fileBufferSize);

  int32_t remaining = static_cast<int32_t>(length);
  const LengthBytes length_block = EncodeLengthToWorkstation(static_cast<uint32_t>(remaining));
  SendBlock(length_block.data(), static_cast<uint16_t>(length_block.size()));
  Log("SendFileToAmiga(): File Length =  %ld\n", static_cast<long>(remaining));
  status = AwaitReady();
  if (status != kStatusOk) return status;
  status = SendNameAndAwait(name);
  if (status != kStatusOk) return status;
  SendByte(DoneByte);

  status = SendFileData(file.get(), remaining);
  if (status != kStatusOk) return status;
  file->Commit();
  Log("SendFileToAmiga(): Sent File Successfully\n");
  return kStatusOk;
}

StatusCode SendDirToAmiga(const char* name) {
  const TreeLevel level(&sendLevels);
  DosFileSystem* files = Platform.files;
  Log("SendDirToAmiga(): Dir Name = '%s'\n", name);
  if (level.TooDeep()) {
    Log("SendDirToAmiga(): Too Many Levels\n");
    SendByte(kRefuseCannotEnterDir);
    return kStatusBadDirectory;
  }
  if (!files->ChangeDir(name)) {
    Log("SendDirToAmiga(): Chdir Failed\n");
    SendByte(kRefuseCannotEnterDir);
    return kStatusBadDirectory;
  }

  // This level's own search: the entries below run searches of their own.
  // It is made before the directory is announced: a subdirectory always
  // lists "." at least, so finding nothing means it cannot be read (no
  // permission, or removed since it was entered), and an unreadable
  // directory must not go out as an empty one.
  DosFindRecord entry;
  bool more = files->FindFirst("*.*", kSearchAllMask, &entry);
  if (!more && !AtDriveRoot()) {
    Log("SendDirToAmiga(): Can Not Read Dir: '%s'\n", name);
    files->ChangeDir("..");
    SendByte(kRefuseCannotEnterDir);
    return kStatusBadDirectory;
  }

  // From here on every return leaves by "..".
  StatusCode status = SendByteAndAwait(DirByte);
  if (status == kStatusOk) status = SendNameAndAwait(name);
  if (status == kStatusOk) {
    while (more) {
      Log("SendDirToAmiga(): Dir Entry = '%s'\n", entry.name);
      if (std::strcmp(entry.name, ".") != 0 && std::strcmp(entry.name, "..") != 0) {
        status = SendFileToAmiga(entry.name);
        if (status != kStatusOk) break;
      }
      more = files->FindNext(&entry);
    }
  }
  if (status == kStatusOk) status = SendByteAndAwait(EndByte);
  files->ChangeDir("..");
  if (status != kStatusOk) return status;
  Log("SendDirToAmiga(): Sent Dir Successfully\n");
  SendByte(DoneByte);
  return kStatusOk;
}
