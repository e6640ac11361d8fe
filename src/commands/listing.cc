// The DIR command: every entry of the current directory goes to the
// workstation as one finished text line, formatted here, then an end mark.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "commands/commands.h"
#include "commands/handler_support.h"
#include "link/blocks.h"
#include "link/protocol.h"
#include "link/status.h"
#include "link/transfer_buffer.h"
#include "platform/dos_fs.h"
#include "platform/platform.h"
#include "serial/link_settings.h"

namespace {

// Room for a line in the name area: 50 characters, a size wider than eight
// digits, and the terminator.
constexpr size_t kLineRoom = kTransferBufferSize - kNameArea;
// The date text goes to the data area before it joins the line.
constexpr size_t kDateRoom = kNameArea - kDataArea;

// Builds the line of |entry| in the name area; returns its length.
size_t FormatListingLine(const DosDirEntry& entry) {
  char* line = reinterpret_cast<char*>(&TransferBuffer[kNameArea]);
  int head = 0;
  if ((entry.attribute & kAttrDirectory) != 0) {
    head = std::snprintf(line, kLineRoom, "D         %-12.12s     ", entry.name);
  } else {
    // The host size is 64-bit: a longer number only widens the line.
    head = std::snprintf(line, kLineRoom, " %8" PRIu64 " %-12.12s %c%c%c%c", entry.size,
                         entry.name, (entry.attribute & kAttrHidden) ? 'H' : '-',
                         (entry.attribute & kAttrSystem) ? 'S' : '-',
                         (entry.attribute & kAttrReadOnly) ? 'R' : '-',
                         (entry.attribute & kAttrArchive) ? 'A' : '-');
  }
  // The fields print as they decode, whatever their range (seconds 31 is 62).
  char* date = reinterpret_cast<char*>(&TransferBuffer[kDataArea]);
  const int date_length =
      std::snprintf(date, kDateRoom, "  %02u/%02u/%u  %02u:%02u:%02u ",
                    static_cast<unsigned>(entry.date & 0x1F),
                    static_cast<unsigned>((entry.date >> 5) & 0x0F),
                    static_cast<unsigned>(1980 + (entry.date >> 9)),
                    static_cast<unsigned>(entry.time >> 11),
                    static_cast<unsigned>((entry.time >> 5) & 0x3F),
                    static_cast<unsigned>((entry.time & 0x1F) * 2));
  // Both texts are far shorter than their areas, and the areas are apart.
  const size_t length = static_cast<size_t>(head) + static_cast<size_t>(date_length);
  std::memcpy(line + head, date, static_cast<size_t>(date_length) + 1);
  return length;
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
      const size_t length = FormatListingLine(entry);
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
