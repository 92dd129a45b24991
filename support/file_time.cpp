/*
 * Converts file times (100-nanosecond ticks since 1601) to and from Unix seconds,
 * second-and-nanosecond pairs, calendar fields and FAT's DOS date and time, and turns a local
 * wall-clock file time into UTC. Calendar work goes through day counts from 1970-01-01
 * (DaysFromCivil and its inverse CivilFromDays), shifted by the fixed day count between 1601 and
 * 1970. Sums that could pass 64 bits are done in 128 bits and then clamped or refused. The DOS and
 * local-time conversions build on the calendar and Unix conversions.
 */
#include "support/file_time.h"

#include <ctime>
#include <limits>

namespace cr {
namespace {

// 128-bit arithmetic lets the tick sums below go past the 64-bit range and be tested before
// narrowing.
__extension__ typedef __int128 Int128;

constexpr int64_t kSecondsPerDay = 86'400;
// 864,000,000,000 ticks per day.
constexpr uint64_t kTicksPerDay = kSecondsPerDay * kFileTimeTicksPerSecond;
constexpr uint64_t kTicksPerMillisecond = 10'000;

bool IsLeapYear(int64_t year) {
  // Example: 1900 is not a leap year, 2000 is.
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Days from 1970-01-01 to the given proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Counting years from March puts a leap day at the end of its year. Traced for 1970-01-01: y
  // becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Floor division for negative years; an era is 400 years, or 146097 days.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The date of a day count from 1970-01-01.
void CivilFromDays(int64_t z, int32_t* year, int32_t* month, int32_t* day) {
  // Shifts the count to days since 0000-03-01, the base DaysFromCivil subtracts; z = 0 comes back
  // as 1970-01-01.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so 10 and 11 are January and February of the following year,
  // hence the year + 1 below.
  const int64_t m = mp + (mp < 10 ? 3 : -9);
  *year = static_cast<int32_t>(y + (m <= 2));
  *month = static_cast<int32_t>(m);
  *day = static_cast<int32_t>(d);
}

// Days from 1601-01-01 to 1970-01-01.
const int64_t kDays1601To1970 = -DaysFromCivil(1601, 1, 1);

}  // namespace

int32_t DaysInMonth(int32_t year, int32_t month) {
  static constexpr int32_t kDays[12] = {31, 28, 31, 30, 31, 30,
                                        31, 31, 30, 31, 30, 31};
  // Returning 0 for a bad month makes CalendarToFileTime's day check fail.
  if (month < 1 || month > 12) return 0;
  if (month == 2 && IsLeapYear(year)) return 29;
  return kDays[month - 1];
}

int64_t FileTimeToUnix(FileTime time) {
  if (time >= kFileTimeUnixEpoch) {
    return static_cast<int64_t>((time - kFileTimeUnixEpoch) /
                                kFileTimeTicksPerSecond);
  }
  // Before 1970 the distance is rounded up, which gives the floor: one tick before the epoch is -1
  // second, not 0.
  const uint64_t before = kFileTimeUnixEpoch - time;
  return -static_cast<int64_t>((before + kFileTimeTicksPerSecond - 1) /
                               kFileTimeTicksPerSecond);
}

FileTime UnixToFileTime(int64_t seconds, uint32_t nanoseconds) {
  // nanoseconds / 100 drops precision below one tick; the 128-bit sum cannot wrap, so the checks
  // see the true value.
  Int128 ticks = static_cast<Int128>(seconds) * kFileTimeTicksPerSecond +
                   nanoseconds / 100 + kFileTimeUnixEpoch;
  if (ticks < 0) return 0;
  if (ticks > static_cast<Int128>(std::numeric_limits<FileTime>::max())) {
    return std::numeric_limits<FileTime>::max();
  }
  return static_cast<FileTime>(ticks);
}

UnixTimeSpec FileTimeToUnixTimeSpec(FileTime time) {
  UnixTimeSpec spec;
  spec.seconds = FileTimeToUnix(time);
  // Because seconds is the floor, rest is 0..9,999,999 ticks: one tick before 1970 gives -1 second
  // and 999,999,900 nanoseconds.
  const Int128 rest = static_cast<Int128>(time) - kFileTimeUnixEpoch -
                        static_cast<Int128>(spec.seconds) *
                            kFileTimeTicksPerSecond;
  spec.nanoseconds = static_cast<int64_t>(rest) * 100;
  return spec;
}

CalendarTime FileTimeToCalendar(FileTime time) {
  CalendarTime c;
  // Days since 1601; even the largest file time is about 21.35 million days, so the casts below
  // fit.
  const uint64_t days = time / kTicksPerDay;
  uint64_t rest = time % kTicksPerDay;
  CivilFromDays(static_cast<int64_t>(days) - kDays1601To1970, &c.year,
                &c.month, &c.day);
  c.millisecond =
      static_cast<int32_t>((rest / kTicksPerMillisecond) % 1000);
  rest /= kFileTimeTicksPerSecond;
  c.second = static_cast<int32_t>(rest % 60);
  c.minute = static_cast<int32_t>(rest / 60 % 60);
  // rest is under one day, so the hour stays within 0..23.
  c.hour = static_cast<int32_t>(rest / 3600);
  // 1601-01-01 was a Monday.
  c.day_of_week = static_cast<int32_t>((days + 1) % 7);
  return c;
}

bool CalendarToFileTime(const CalendarTime& c, FileTime* out) {
  // The year bound alone is not enough: late dates in 60056 pass it and are caught by the tick
  // check below.
  if (c.year < 1601 || c.year > 60056 || c.month < 1 || c.month > 12 ||
      c.day < 1 || c.day > DaysInMonth(c.year, c.month) || c.hour < 0 ||
      c.hour > 23 || c.minute < 0 || c.minute > 59 || c.second < 0 ||
      c.second > 59 || c.millisecond < 0 || c.millisecond > 999) {
    return false;
  }
  const int64_t days = DaysFromCivil(c.year, c.month, c.day) + kDays1601To1970;
  const Int128 ticks =
      static_cast<Int128>(days) * kTicksPerDay +
      static_cast<Int128>(c.hour * 3600 + c.minute * 60 + c.second) *
          kFileTimeTicksPerSecond +
      static_cast<Int128>(c.millisecond) * kTicksPerMillisecond;
  if (ticks > static_cast<Int128>(std::numeric_limits<FileTime>::max())) {
    return false;
  }
  if (out != nullptr) *out = static_cast<FileTime>(ticks);
  return true;
}

FileTime DosDateTimeToFileTime(uint16_t dos_date, uint16_t dos_time,
                               uint8_t hundredths) {
  CalendarTime c;
  c.day = dos_date & 0x1F;
  c.month = (dos_date >> 5) & 0x0F;
  c.year = 1980 + (dos_date >> 9);
  // The field holds seconds / 2, so stored values 30 and 31 give 60 and 62, which the test against
  // 58 refuses.
  c.second = (dos_time & 0x1F) * 2;
  c.minute = (dos_time >> 5) & 0x3F;
  c.hour = dos_time >> 11;
  // Date 0 or month 0 is refused later by CalendarToFileTime; any failure returns 0, the "no time"
  // value. Example: date 0x0021 is 1980-01-01.
  if (hundredths > 199 || c.second > 58) return 0;
  FileTime time = 0;
  if (!CalendarToFileTime(c, &time)) return 0;
  // hundredths are 10 ms each, so 150 adds 1.5 seconds (15,000,000 ticks).
  return time + static_cast<FileTime>(hundredths) * 10 * kTicksPerMillisecond;
}

FileTime LocalFileTimeToUtc(FileTime local) {
  if (local == 0) return 0;
  const CalendarTime c = FileTimeToCalendar(local);
  std::tm tm{};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  // -1 lets the C library decide whether summer time applies on that date.
  tm.tm_isdst = -1;
  const std::time_t utc = std::mktime(&tm);
  // mktime returns -1 both on failure and for the last second before 1970 UTC; that second is let
  // through when the local date is 1969-12-31, and any other -1 keeps the input unchanged.
  if (utc == static_cast<std::time_t>(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31)) return local;
  const FileTime whole = UnixToFileTime(utc);
  // 0 here means the result fell before 1601.
  if (whole == 0) return local;
  // mktime works in whole seconds, so the input's sub-second ticks are added back.
  return whole + local % kFileTimeTicksPerSecond;
}

}  // namespace cr
