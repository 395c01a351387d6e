// Calendar arithmetic and the time/date literal readers, against the C++ calendar, a
// literal year-by-year walk and tables of literals.
#include "iec_std_fc_time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int64_t kDay = 86400000000LL;
constexpr int64_t kHour = 3600000000LL;
constexpr int64_t kMin = 60000000LL;
constexpr int64_t kSec = 1000000LL;
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

struct Fields {
  int year, mon, day, hour, min, sec, msec, usec;
};

Fields fields(const iec::tm& t) {
  return {t.tm_year, t.tm_mon, t.tm_day, t.tm_hour, t.tm_min, t.tm_sec, t.tm_msec, t.tm_usec};
}

bool operator==(const Fields& a, const Fields& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::ostream& operator<<(std::ostream& os, const Fields& f) {
  return os << f.year << '-' << f.mon << '-' << f.day << ' ' << f.hour << ':' << f.min << ':'
            << f.sec << '.' << f.msec << '.' << f.usec;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The date split exactly as first designed: one year per step from 1970 in either direction.
// Kept as the reference for the closed-form split in the image.
Fields walk_split(int64_t us) {
  int64_t days = us / kDay;
  int64_t rem = us % kDay;
  if (rem < 0) {
    rem += kDay;
    --days;
  }
  int year = 1970;
  while (days >= (leap(year) ? 366 : 365)) days -= leap(year++) ? 366 : 365;
  while (days < 0) days += leap(--year) ? 366 : 365;
  const int l = leap(year) ? 1 : 0;
  int month = 1;
  while (!(days < __mon_yday[l][month])) ++month;
  const int mday = static_cast<int>(days) - __mon_yday[l][month - 1] + 1;
  return {year,
          month,
          mday,
          static_cast<int>(rem / kHour),
          static_cast<int>(rem % kHour / kMin),
          static_cast<int>(rem % kMin / kSec),
          static_cast<int>(rem % kSec / 1000),
          static_cast<int>(rem % 1000)};
}

TEST(IecTimeTest, DateToTimespec) {
  struct Case {
    int16_t day, month, year;
    int64_t expected;
  };
  const Case cases[] = {
      {1, 1, 1970, 0},
      {2, 1, 1970, kDay},
      {31, 12, 1969, -kDay},
      {29, 2, 2024, 19782 * kDay},
      {29, 2, 2000, 11016 * kDay},
      {29, 2, 2023, 0},
      {29, 2, 1900, 0},
      {0, 3, 2024, 19782 * kDay},    // day 0 is the last day of the month before
      {-30, 3, 2024, 19752 * kDay},  // and counts further back through earlier months
      {1, 13, 2024, 0},
      {1, 0, 2024, 0},
      {32, 1, 2024, 0},
      // Far beyond the end of December: in 16 bits the day of the year would wrap to a
      // negative, accepted value and land decades back.
      {32700, 12, 2024, 0},
      {32767, 11, 2024, 0},
      {-32768, 1, 1970, -32769 * kDay},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(__date_to_timespec(c.day, c.month, c.year), c.expected)
        << c.year << "-" << c.month << "-" << c.day;
  }
}

// Every day of eight centuries built and split again agrees with the standard calendar.
TEST(IecTimeTest, CalendarOracleFrom1600To2400) {
#if defined(__cpp_lib_chrono) && (__cpp_lib_chrono >= 201907L || _GLIBCXX_RELEASE >= 11)
  using namespace std::chrono;
  const sys_days first = year(1600) / January / 1;
  const sys_days last = year(2400) / December / 31;
  int failures = 0;
  for (sys_days d = first; d <= last && failures < 10; d += days(1)) {
    const year_month_day ymd(d);
    const int y = int(ymd.year());
    const int m = int(unsigned(ymd.month()));
    const int dd = int(unsigned(ymd.day()));
    const int64_t want = int64_t(d.time_since_epoch().count()) * kDay;
    const int64_t got = __date_to_timespec(int16_t(dd), int16_t(m), int16_t(y));
    // A time of day that varies with the day, so every field of the split is exercised.
    const int64_t tod = (want / kDay * 7919 * 1000003) % kDay;
    const int64_t at = want + (tod < 0 ? tod + kDay : tod);
    const Fields split = fields(convert_useconds_to_date_and_time(at));
    const int64_t r = at - want;
    const Fields expected{y,
                          m,
                          dd,
                          int(r / kHour),
                          int(r % kHour / kMin),
                          int(r % kMin / kSec),
                          int(r % kSec / 1000),
                          int(r % 1000)};
    if (got != want || !(split == expected)) {
      ++failures;
      ADD_FAILURE() << y << "-" << m << "-" << dd << ": built " << got << " want " << want
                    << ", split " << split << " want " << expected;
    }
  }
#else
  GTEST_SKIP() << "standard library without the C++20 calendar";
#endif
}

TEST(IecTimeTest, SplitDateAndTimeOfFixedValues) {
  struct Case {
    int64_t us;
    Fields expected;
  };
  const Case cases[] = {
      {0, {1970, 1, 1, 0, 0, 0, 0, 0}},
      {-1, {1969, 12, 31, 23, 59, 59, 999, 999}},
      {-kDay, {1969, 12, 31, 0, 0, 0, 0, 0}},
      {-kDay - 1, {1969, 12, 30, 23, 59, 59, 999, 999}},
      {19782 * kDay + 13 * kHour + 250, {2024, 2, 29, 13, 0, 0, 0, 250}},
      {951782400000000LL, {2000, 2, 29, 0, 0, 0, 0, 0}},
      // The ends of the 64-bit range: years far outside the field keep their low 16 bits.
      {kI64Max, {294247 - 4 * 65536, 1, 10, 4, 0, 54, 775, 807}},
      {kI64Min, {-290308 + 4 * 65536, 12, 21, 19, 59, 5, 224, 192}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fields(convert_useconds_to_date_and_time(c.us)), c.expected) << c.us;
  }
}

// The closed-form split against the year-by-year walk over the whole 16-bit year range:
// the microseconds around every year boundary of a spread of years, February's end, and
// pseudo-random instants.
TEST(IecTimeTest, SplitMatchesYearWalkAcrossTheYearField) {
  std::vector<int64_t> values;
  for (int y = -32767; y <= 32767; y += 89) {
    const int64_t jan1 = __date_to_timespec(1, 1, int16_t(y));
    const int64_t mar1 = __date_to_timespec(1, 3, int16_t(y));
    for (int64_t v : {jan1, jan1 - 1, mar1, mar1 - 1, mar1 - kDay - 1}) values.push_back(v);
  }
  for (int y : {-32768, -1, 0, 1, 1969, 1970, 1971, 32767}) {
    const int64_t jan1 = __date_to_timespec(1, 1, int16_t(y));
    for (int d = -1; d <= 366; ++d) values.push_back(jan1 + d * kDay);
  }
  uint64_t state = 0x9E3779B97F4A7C15ull;
  const int64_t span = 32767LL * 365 * kDay;
  for (int i = 0; i < 3000; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    values.push_back(static_cast<int64_t>(state % static_cast<uint64_t>(2 * span)) - span);
  }
  int failures = 0;
  for (int64_t v : values) {
    const Fields ref = walk_split(v);
    if (ref.year < -32768 || ref.year > 32767) continue;
    const Fields got = fields(convert_useconds_to_date_and_time(v));
    if (!(got == ref) && ++failures < 10) ADD_FAILURE() << v << ": " << got << " walk " << ref;
  }
  EXPECT_EQ(failures, 0);
}

// The split in 64-bit arithmetic throughout (floor division by one day, the closed form over
// 400-year eras): the reference beyond the year field, where the walk would take too long.
Fields wide_split(int64_t us) {
  int64_t days = us / kDay;
  int64_t rem = us % kDay;
  if (rem < 0) {
    rem += kDay;
    --days;
  }
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {static_cast<int16_t>(static_cast<uint16_t>(year)),
          static_cast<int>(month),
          static_cast<int>(doy - (153 * mp + 2) / 5 + 1),
          static_cast<int>(rem / kHour),
          static_cast<int>(rem % kHour / kMin),
          static_cast<int>(rem % kMin / kSec),
          static_cast<int>(rem % kSec / 1000),
          static_cast<int>(rem % 1000)};
}

// Both splits against 64-bit arithmetic over the whole int64 range: its ends, the day
// boundaries next to them and to zero, and instants sampled uniformly from all 2^64 values
// (where the year keeps its low 16 bits and the duration's day count likewise).
TEST(IecTimeTest, SplitsMatchWideArithmeticOverTheWholeInt64Range) {
  std::vector<int64_t> values = {kI64Min, kI64Min + 1, kI64Max, kI64Max - 1, 0, -1, 1};
  for (int64_t edge : {kI64Min / kDay * kDay, kI64Max / kDay * kDay, int64_t{0}}) {
    for (int64_t d = -2; d <= 2; ++d) {
      if ((d < 0 && edge < kI64Min - d * kDay) || (d > 0 && edge > kI64Max - d * kDay)) continue;
      const int64_t at = edge + d * kDay;
      for (int64_t off : {int64_t{-1}, int64_t{0}, int64_t{1}}) {
        if ((off < 0 && at == kI64Min) || (off > 0 && at == kI64Max)) continue;
        values.push_back(at + off);
      }
    }
  }
  uint64_t state = 0x2545F4914F6CDD1Dull;
  for (int i = 0; i < 200000; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    values.push_back(static_cast<int64_t>(state ^ (state >> 29)));
  }
  int failures = 0;
  for (int64_t v : values) {
    const Fields ref = wide_split(v);
    const Fields got = fields(convert_useconds_to_date_and_time(v));
    if (!(got == ref) && ++failures < 10) ADD_FAILURE() << v << ": " << got << " wide " << ref;
    int64_t days = v / kDay;
    if (v % kDay < 0) --days;
    const iec::tm t = convert_useconds_to_time(v);
    const Fields duration{0,        0,       static_cast<int16_t>(static_cast<uint16_t>(days)),
                          ref.hour, ref.min, ref.sec,
                          ref.msec, ref.usec};
    const Fields got_duration{t.tm_year, t.tm_mon, t.tm_day,  t.tm_hour,
                              t.tm_min,  t.tm_sec, t.tm_msec, t.tm_usec};
    if (!(got_duration == duration) && ++failures < 10) {
      ADD_FAILURE() << v << ": duration " << got_duration << " wide " << duration;
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(IecTimeTest, SplitDuration) {
  struct Case {
    int64_t us;
    int day, hour, min, sec, msec, usec;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 0, 0, 0},
      {90061001001LL, 1, 1, 1, 1, 1, 1},
      {-1000, -1, 23, 59, 59, 999, 0},
      {-1, -1, 23, 59, 59, 999, 999},
      {-kDay, -1, 0, 0, 0, 0, 0},
      {40000 * kDay, 40000 - 65536, 0, 0, 0, 0, 0},  // the field keeps the low 16 bits
  };
  for (const Case& c : cases) {
    const iec::tm t = convert_useconds_to_time(c.us);
    EXPECT_EQ((Fields{t.tm_year, t.tm_mon, t.tm_day, t.tm_hour, t.tm_min, t.tm_sec, t.tm_msec,
                      t.tm_usec}),
              (Fields{0, 0, c.day, c.hour, c.min, c.sec, c.msec, c.usec}))
        << c.us;
  }
}

TEST(IecTimeTest, DtToTimespec) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double us, ms, s, min, h;
    int16_t day, month, year;
    int64_t expected;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 0, 1, 1, 1970, 0},
      {250, 750, 45, 30, 12, 15, 1, 2024,
       __date_to_timespec(15, 1, 2024) + 12 * kHour + 30 * kMin + 45 * kSec + 750250},
      {0, 0, 0, 0, 10, 30, 2, 2024, 10 * kHour},  // invalid date: time of day only
      {0.9, 0, 1, 0, 0, 1, 1, 1970, kSec},        // truncated toward zero
      {0, 0, -1, 0, 0, 1, 1, 1970, -kSec},
      {0, 0, 0, 0, 1e300, 1, 1, 1970, kI64Max},  // saturates instead of overflowing
      {0, 0, 0, 0, -1e300, 1, 1, 1970, kI64Min},
      {0, 0, 0, 0, nan, 2, 1, 1970, kDay},  // a NaN time part counts as 0
      {nan, 0, 0, 0, 0, 2, 1, 1970, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(__dt_to_timespec(c.us, c.ms, c.s, c.min, c.h, c.day, c.month, c.year), c.expected)
        << c.h << ":" << c.min << ":" << c.s << " " << c.year << "-" << c.month << "-" << c.day;
  }
}

using Reader = int64_t (*)(const char*, int);

// Calls a reader on a heap copy of exactly `n` bytes with no zero byte after them, so a read
// past the text shows in the sanitizer build.
int64_t read_exact(Reader fn, const std::string& text, int n) {
  const size_t size = std::min<size_t>(text.size(), static_cast<size_t>(std::max(n, 0)));
  std::unique_ptr<char[]> buf(new char[size == 0 ? 1 : size]);
  std::memcpy(buf.get(), text.data(), size);
  return fn(size == 0 ? buf.get() + 1 : buf.get(), n);
}

struct ReadCase {
  Reader fn;
  const char* name;
  std::string text;
  int64_t expected;
};

const int64_t kJan15 = __date_to_timespec(15, 1, 2024);

TEST(IecTimeTest, TextReaders) {
  const Reader T = __string_to_time;
  const Reader D = __string_to_date;
  const Reader TOD = __string_to_tod;
  const Reader DT = __string_to_dt;
  const ReadCase cases[] = {
      {T, "time", "T#1h30m", 5400000000LL},
      {T, "time", "t#500ms", 500000},
      {T, "time", "T#1d2h3m4s5ms", 93784005000LL},
      {T, "time", "TIME#5s", 0},
      {T, "time", "T#1.5s", 1000000},
      {T, "time", "T#-5s", -5000000},
      {T, "time", "T#500ms2s", 2500000},
      {T, "time", "T#40000ms", 40000000},  // summed in 64 bits, no 16-bit wrap
      {T, "time", "T#40000d", 40000 * kDay},
      {T, "time", "T#1s1s", 2000000},  // a repeated unit adds up
      {T, "time", "T#99999999999999999999d", kI64Max},
      {T, "time", "T#-99999999999999999999d", kI64Min},
      {T, "time", "T#9223372036854775807ms9223372036854775807ms", kI64Max},
      {T, "time", "T#", 0},
      {T, "time", "T", 0},
      {D, "date", "D#2024-01-15", kJan15},
      {D, "date", "d#2024-01-15", kJan15},
      {D, "date", "DATE#2024-01-15", 0},
      {D, "date", "D#2024-02-30", 0},
      {D, "date", "D#2024-01-15-99", kJan15},  // later dashes are ignored
      {D, "date", "D#1970-01-01", 0},
      {TOD, "tod", "TOD#12:30:45.5", 45045500000LL},
      {TOD, "tod", "tod#00:00:01", 1000000},
      {TOD, "tod", "ToD#00:00:01", 1000000},
      {TOD, "tod", "TOD#25:00:00", 90000000000LL},
      {TOD, "tod", "TOD#00:00:00.0005", 0},
      {TOD, "tod", "TOD#00:00:00.999999", 999000},
      {TOD, "tod", "TOD#00:00:01.5:30", 1500000},  // the fraction ends the scan
      {TOD, "tod", "TO", 0},
      {TOD, "tod", "TIME_OF_DAY#12:00:00", 0},
      {DT, "dt", "DT#1970-01-02-00:00:00", kDay},
      {DT, "dt", "DT#2024-13-01-01:00:00", kHour},
      {DT, "dt", "dt#2024-01-15-12:30:45.5", kJan15 + 45045500000LL},
      {DT, "dt", "DT#2024-01-15-12:30:45.25e1", kJan15 + 45045000000LL + 2500000},
      {DT, "dt", "DATE_AND_TIME#2024-01-15-12:00:00", 0},
  };
  for (const ReadCase& c : cases) {
    EXPECT_EQ(read_exact(c.fn, c.text, static_cast<int>(c.text.size())), c.expected)
        << c.name << " '" << c.text << "'";
    // The same text as a STRING's body and length.
    IEC_STRING s{};
    std::memcpy(s.body, c.text.data(), c.text.size());
    s.len = static_cast<uint8_t>(c.text.size());
    EXPECT_EQ(c.fn(s.body, s.len), c.expected) << c.name << " STRING '" << c.text << "'";
  }
}

// Every reader stops at the first zero byte or after str_len characters, whichever comes
// first, and looks at no more than the 80 characters of a STRING.
TEST(IecTimeTest, TextReadersStopAtTheEndOfTheText) {
  struct Case {
    Reader fn;
    const char* name;
    std::string text;
    int str_len;
    int64_t expected;
  };
  const std::string far_tod = "TOD#" + std::string(76, ' ') + ":05";  // the colon is at 80
  const Case cases[] = {
      {__string_to_time, "time", "T#1h30m", 4, kHour},
      {__string_to_time, "time",
       std::string("T#1h\0"
                   "30m",
                   8),
       8, kHour},
      {__string_to_time, "time", "T#1h", 1, 0},
      {__string_to_date, "date", "D#2024-01-15", 9, __date_to_timespec(0, 1, 2024)},
      {__string_to_date, "date",
       std::string("D#2024-01\0"
                   "-15",
                   13),
       13, __date_to_timespec(0, 1, 2024)},
      {__string_to_tod, "tod", "TOD#12:30:45", 7, 12 * kHour},
      {__string_to_tod, "tod", "TOD#12:30:45.5", 13, 45045000000LL},
      {__string_to_tod, "tod", "TOD#01:00:00.55", 14, kHour + 500000},  // fraction cut short
      {__string_to_tod, "tod", far_tod, 83, 0},
      {__string_to_dt, "dt", "DT#1970-01-02-03:00:00", 14, kDay},
      {__string_to_time, "time", "T#1h", 0, 0},
      {__string_to_date, "date", "D#2024-01-15", 0, 0},
      {__string_to_tod, "tod", "TOD#01:00:00", 0, 0},
      {__string_to_dt, "dt", "DT#1970-01-02-00:00:00", 0, 0},
      {__string_to_tod, "tod", "TOD#01:00:00", -5, 0},
      {__string_to_dt, "dt", "DT#1970-01-02-00:00:00", -1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_exact(c.fn, c.text, c.str_len), c.expected)
        << c.name << " '" << c.text << "' len " << c.str_len;
  }
  for (Reader fn : {__string_to_time, __string_to_date, __string_to_tod, __string_to_dt}) {
    EXPECT_EQ(fn(nullptr, 10), 0);
  }
}

// The fraction reader of the image against the C library's strtod: milliseconds are the
// fraction times 1000, truncated, in 16 bits.
TEST(IecTimeTest, FractionReadsAsStrtod) {
  std::vector<std::string> fractions;
  for (int k = 0; k < 1000; ++k) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%03d", k);
    fractions.push_back(buf);
    std::snprintf(buf, sizeof buf, ".%03d999", k);
    fractions.push_back(buf);
  }
  for (const char* f :
       {".", ".e5", ".5", ".5e1", ".5E-1", ".05e+2", ".5e", ".5e+", ".1e-400", ".5e400",
        ".0000000000000000000000000000001e31", ".123456789012345678901234567",
        ".99999999999999999999", ".65535e3", ".65536e3", ".32768e3"}) {
    fractions.push_back(f);
  }
  for (const std::string& f : fractions) {
    const double v = std::strtod(f.c_str(), nullptr) * 1000.0;
    int64_t ms;
    if (std::isnan(v)) {
      ms = 0;
    } else if (v >= 9223372036854775808.0) {
      ms = kI64Max;
    } else {
      ms = static_cast<int64_t>(v);
    }
    const int64_t want = static_cast<int16_t>(static_cast<uint16_t>(ms)) * 1000LL;
    const std::string text = "TOD#00:00:00" + f;
    EXPECT_EQ(read_exact(__string_to_tod, text, static_cast<int>(text.size())), want) << f;
  }
}

}  // namespace
