#pragma once
// File times: 64-bit counts of 100-nanosecond units since 1601-01-01 00:00:00
// (the unit every file system record answers). Zero means "no time".
// Conversions here never apply a time zone: a time is taken as it stands.

#include <cstdint>

namespace cr {

using FileTime = uint64_t;

inline constexpr uint64_t kFileTimeTicksPerSecond = 10'000'000;
// 1970-01-01 00:00:00 as a file time.
inline constexpr FileTime kFileTimeUnixEpoch = 116'444'736'000'000'000ULL;

// Whole seconds since 1970-01-01 (floor; negative before 1970).
int64_t FileTimeToUnix(FileTime time);

// Seconds since 1970 (plus nanoseconds 0..999,999,999, the extra precision
// being cut to 100 ns) -> file time. Before 1601 gives 0; beyond the range of
// a file time gives the largest file time.
FileTime UnixToFileTime(int64_t seconds, uint32_t nanoseconds = 0);

// A time as seconds and nanoseconds since 1970 (struct timespec without the
// header): what utimensat wants.
struct UnixTimeSpec {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;  // 0..999,999,999
};
UnixTimeSpec FileTimeToUnixTimeSpec(FileTime time);

// A calendar date and time, proleptic Gregorian, no time zone.
struct CalendarTime {
  int32_t year = 1601;    // 1601..60056 (the last file time is in May 60056)
  int32_t month = 1;      // 1..12
  int32_t day = 1;        // 1..31
  int32_t hour = 0;       // 0..23
  int32_t minute = 0;     // 0..59
  int32_t second = 0;     // 0..59
  int32_t millisecond = 0;// 0..999
  int32_t day_of_week = 1;// 0 Sunday .. 6 Saturday (output only)
};

// Always succeeds for any 64-bit file time.
CalendarTime FileTimeToCalendar(FileTime time);

// Fills `out` and returns true when every field is in range (day checked
// against the month, leap years included); else leaves `out` alone and
// returns false. day_of_week is ignored.
bool CalendarToFileTime(const CalendarTime& calendar, FileTime* out);

// Days in the month of the year (0 when the month is not 1..12).
int32_t DaysInMonth(int32_t year, int32_t month);

// A FAT directory entry's DOS date and time (with the creation time's extra
// hundredths of a second, 0..199 in units of 10 ms) -> file time, as it stands.
// Date: bits 0-4 day, 5-8 month, 9-15 years since 1980. Time: bits 0-4
// seconds / 2, 5-10 minutes, 11-15 hours. A date or time that is not valid
// (date 0, month 0 or above 12, a day beyond the month, hour above 23,
// minute above 59, seconds above 58, hundredths above 199) gives 0.
FileTime DosDateTimeToFileTime(uint16_t dos_date, uint16_t dos_time,
                               uint8_t hundredths = 0);

// A file time read as the wall-clock time of this machine's time zone (what
// FAT's DOS times are: cameras, phones, Windows and mtools write local time)
// -> the same moment as a UTC file time. The zone's rule for that date
// applies (summer time included); a wall-clock time that does not exist or
// exists twice takes the C library's choice. 0 stays 0.
FileTime LocalFileTimeToUtc(FileTime local);

}  // namespace cr
