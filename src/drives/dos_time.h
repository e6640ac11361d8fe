// DOS packed dates and times, as the find record carries them.
#pragma once

#include <cstdint>
#include <ctime>

struct DosStamp {
  uint16_t date = 0;  // bits 15-9 year - 1980, 8-5 month, 4-0 day
  uint16_t time = 0;  // bits 15-11 hours, 10-5 minutes, 4-0 seconds / 2
};

// Packs calendar fields as DOS does (seconds halved). Years before 1980
// give 1980-01-01 00:00:00, years after 2107 give 2107-12-31 23:59:58; the
// other fields are packed as given.
DosStamp PackDosStamp(int year, int month, int day, int hour, int minute,
                      int second);

// A host time in local time (TZ honoured), packed.
DosStamp PackHostTime(time_t t);
