/*
 * Turns millisecond timestamps, durations and folder paths into short English text. Calendar
 * wording goes through zoned(), which splits a moment into local date and clock parts or gives
 * nothing; the texts built on it then come out empty, or as dashes from clock(). Distances in days
 * come from turning two dates into day numbers and subtracting. ago() and length() work on plain
 * milliseconds and need no zone. The local zone is process-wide C library state, which
 * TimeZone::system() loads and zoned() reads.
 */
#include "desktop/store/times.hpp"

#include <time.h>

#include <array>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/model/event.hpp"
#include "core/sys/paths.hpp"

namespace korl_desktop::live {
namespace {

// English whatever the locale: strftime would follow LC_TIME.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Sunday must stay first: weekday() maps day 0, 1970-01-01, to index 4.
constexpr std::array<std::string_view, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(const CivilDate& date) {
  // Years are counted from March, so a leap day falls at the end of its year and January and
  // February belong to the year before. 2025-03-12 gives y 2025, era 5, yoe 25, doy 11 and doe
  // 9142, hence day 20159.
  int64_t y = static_cast<int64_t>(date.year) - (date.month <= 2 ? 1 : 0);
  // Division truncates toward zero, so negative years are shifted by 399 first to round down and
  // keep yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t m = date.month;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + date.day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::string_view weekday(const CivilDate& date) {
  int64_t w = (days_from_civil(date) + 4) % 7;  // the epoch's first day was a Thursday
  // Days before 1970 can leave a negative remainder: 1969-12-27 is day -5, which gives -1 and then
  // 6, Saturday.
  if (w < 0) w += 7;
  return kWeekdays[static_cast<size_t>(w)];
}

std::string_view month(const CivilDate& date) {
  return kMonths[(date.month - 1) % 12];
}

std::string hour_minute(const Zoned& z) {
  return fmt::format("{:02}:{:02}", z.hour, z.minute);
}

}  // namespace

TimeZone TimeZone::system() {
  tzset();  // localtime_r is not bound to look at TZ again by itself
  // Only a flag is stored, not the zone's rules, so a later tzset() also changes what values made
  // earlier show.
  return TimeZone{.utc = false};
}

std::optional<Zoned> zoned(uint64_t ms, TimeZone tz) {
  if (ms > kLatestShown) return std::nullopt;
  const time_t seconds = static_cast<time_t>(ms / 1000);
  struct tm parts {};
  if ((tz.utc ? gmtime_r(&seconds, &parts) : localtime_r(&seconds, &parts)) == nullptr)
    return std::nullopt;
  // struct tm counts years from 1900 and months from 0. The fraction comes from ms itself, since
  // the C library saw whole seconds only.
  return Zoned{
      .date = {.year = parts.tm_year + 1900,
               .month = static_cast<uint32_t>(parts.tm_mon + 1),
               .day = static_cast<uint32_t>(parts.tm_mday)},
      .hour = static_cast<uint32_t>(parts.tm_hour),
      .minute = static_cast<uint32_t>(parts.tm_min),
      // A leap second, where a zone database has them, is shown as the minute's last second.
      .second = static_cast<uint32_t>(parts.tm_sec > 59 ? 59 : parts.tm_sec),
      .nanosecond = static_cast<uint32_t>(ms % 1000) * 1'000'000,
      .offset = tz.utc ? 0 : static_cast<int32_t>(parts.tm_gmtoff),
  };
}

Now Now::system() {
  return at(korl_core::event::now_ms(), TimeZone::system());
}

Now Now::at(uint64_t ms, TimeZone tz) {
  Now now{.ms = ms, .tz = tz, .today = std::nullopt};
  if (auto z = zoned(ms, tz)) now.today = z->date;
  return now;
}

std::optional<int64_t> Now::days_ago(const CivilDate& date) const {
  if (!today) return std::nullopt;
  // Subtracts calendar days, not elapsed time: 23:59 last night is 1 even at 00:01, and days of 23
  // or 25 hours around a clock change still count as one.
  return days_from_civil(*today) - days_from_civil(date);
}

std::string Now::hour_of(uint64_t at) const {
  auto z = zoned(at, tz);
  return z ? hour_minute(*z) : std::string();
}

std::string Now::time_of(uint64_t at) const {
  auto z = zoned(at, tz);
  if (!z) return {};
  if (today && z->date == *today)
    return fmt::format("{:02}:{:02}:{:02}", z->hour, z->minute, z->second);
  return fmt::format("{} {} {}", month(z->date), z->date.day, hour_minute(*z));
}

std::string Now::day(uint64_t at) const {
  auto z = zoned(at, tz);
  if (!z) return {};
  if (auto d = days_ago(z->date)) {
    if (*d == 0) return "Today";
    if (*d == 1) return "Yesterday";
    // Stops at 6 because a weekday seven days back would carry today's name. Later dates are
    // negative and fall through to the date forms.
    if (*d >= 2 && *d <= 6) return std::string(weekday(z->date));
  }
  if (today && today->year == z->date.year)
    return fmt::format("{} {}", month(z->date), z->date.day);
  return fmt::format("{} {}, {}", month(z->date), z->date.day, z->date.year);
}

std::string Now::day_and_time(uint64_t at) const {
  auto z = zoned(at, tz);
  if (!z) return {};
  const std::string t = hour_minute(*z);
  auto d = days_ago(z->date);
  // An absent d equals no number, so without a today both tests fail and day() supplies the dated
  // form.
  if (d == 0) return "today at " + t;
  if (d == 1) return "yesterday at " + t;
  return day(at) + " at " + t;
}

std::string ago(uint64_t moment, uint64_t now) {
  // Both values are unsigned; without the clamp a moment after now would wrap to an enormous age.
  const uint64_t elapsed = now > moment ? now - moment : 0;
  if (elapsed < 60'000) return "just now";
  if (elapsed < 3'600'000) return fmt::format("{} min ago", elapsed / 60'000);
  if (elapsed < 86'400'000) return fmt::format("{} h ago", elapsed / 3'600'000);
  return fmt::format("{} d ago", elapsed / 86'400'000);
}

std::string clock(uint64_t ms, TimeZone tz) {
  auto z = zoned(ms, tz);
  if (!z) return "--:--:--.-";
  return fmt::format("{:02}:{:02}:{:02}.{}", z->hour, z->minute, z->second,
                     z->nanosecond / 100'000'000);
}

std::string length(uint64_t ms) {
  if (ms < 1'000) return "under a second";
  if (ms < 60'000) return fmt::format("{} s", ms / 1'000);
  if (ms < 3'600'000) {
    const uint64_t m = ms / 60'000, s = (ms / 1'000) % 60;
    return s == 0 ? fmt::format("{} min", m) : fmt::format("{} min {} s", m, s);
  }
  // Seconds are dropped from an hour up: 3'659'999 ms is 3659 s, leaving 59 s and 0 whole minutes,
  // so "1 h".
  const uint64_t h = ms / 3'600'000, m = ((ms / 1'000) % 3'600) / 60;
  return m == 0 ? fmt::format("{} h", h) : fmt::format("{} h {} min", h, m);
}

// Compares components as written, without following symbolic links. The root counts as a
// component, so a relative path never matches an absolute home.
std::string abbreviate(const std::filesystem::path& path) {
  const std::string whole = korl_core::text::lossy_utf8(path.native());
  auto home = korl_core::paths::user_home();
  if (!home) return whole;
  // Whole components, so that /home/ann is not taken for the home of /home/an. A trailing
  // separator leaves an empty last component, which names nothing.
  auto named = [](const std::filesystem::path& p) {
    std::vector<std::filesystem::path> parts;
    for (const auto& part : p)
      if (!part.empty()) parts.push_back(part);
    return parts;
  };
  const auto home_parts = named(*home);
  const auto parts = named(path);
  // An empty home would match every path, and the length check keeps the loop below inside parts.
  if (home_parts.empty() || parts.size() < home_parts.size()) return whole;
  for (size_t i = 0; i < home_parts.size(); ++i)
    if (parts[i] != home_parts[i]) return whole;
  if (parts.size() == home_parts.size()) return "~";
  std::string rest = "~";
  // Appended piece by piece: GCC 12 warns falsely at -O3 on the joined temporary.
  for (size_t i = home_parts.size(); i < parts.size(); ++i) {
    rest += '/';
    rest += korl_core::text::lossy_utf8(parts[i].native());
  }
  return rest;
}

}  // namespace korl_desktop::live
