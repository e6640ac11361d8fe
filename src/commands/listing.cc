// The DIR command: every entry of the current directory goes to the
// workstation as one finished text line, formatted here, then an end mark.
#include <cstdint>
#include <cstring>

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

// A line has room in the name area.
static_assert(kListingLineRoom <= kTransferBufferSize - kNameArea);

// Builds the line of |entry| in the name area; returns its length.
size_t BuildLineInNameArea(const DosDirEntry& entry) {
  ListingFields fields;
  fields.is_dir = (entry.attribute & kAttrDirectory) != 0;
  fields.size = entry.size;
  fields.name = std::string_view(entry.name, strnlen(entry.name, sizeof entry.name));
  fields.hidden = (entry.attribute & kAttrHidden) != 0;
  fields.system = (entry.attribute & kAttrSystem) != 0;
  fields.read_only = (entry.attribute & kAttrReadOnly) != 0;
  fields.archive = (entry.attribute & kAttrArchive) != 0;
  fields.dos_date = entry.date;
  fields.dos_time = entry.time;
  return FormatListingLine(fields, reinterpret_cast<char*>(&TransferBuffer[kNameArea]),
                           kListingLineRoom);
}

bool IsDotEntry(const DosDirEntry& entry) {
  return (entry.attribute & kAttrDirectory) != 0 &&
         (std::strcmp(entry.name, ".") == 0 || std::strcmp(entry.name, "..") == 0);
}

}  // namespace

StatusCode SendDirEntriesToAmiga() {
  DosFindRecord entry;
  bool more = Platform.files->FindFirst("*.*", kSearchAllMask, &entry);
  StatusCode status = kStatusOk;
  while (more && status == kStatusOk) {
    if (!IsDotEntry(entry)) {
      const size_t length = BuildLineInNameArea(entry);
      status = SendByteAndAwait(static_cast<uint8_t>(length));
      if (status == kStatusOk) {
        SendBlock(&TransferBuffer[kNameArea], static_cast<uint16_t>(length));
        status = AwaitReady();
      }
    }
    if (status == kStatusOk) more = Platform.files->FindNext(&entry);
  }
  // A line length of zero marks the end.
  if (status == kStatusOk) status = SendByteAndAwait(0);
  if (status != kStatusOk) {
    Log("SendDirEntriesToAmiga(): Workstation Is Not Responding\n");
    return status;
  }
  SendByte(DoneByte);
  return kStatusOk;
}
