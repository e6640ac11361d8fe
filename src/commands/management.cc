// Making and removing directories, deleting files, changing the current
// drive and directory, and quitting. Each takes its argument from the
// command text that ReceiveCommand left in the transfer buffer.
#include <cstdint>
#include <cstring>

#include "commands/commands.h"
#include "commands/handler_support.h"
#include "link/blocks.h"
#include "wire/protocol.h"
#include "link/transfer_buffer.h"
#include "platform/dos_fs.h"
#include "platform/platform.h"
#include "serial/status.h"

namespace {

// The command loop passes the command key as the code.
constexpr int32_t kMakeDirCode = kKeyMakeDir;
constexpr int32_t kRemoveDirCode = kKeyRemoveDir;
// The current-directory text with its terminator; its length goes in a byte.
constexpr size_t kDirTextRoom = 255;

// Answers with DoneByte, or with |refusal| and |failure| when |done| is false.
StatusCode Answer(bool done, uint8_t refusal, StatusCode failure) {
  SendByte(done ? DoneByte : refusal);
  return done ? kStatusOk : failure;
}

// Fills |text| with the current directory. A directory too deep to tell in
// one length byte is not kept: the change is undone (or, failing that, the
// drive's root becomes current) so that the text always tells the truth.
bool TakeCurrentDir(char* text, const DosLocation& before) {
  DosFileSystem* files = Platform.files;
  if (files->CurrentDirText(text, kDirTextRoom)) return true;
  files->RestoreLocation(before);
  if (files->CurrentDirText(text, kDirTextRoom)) return false;
  files->ChangeDir("\\");
  if (!files->CurrentDirText(text, kDirTextRoom)) {
    // No drive at all: nothing that names a directory can be sent.
    std::memcpy(text, "C:\\", 4);
  }
  return false;
}

}  // namespace

StatusCode MakeOrRemoveDir(int32_t code) {
  if (code != kMakeDirCode && code != kRemoveDirCode) return kStatusOk;
  const char* name = TerminateArgument();
  if (code == kMakeDirCode)
    return Answer(Platform.files->MakeDir(name), kRefuseCannotMakeDir, kStatusMkdirFailed);
  return Answer(Platform.files->RemoveDir(name), kRefuseCannotRemoveDir, kStatusRmdirFailed);
}

StatusCode DeleteFileCmd() {
  const char* name = TerminateArgument();
  return Answer(Platform.files->DeleteFile(name), kRefuseCannotDelete, kStatusDeleteFailed);
}

StatusCode QuitCmd() { return kStatusOk; }

StatusCode ChangeDirCmd() {
  DosFileSystem* files = Platform.files;
  uint8_t reply = kRefuseCannotEnterDir;
  char* argument = TerminateArgument();

  // "L:" selects drive L whether or not the change then succeeds; a letter
  // that names no drive leaves the current one.
  if (argument[0] != '\0' && argument[1] == ':') {
    const int drive = DriveOfPath(argument);
    if (drive >= 0) files->SelectDisk(drive);
    // A bare "L:" means that drive's root.
    if (argument[2] == '\0') {
      argument[2] = '\\';
      argument[3] = '\0';
    }
  }
  // One trailing backslash goes, unless it follows a colon; a lone
  // backslash stays and so leads to the root of the current drive.
  const size_t length = std::strlen(argument);
  if (length >= 2 && argument[length - 1] == '\\' && argument[length - 2] != ':')
    argument[length - 1] = '\0';

  const DosLocation before = files->SaveLocation();
  if (files->ChangeDir(argument)) reply = DoneByte;

  char text[kDirTextRoom + 1];
  if (!TakeCurrentDir(text, before)) reply = kRefuseCannotEnterDir;

  SendByte(reply);
  StatusCode status = AwaitReady();
  if (status != kStatusOk) return status;
  const size_t text_length = std::strlen(text);
  SendByte(static_cast<uint8_t>(text_length));
  status = AwaitReady();
  if (status != kStatusOk) return status;
  SendBlock(reinterpret_cast<const uint8_t*>(text), static_cast<uint16_t>(text_length));
  status = AwaitReady();
  if (status != kStatusOk) return status;
  SendByte(DoneByte);
  return reply == DoneByte ? kStatusOk : kStatusChdirFailed;
}
