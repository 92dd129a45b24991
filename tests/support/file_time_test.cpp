/*
 * Checks the FileTime conversions, whose ticks are 100 ns counted from 1601-01-01 UTC. They cover
 * Unix seconds (with floor and clamping), calendar fields (with validation), packed DOS date and
 * time, and local wall-clock time in a chosen zone. Edge values at both ends of the range are
 * tested directly, and two sweeps compare the calendar code with gmtime_r and timegm.
 * ScopedTimeZone changes TZ for one scope and restores it afterwards, so the zone tests do not
 * affect other tests.
 */
#include "support/file_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

namespace cr {
namespace {

// The largest FileTime value, the upper edge for the clamping and calendar checks below.
constexpr FileTime kMaxFileTime = std::numeric_limits<FileTime>::max();

TEST(FileTimeUnix, ConvertsBothWaysWithFloorAndClamping) {
  EXPECT_EQ(FileTimeToUnix(kFileTimeUnixEpoch), 0);
  // File time 0 lies 11,644,473,600 seconds before the Unix epoch.
  EXPECT_EQ(FileTimeToUnix(0), -11644473600);
  // 15,000,000 ticks is 1.5 s past the Unix epoch, which floors to 1.
  EXPECT_EQ(FileTimeToUnix(kFileTimeUnixEpoch + 15'000'000), 1);
  EXPECT_EQ(FileTimeToUnix(kFileTimeUnixEpoch - 1), -1);  // floor, not truncation
  EXPECT_EQ(FileTimeToUnix(kMaxFileTime), 1833029933770);

  EXPECT_EQ(UnixToFileTime(0), kFileTimeUnixEpoch);
  // 1 s plus 999,999,999 ns gives 19,999,999 ticks past the epoch, since the nanoseconds are
  // divided by 100 and rounded down.
  EXPECT_EQ(UnixToFileTime(1, 999'999'999), kFileTimeUnixEpoch + 19'999'999);
  EXPECT_EQ(UnixToFileTime(-11644473600), 0u);
  EXPECT_EQ(UnixToFileTime(-11644473601), 0u);  // before 1601
  // Seconds far beyond the range clamp to the largest file time.
  EXPECT_EQ(UnixToFileTime(std::numeric_limits<int64_t>::max()), kMaxFileTime);

  const std::vector<FileTime> samples = {0, 1, 9'999'999, kFileTimeUnixEpoch - 1,
                                         kFileTimeUnixEpoch,
                                         132'000'000'123'456'789ULL, kMaxFileTime};
  // Each sample must survive the round trip through seconds and nanoseconds, including values
  // before 1970 whose seconds are negative; nanoseconds stay in [0, 1e9) and are multiples of 100
  // because one tick is 100 ns.
  for (FileTime t : samples) {
    const UnixTimeSpec spec = FileTimeToUnixTimeSpec(t);
    EXPECT_GE(spec.nanoseconds, 0) << t;
    EXPECT_LT(spec.nanoseconds, 1'000'000'000) << t;
    EXPECT_EQ(spec.nanoseconds % 100, 0) << t;
    EXPECT_EQ(UnixToFileTime(spec.seconds,
                             static_cast<uint32_t>(spec.nanoseconds)),
              t);
  }
}

struct CalendarCase {
  CalendarTime in;
  bool valid;
};

TEST(FileTimeCalendar, ValidatesDatesIncludingLeapYears) {
  // Years follow the Gregorian rule, so 2000 has February 29 but 1900 and 2100 do not. Dates
  // before 1601 or after 60056-05-28 are refused, as is any field outside its range.
  const std::vector<CalendarCase> cases = {
      {{1601, 1, 1, 0, 0, 0, 0}, true},
      {{1600, 12, 31, 23, 59, 59, 999}, false},
      {{2000, 2, 29, 12, 0, 0, 0}, true},
      {{1900, 2, 29, 12, 0, 0, 0}, false},
      {{2100, 2, 29, 12, 0, 0, 0}, false},
      {{2024, 2, 29, 0, 0, 0, 0}, true},
      {{2023, 4, 31, 0, 0, 0, 0}, false},
      {{2023, 13, 1, 0, 0, 0, 0}, false},
      {{2023, 0, 1, 0, 0, 0, 0}, false},
      {{2023, 1, 0, 0, 0, 0, 0}, false},
      {{2023, 1, 1, 24, 0, 0, 0}, false},
      {{2023, 1, 1, 0, 60, 0, 0}, false},
      {{2023, 1, 1, 0, 0, 60, 0}, false},
      {{2023, 1, 1, 0, 0, 0, 1000}, false},
      {{30828, 9, 14, 2, 48, 5, 477}, true},
      {{60056, 5, 28, 0, 0, 0, 0}, true},
      {{60056, 5, 29, 0, 0, 0, 0}, false},  // past the last file time
      {{60057, 1, 1, 0, 0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    // t is preset to a marker so the test can show that a failed conversion leaves the output
    // untouched.
    FileTime t = 12345;
    const bool ok = CalendarToFileTime(c.in, &t);
    EXPECT_EQ(ok, c.valid) << c.in.year << "-" << c.in.month << "-" << c.in.day;
    if (!ok) {
      EXPECT_EQ(t, 12345u);
      continue;
    }
    // A valid date must convert back to the same fields, down to the millisecond.
    const CalendarTime back = FileTimeToCalendar(t);
    EXPECT_EQ(back.year, c.in.year);
    EXPECT_EQ(back.month, c.in.month);
    EXPECT_EQ(back.day, c.in.day);
    EXPECT_EQ(back.hour, c.in.hour);
    EXPECT_EQ(back.minute, c.in.minute);
    EXPECT_EQ(back.second, c.in.second);
    EXPECT_EQ(back.millisecond, c.in.millisecond);
  }
}

TEST(FileTimeCalendar, AgreesWithTheCLibrary) {
  // 1601-01-01 was a Monday, 1970-01-01 a Thursday.
  EXPECT_EQ(FileTimeToCalendar(0).day_of_week, 1);
  EXPECT_EQ(FileTimeToCalendar(kFileTimeUnixEpoch).day_of_week, 4);
  // The last file time converts, and one millisecond later does not.
  CalendarTime last = FileTimeToCalendar(kMaxFileTime);
  EXPECT_EQ(last.year, 60056);
  EXPECT_EQ(last.month, 5);
  FileTime t = 0;
  ASSERT_TRUE(CalendarToFileTime(last, &t));
  // Calendar fields hold milliseconds of 10,000 ticks each, so the round trip drops the
  // sub-millisecond remainder of the largest value.
  EXPECT_EQ(t, kMaxFileTime - kMaxFileTime % 10'000);
  last.millisecond += 1;
  // The carry stops at seconds; a second of 60 is itself invalid, so either way the date is past
  // the range and must be refused.
  if (last.millisecond == 1000) {
    last.millisecond = 0;
    last.second += 1;
  }
  EXPECT_FALSE(CalendarToFileTime(last, &t));

  // Every 7919th day from 1970 to about 2400, checked against gmtime_r.
  for (int64_t s = 0; s < 13'000'000'000LL; s += 7919LL * 86400 + 3671) {
    const time_t tt = static_cast<time_t>(s);
    std::tm tm{};
    ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
    const CalendarTime c = FileTimeToCalendar(UnixToFileTime(s));
    ASSERT_EQ(c.year, tm.tm_year + 1900) << s;
    ASSERT_EQ(c.month, tm.tm_mon + 1) << s;
    ASSERT_EQ(c.day, tm.tm_mday) << s;
    ASSERT_EQ(c.hour, tm.tm_hour) << s;
    ASSERT_EQ(c.minute, tm.tm_min) << s;
    ASSERT_EQ(c.second, tm.tm_sec) << s;
    // day_of_week counts Sunday as 0, matching tm_wday.
    ASSERT_EQ(c.day_of_week, tm.tm_wday) << s;
  }
}

// Packs years since 1980 into bits 9 to 15, the month into bits 5 to 8 and the day into bits 0 to
// 4; 2019-06-15 gives 39<<9 | 6<<5 | 15 = 20175.
uint16_t DosDate(int year, int month, int day) {
  return static_cast<uint16_t>((year - 1980) << 9 | month << 5 | day);
}
// Packs hours into bits 11 to 15, minutes into bits 5 to 10 and halved seconds into bits 0 to 4,
// so 13:45:31 stores 15, the same as 13:45:30.
uint16_t DosTime(int hour, int minute, int second) {
  return static_cast<uint16_t>(hour << 11 | minute << 5 | second / 2);
}

struct DosCase {
  const char* what;
  uint16_t date;
  uint16_t time;
  uint8_t hundredths;
  int64_t unix_seconds;  // -1: invalid, zero file time expected
  int64_t extra_ticks;
};

TEST(DosDateTime, ConvertsAsItStandsAndGivesZeroWhenInvalid) {
  // Hundredths of 199 add 1 s plus 9,900,000 ticks, while 200 is invalid; 0x1E in the time word is
  // 30 two-second units, or 60 seconds; a zero date is invalid even with a time, and every invalid
  // input gives file time 0.
  const std::vector<DosCase> cases = {
      {"first DOS day", DosDate(1980, 1, 1), 0, 0, 315532800, 0},
      {"ordinary", DosDate(2019, 6, 15), DosTime(13, 45, 30), 0, 1560606330, 0},
      {"odd seconds are lost", DosDate(2019, 6, 15), DosTime(13, 45, 31), 0,
       1560606330, 0},
      {"hundredths add up to 1.99 s", DosDate(2019, 6, 15), DosTime(13, 45, 30),
       199, 1560606331, 9'900'000},
      {"leap day", DosDate(2020, 2, 29), DosTime(23, 59, 58), 0, 1583020798, 0},
      {"last DOS day", DosDate(2107, 12, 31), DosTime(23, 59, 58), 0,
       4354819198, 0},
      {"date 0", 0, 0, 0, -1, 0},
      {"date 0 with a time", 0, DosTime(10, 0, 0), 0, -1, 0},
      {"day 0", DosDate(2019, 6, 0), 0, 0, -1, 0},
      {"month 0", DosDate(2019, 0, 5), 0, 0, -1, 0},
      {"month 13", DosDate(2019, 13, 5), 0, 0, -1, 0},
      {"February 30", DosDate(2019, 2, 30), 0, 0, -1, 0},
      {"February 29 of 2100", DosDate(2100, 2, 29), 0, 0, -1, 0},
      {"April 31", DosDate(2019, 4, 31), 0, 0, -1, 0},
      {"hour 24", DosDate(2019, 6, 15), DosTime(24, 0, 0), 0, -1, 0},
      {"minute 60", DosDate(2019, 6, 15), DosTime(1, 60, 0), 0, -1, 0},
      {"seconds 60", DosDate(2019, 6, 15), 0x1E, 0, -1, 0},
      {"hundredths 200", DosDate(2019, 6, 15), 0, 200, -1, 0},
  };
  for (const auto& c : cases) {
    const FileTime t = DosDateTimeToFileTime(c.date, c.time, c.hundredths);
    if (c.unix_seconds < 0) {
      EXPECT_EQ(t, 0u) << c.what;
    } else {
      EXPECT_EQ(t, UnixToFileTime(c.unix_seconds) +
                       static_cast<FileTime>(c.extra_ticks))
          << c.what;
    }
  }
}

TEST(DosDateTime, EveryValidDateMatchesTimegm) {
  // Years step by 7 from 1980, so the sweep ends at 2106 and mixes leap and common years.
  for (int year = 1980; year <= 2107; year += 7) {
    for (int month = 1; month <= 12; ++month) {
      for (int day = 1; day <= 31; ++day) {
        std::tm tm{};
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = 7;
        tm.tm_min = 8;
        tm.tm_sec = 10;
        const int64_t expected = timegm(&tm);
        // timegm normalises an impossible date such as February 30 into the next month, so a
        // changed tm_mday marks a date that does not exist, and the DOS conversion must then give
        // 0.
        const bool exists = tm.tm_mday == day;  // timegm normalised it
        const FileTime t =
            DosDateTimeToFileTime(DosDate(year, month, day), DosTime(7, 8, 10));
        if (exists) {
          ASSERT_EQ(FileTimeToUnix(t), expected) << year << "-" << month << "-" << day;
        } else {
          ASSERT_EQ(t, 0u) << year << "-" << month << "-" << day;
        }
      }
    }
  }
}

}  // namespace
}  // namespace cr

namespace cr {
namespace {

// Sets TZ for one test and puts the old value back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // Records whether TZ was set at all, so the destructor can unset it rather than set it to some
    // value; tzset makes the C library read TZ again after each change.
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (had_) ::setenv("TZ", old_.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// Builds a FileTime from UTC calendar fields and fails the current test if the date is refused.
FileTime Utc(int y, int mo, int d, int h, int mi, int s) {
  CalendarTime c;
  c.year = y, c.month = mo, c.day = d, c.hour = h, c.minute = mi, c.second = s;
  FileTime t = 0;
  EXPECT_TRUE(CalendarToFileTime(c, &t));
  return t;
}

TEST(LocalFileTime, ReadsWallClockInTheMachinesZone) {
  // Each row gives a wall-clock time in the zone and the UTC instant it must map to. Berlin is two
  // hours ahead in July and one in January. New York's 23:30 on the last day of 2023 is already
  // 2024 in UTC. Tokyo's midnight that starts 1980 is still 1979 in UTC.
  struct Case {
    const char* zone;
    FileTime local, utc;
  } cases[] = {
      {"UTC", Utc(2024, 7, 1, 14, 0, 0), Utc(2024, 7, 1, 14, 0, 0)},
      {"Europe/Berlin", Utc(2024, 7, 1, 14, 0, 0), Utc(2024, 7, 1, 12, 0, 0)},   // summer time
      {"Europe/Berlin", Utc(2024, 1, 15, 14, 0, 0), Utc(2024, 1, 15, 13, 0, 0)},  // winter time
      {"America/New_York", Utc(2023, 12, 31, 23, 30, 0), Utc(2024, 1, 1, 4, 30, 0)},
      {"Asia/Tokyo", Utc(1980, 1, 1, 0, 0, 0), Utc(1979, 12, 31, 15, 0, 0)},
      {"Europe/Berlin", 0, 0},
  };
  // The zero row needs file time 0 in Berlin to map to 0, since the instant an hour earlier would
  // lie before the first file time.
  for (const auto& c : cases) {
    ScopedTimeZone tz(c.zone);
    EXPECT_EQ(LocalFileTimeToUtc(c.local), c.utc) << c.zone;
  }
  // The zone is set outside the loop for the last check; 1,500,000 ticks is 0.15 s, carried
  // unchanged into the UTC result.
  ScopedTimeZone tz("Europe/Berlin");
  // Hundredths of a second stay.
  EXPECT_EQ(LocalFileTimeToUtc(Utc(2024, 7, 1, 14, 0, 0) + 1'500'000), Utc(2024, 7, 1, 12, 0, 0) + 1'500'000);
}

}  // namespace
}  // namespace cr
