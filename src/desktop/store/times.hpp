// How the desktop words times, ages, durations and folders: a small fixed set of English texts,
// with clock times and dates in the user's time zone. One screen or one snapshot reads `Now`
// once and passes it to every wording it makes, so that all its words agree on what "now" and
// "today" are.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace korl_desktop::live {

// A time zone as the C library knows it: the process's own (TZ, else /etc/localtime; the library
// itself falls back to UTC when neither can be read) or UTC.
struct TimeZone {
  bool utc = true;

  static TimeZone system();  // reads the zone afresh, so a changed TZ takes effect
  static TimeZone coordinated() { return TimeZone{}; }
  bool operator==(const TimeZone&) const = default;
};

struct CivilDate {
  int32_t year = 1970;
  uint32_t month = 1;  // 1 to 12
  uint32_t day = 1;    // 1 to 31
  bool operator==(const CivilDate&) const = default;
};

// A moment as the local date and time of a zone.
struct Zoned {
  CivilDate date;
  uint32_t hour = 0;
  uint32_t minute = 0;
  uint32_t second = 0;
  uint32_t nanosecond = 0;
  int32_t offset = 0;  // seconds east of UTC
  bool operator==(const Zoned&) const = default;
};

// The latest time that can be shown (ms since the Unix epoch): 26 hours before the year 10000
// begins in UTC, so that every zone's offset still gives a date with four digits.
inline constexpr uint64_t kLatestShown = 253'402'207'200'000;

// The local date and time of `ms` in `tz`; nothing for a time that cannot be shown.
std::optional<Zoned> zoned(uint64_t ms, TimeZone tz);

struct Now {
  uint64_t ms = 0;
  TimeZone tz;
  std::optional<CivilDate> today;  // absent when ms cannot be shown as a date

  // The system clock and the system's time zone, now.
  static Now system();
  // The moment `ms` as seen from `tz`.
  static Now at(uint64_t ms, TimeZone tz);

  // today minus the date in calendar days: 0 today, 1 yesterday, negative for a later date.
  std::optional<int64_t> days_ago(const CivilDate& date) const;

  // "today at 09:05", "yesterday at 09:05", "Tuesday at 09:05", "Mar 5, 2025 at 09:05".
  std::string day_and_time(uint64_t ms) const;
  // "Today", "Yesterday", the weekday within the week, else "Mar 5" or "Mar 5, 2025".
  std::string day(uint64_t ms) const;
  // "09:05".
  std::string hour_of(uint64_t ms) const;
  // "14:03:22" today, else "Mar 5 14:03".
  std::string time_of(uint64_t ms) const;
};

// "just now", "5 min ago", "3 h ago", "2 d ago"; a moment after now is "just now".
std::string ago(uint64_t moment, uint64_t now);
// The time stamp of an output line, "14:03:22.7", or "--:--:--.-" when it cannot be shown.
std::string clock(uint64_t ms, TimeZone tz);
// "under a second", "12 s", "3 min 7 s", "2 h 5 min".
std::string length(uint64_t ms);
// A folder as people read it: "~" for the home folder, "~/..." below it, else the path itself.
std::string abbreviate(const std::filesystem::path& path);

}  // namespace korl_desktop::live
