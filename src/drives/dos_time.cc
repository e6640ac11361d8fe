#include "drives/dos_time.h"

DosStamp PackDosStamp(int year, int month, int day, int hour, int minute,
                      int second) {
  if (year < 1980) return PackDosStamp(1980, 1, 1, 0, 0, 0);
  if (year > 2107) return PackDosStamp(2107, 12, 31, 23, 59, 58);
  DosStamp stamp;
  stamp.date = static_cast<uint16_t>(((year - 1980) << 9) | ((month & 0x0F) << 5) |
                                     (day & 0x1F));
  stamp.time = static_cast<uint16_t>(((hour & 0x1F) << 11) | ((minute & 0x3F) << 5) |
                                     ((second / 2) & 0x1F));
  return stamp;
}

DosStamp PackHostTime(time_t t) {
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) {
    // Out of the calendar's range: clamp to the nearer end.
    return t < 0 ? PackDosStamp(1979, 1, 1, 0, 0, 0) : PackDosStamp(2108, 1, 1, 0, 0, 0);
  }
  return PackDosStamp(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                      local.tm_hour, local.tm_min, local.tm_sec);
}
