// Receiving a file, or a directory with everything below it, from the
// workstation into the current directory. This side sizes the data blocks:
// before each block it tells the workstation how many bytes to send.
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

// The directory levels the receive stands in.
int receiveLevels = 0;

// Sends DoneByte, then receives |n| bytes from the workstation.
StatusCode AnswerAndReceive(uint8_t* buffer, uint16_t n) {
  SendByte(DoneByte);
  return ReceiveBlock(buffer, n);
}

// Receives a name (its length byte, then its characters) into the name area
// and terminates it there; the buffer keeps room for the zero behind 255.
StatusCode ReceiveName(const char** name) {
  uint8_t length = 0;
  StatusCode status = AnswerAndReceive(&length, 1);
  if (status != kStatusOk) return status;
  status = AnswerAndReceive(&TransferBuffer[kNameArea], length);
  if (status != kStatusOk) return status;
  TransferBuffer[kNameArea + length] = 0;
  *name = reinterpret_cast<const char*>(&TransferBuffer[kNameArea]);
  return kStatusOk;
}

// Turns one received block into what goes into the file: under text
// conversion each line feed becomes carriage return and line feed.
size_t ConvertBlock(const uint8_t* block, size_t n, bool text, uint8_t* out) {
  size_t used = 0;
  for (size_t i = 0; i < n; ++i) {
    if (text && block[i] == 0x0A) out[used++] = 0x0D;
    out[used++] = block[i];
  }
  return used;
}

// Whether the name is taken by a file, for the protection test. A file
// that exists but will not open for reading is protected all the same.
bool ExistsAsFile(const char* name) {
  DosFileSystem* files = Platform.files;
  // The test stream closes again at once: one open file at a time.
  if (files->OpenForRead(name) != nullptr) return true;
  // A name with wildcards would match other entries as a search pattern.
  if (std::strpbrk(name, "*?") != nullptr) return false;
  DosFindRecord found;
  return files->FindFirst(name, kSearchAllMask, &found) &&
         (found.attribute & kAttrDirectory) == 0;
}

// The old file was made read-only while the new one came: it stays, and
// the transfer ends as if it had been read-only from the start, its
// refusal in place of the closing DoneByte.
StatusCode RefuseLateReplacement() {
  Log("ReceiveFileFromAmiga(): Can Not Create Receiving File\n");
  SendByte(kRefuseCannotCreate);
  return kStatusFileError;
}

// The |remaining| bytes of a file, in blocks this side sizes, written to
// |file| and put in place.
StatusCode ReceiveFileData(DosFile* file, bool text, uint32_t remaining) {
  uint8_t* block = &TransferBuffer[kDataArea];
  uint8_t converted[2 * kMaxDataBlock];
  while (remaining != 0) {
    const uint8_t size =
        remaining >= kMaxDataBlock ? kMaxDataBlock : static_cast<uint8_t>(remaining);
    remaining -= size;
    SendByte(size);
    const StatusCode status = ReceiveBlock(block, size);
    if (status != kStatusOk) return status;
    const size_t used = ConvertBlock(block, size, text, converted);
    if (file->Write(converted, used) < used) {
      Log("ReceiveFileFromAmiga(): Write Failed!\n");
      return kStatusFileError;
    }
  }
  // The last buffered data go out here: a full disk shows now or never.
  if (!file->Commit()) {
    if (file->Refused()) return RefuseLateReplacement();
    Log("ReceiveFileFromAmiga(): Write Failed!\n");
    return kStatusFileError;
  }
  return kStatusOk;
}

StatusCode ReceiveItem() {
  uint8_t kind = 0;
  StatusCode status = AnswerAndReceive(&kind, 1);
  if (status != kStatusOk) return status;
  if (kind == DirByte) return ReceiveDirFromAmiga();

  uint8_t protection = 0;
  status = AnswerAndReceive(&protection, 1);
  if (status != kStatusOk) return status;
  const char* name = nullptr;
  status = ReceiveName(&name);
  if (status != kStatusOk) return status;
  Log("ReceiveFileFromAmiga(): Receiving File '%s'\n", name);

  DosFileSystem* files = Platform.files;
  if (protection == ProtectByte && ExistsAsFile(name)) {
    Log("ReceiveFileFromAmiga(): Receiving File Already Exits\n");
    SendByte(kRefuseFileProtected);
    return kStatusFileError;
  }
  // An existing file gives way only at Commit(), once every byte is on disk;
  // a file dropped without Commit() leaves the old one as it was.
  std::unique_ptr<DosFile> file = files->CreateForWrite(name);
  if (!file) {
    Log("ReceiveFileFromAmiga(): Can Not Create Receiving File\n");
    SendByte(kRefuseCannotCreate);
    return kStatusFileError;
  }
  file->SetBuffer(LinkSettings.fileBufferSize);

  uint8_t length_block[4] = {};
  status = AnswerAndReceive(length_block, 4);
  if (status != kStatusOk) return status;
  uint32_t remaining = DecodeLengthFromWorkstation(length_block);
  Log("ReceiveFileFromAmiga(): File Length = %ld\n", static_cast<long>(remaining));

  status = ReceiveFileData(file.get(), kind == TextByte, remaining);
  if (status != kStatusOk) return status;
  SendByte(DoneByte);
  Log("ReceiveFileFromAmiga(): Received File Successfully\n");
  return kStatusOk;
}

}  // namespace

StatusCode ReceiveFileFromAmiga() {
  // Each item ends where it began, whatever its names hold: a directory is
  // left by "..", which leads back only for a name of one component.
  DosFileSystem* files = Platform.files;
  const DosLocation start = files->SaveLocation();
  StatusCode status = ReceiveItem();
  files->RestoreLocation(start);
  return status;
}

StatusCode ReceiveDirFromAmiga() {
  const TreeLevel level(&receiveLevels);
  const char* name = nullptr;
  StatusCode status = ReceiveName(&name);
  if (status != kStatusOk) return status;
  Log("ReceiveDirFromAmiga(): Receiving Dir: '%s'\n", name);

  DosFileSystem* files = Platform.files;
  if (level.TooDeep()) {
    Log("ReceiveDirFromAmiga(): Too Many Levels\n");
    SendByte(kRefuseCannotMakeDir);
    return kStatusMkdirFailed;
  }
  if (!files->MakeDir(name)) {
    SendByte(kRefuseCannotMakeDir);
    return kStatusMkdirFailed;
  }
  if (!files->ChangeDir(name)) {
    SendByte(kRefuseCannotEnterDir);
    return kStatusChdirFailed;
  }
  // Entering a directory on another drive makes that drive current, so that
  // the entries land in it (the item's caller restores the drive).
  const int drive = DriveOfPath(name);
  if (drive >= 0) files->SelectDisk(drive);
  Log("ReceiveDirFromAmiga(): Mkdir And Chdir Successful\n");

  // From here on every return leaves by "..".
  SendByte(DoneByte);
  for (;;) {
    uint8_t entry = 0;
    status = ReceiveBlock(&entry, 1);
    if (status != kStatusOk) break;
    if (entry == EndByte) {
      SendByte(DoneByte);
      files->ChangeDir("..");
      Log("ReceiveDirFromAmiga(): Directory Received Successfully\n");
      return kStatusOk;
    }
    if (entry != ReadyByte) {
      status = kStatusBadDirectory;
      break;
    }
    status = ReceiveFileFromAmiga();
    if (status != kStatusOk) break;
  }
  files->ChangeDir("..");
  return status;
}
