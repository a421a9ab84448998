/*
 * Checks the wording of times, ages, lengths and folders against fixed inputs and exact strings.
 * The tests that depend on the local zone set TZ first and then call TimeZone::system(), because
 * that call is what makes the C library read the variable. Most inputs come in tables whose rows
 * sit on either side of a boundary, such as midnight, a unit change or the last time that can be
 * shown. Failure messages carry the input, so a failing row can be found.
 */
#include "desktop/store/times.hpp"

#include <clocale>
#include <string>

#include <gtest/gtest.h>

#include "support/locale.hpp"
#include "support/temp_home.hpp"

namespace korl_desktop::live {
namespace {

// Central European time as a rule of its own, so that no zone database is needed: one hour east
// of UTC, two in summer.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

// Wednesday 12 March 2025, 10:00:00 in Berlin.
constexpr uint64_t kNow = 1'741'770'000'000;

// Holds now fixed and moves the other moment through the day, week and year limits, then moves now
// itself to the end of a year and past the showable range.
TEST(TimeWording, DaysAndTimesFollowTheLocalCalendar) {
  korl_test::ScopedEnv tz("TZ", kBerlin);
  const Now now = Now::at(kNow, TimeZone::system());
  // Asserted rather than expected, since each row below is worded relative to this date.
  ASSERT_EQ(now.today, (CivilDate{2025, 3, 12}));

  struct Case {
    uint64_t at;
    const char* day;
    const char* day_and_time;
    const char* time_of;
    const char* hour_of;
  };
  // Rows follow the field order of Case. The dated time_of texts carry no year, even for 2024 and
  // 9999, whereas day adds one whenever it differs from today's.
  const Case cases[] = {
      // 08:05:03 today.
      {1'741'763'103'000, "Today", "today at 08:05", "08:05:03", "08:05"},
      // 00:30 today in Berlin is still yesterday in UTC.
      {1'741'735'800'000, "Today", "today at 00:30", "00:30:00", "00:30"},
      {1'741'733'940'000, "Yesterday", "yesterday at 23:59", "Mar 11 23:59", "23:59"},
      // Six days ago is named by its weekday, seven by its date.
      {1'741'248'300'000, "Thursday", "Thursday at 09:05", "Mar 6 09:05", "09:05"},
      {1'741'161'900'000, "Mar 5", "Mar 5 at 09:05", "Mar 5 09:05", "09:05"},
      // Tomorrow has no weekday either.
      {1'741'853'100'000, "Mar 13", "Mar 13 at 09:05", "Mar 13 09:05", "09:05"},
      {1'735'632'300'000, "Dec 31, 2024", "Dec 31, 2024 at 09:05", "Dec 31 09:05", "09:05"},
      // Summer time: two hours east of UTC.
      {1'751'371'402'750, "Jul 1", "Jul 1 at 14:03", "Jul 1 14:03", "14:03"},
      // The last time that can be shown, and the first that cannot.
      {kLatestShown, "Dec 30, 9999", "Dec 30, 9999 at 23:00", "Dec 30 23:00", "23:00"},
      {kLatestShown + 1, "", "", "", ""},
      {UINT64_MAX, "", "", "", ""},
  };
  for (const auto& c : cases) {
    // Four expectations share these lines for all rows; the trace tells which moment failed.
    SCOPED_TRACE(c.at);
    EXPECT_EQ(now.day(c.at), c.day);
    EXPECT_EQ(now.day_and_time(c.at), c.day_and_time);
    EXPECT_EQ(now.time_of(c.at), c.time_of);
    EXPECT_EQ(now.hour_of(c.at), c.hour_of);
  }

  // A moment tomorrow in the next year shows its year.
  const Now new_year_eve = Now::at(1'767'178'800'000, TimeZone::system());
  // One day ahead gives days_ago -1, so neither "Yesterday" nor a weekday applies, and 2026
  // differs from today's 2025.
  EXPECT_EQ(new_year_eve.day(1'767'254'700'000), "Jan 1, 2026");
  EXPECT_EQ(new_year_eve.day_and_time(1'767'254'700'000), "Jan 1, 2026 at 09:05");
  EXPECT_EQ(new_year_eve.days_ago(CivilDate{2026, 1, 1}), -1);
  // The span from 2024-12-31 to 2025-12-31 holds no 29 February, hence 365.
  EXPECT_EQ(new_year_eve.days_ago(CivilDate{2024, 12, 31}), 365);

  // A "now" that cannot be shown has no today: dates always carry their year.
  const Now far = Now::at(kLatestShown + 1, TimeZone::system());
  EXPECT_EQ(far.today, std::nullopt);
  EXPECT_EQ(far.days_ago(CivilDate{2025, 3, 12}), std::nullopt);
  EXPECT_EQ(far.day(1'741'763'103'000), "Mar 12, 2025");
  // With no today to compare against, time_of() takes the dated form, without seconds.
  EXPECT_EQ(far.time_of(1'741'763'103'000), "Mar 12 08:05");
}

TEST(TimeWording, ZonesGiveTheLocalClockAndItsOffset) {
  korl_test::ScopedEnv tz("TZ", kBerlin);
  auto summer = zoned(1'751'371'402'750, TimeZone::system());
  ASSERT_TRUE(summer);
  // The defaulted comparison covers every field, including the offset: 7200 is the two hours of
  // summer time.
  EXPECT_EQ(*summer, (Zoned{{2025, 7, 1}, 14, 3, 22, 750'000'000, 7200}));
  auto utc = zoned(1'751'371'402'750, TimeZone::coordinated());
  ASSERT_TRUE(utc);
  EXPECT_EQ(*utc, (Zoned{{2025, 7, 1}, 12, 3, 22, 750'000'000, 0}));
  EXPECT_EQ(zoned(kLatestShown + 1, TimeZone::coordinated()), std::nullopt);

  // Tenths are cut, not rounded: 099 ms shows .0, and 999 ms shows .9 without carrying into the
  // next second. Moment 0 reads 01:00 because the rule puts winter one hour east.
  const std::pair<uint64_t, std::string> clocks[] = {
      {1'751'371'402'750, "14:03:22.7"}, {1'751'371'402'099, "14:03:22.0"},
      {1'741'763'103'999, "08:05:03.9"}, {0, "01:00:00.0"},
      {kLatestShown + 1, "--:--:--.-"},
  };
  for (const auto& [at, want] : clocks) EXPECT_EQ(clock(at, TimeZone::system()), want) << at;
  EXPECT_EQ(clock(1'751'371'402'750, TimeZone::coordinated()), "12:03:22.7");

  // A zone the system cannot read is UTC, and nothing fails.
  korl_test::ScopedEnv unknown("TZ", "Nowhere/Bogus");
  // Only the zone of this value is used, so the real clock cannot affect the results. The call
  // also makes the C library read the changed TZ.
  const Now now = Now::system();
  EXPECT_EQ(clock(1'751'371'402'750, now.tz), "12:03:22.7");
  // The utc flag is false here, so this 0 comes from the C library's own fallback and not from the
  // shortcut in zoned().
  EXPECT_EQ(zoned(1'751'371'402'750, now.tz)->offset, 0);
}

TEST(TimeWording, AgesAndLengthsCutAtTheirUnits) {
  // Larger than the greatest age in the table, about 2.6 billion ms, so now - elapsed cannot wrap
  // below zero.
  const uint64_t now = 10'000'000'000;
  const std::pair<uint64_t, std::string> ages[] = {
      {0, "just now"},         {59'999, "just now"},
      {60'000, "1 min ago"},   {3'599'999, "59 min ago"},
      {3'600'000, "1 h ago"},  {86'399'999, "23 h ago"},
      {86'400'000, "1 d ago"}, {30 * 86'400'000ULL + 5, "30 d ago"},
  };
  for (const auto& [elapsed, want] : ages) EXPECT_EQ(ago(now - elapsed, now), want) << elapsed;
  EXPECT_EQ(ago(now + 5'000'000, now), "just now") << "a moment after now";

  // Covers the last value before each unit and the first one in it. 187'500 loses its half second,
  // 3'659'999 its 59 seconds, and 100 hours stay hours because length() has no unit for days.
  const std::pair<uint64_t, std::string> lengths[] = {
      {0, "under a second"},
      {999, "under a second"},
      {1'000, "1 s"},
      {59'999, "59 s"},
      {60'000, "1 min"},
      {61'000, "1 min 1 s"},
      {187'500, "3 min 7 s"},
      {3'599'999, "59 min 59 s"},
      {3'600'000, "1 h"},
      {3'659'999, "1 h"},
      {3'660'000, "1 h 1 min"},
      {7'500'000, "2 h 5 min"},
      {100 * 3'600'000ULL, "100 h"},
  };
  for (const auto& [ms, want] : lengths) EXPECT_EQ(length(ms), want) << ms;
}

TEST(TimeWording, NumbersIgnoreThePersonsLocale) {
  korl_test::TempDir dir;
  korl_test::ScopedEnv locpath("LOCPATH", std::nullopt);
  korl_test::ScopedEnv tz("TZ", kBerlin);
  // The skip returns from the test here, so a machine without such a locale reports it as skipped,
  // not failed.
  if (!korl_test::decimal_comma_locale(dir, locpath)) GTEST_SKIP() << "no German locale can be made here";
  const Now now = Now::at(kNow, TimeZone::system());
  // The point is a literal between two integers, so a locale with a decimal comma has nothing to
  // change.
  EXPECT_EQ(clock(1'751'371'402'750, now.tz), "14:03:22.7");
  EXPECT_EQ(length(7'500'000), "2 h 5 min");
  EXPECT_EQ(now.day(1'741'248'300'000), "Thursday");
  EXPECT_EQ(now.day(1'735'632'300'000), "Dec 31, 2024");
  // setlocale acts on the whole process, so tests run later would otherwise inherit the locale
  // left in force.
  std::setlocale(LC_ALL, "C");
}

TEST(TimeWording, FoldersBelowHomeAreShortened) {
  korl_test::TempHome home;
  const auto h = home.home();
  // Besides the home itself, the rows cover trailing separators, a sibling whose name merely
  // starts with the home's, a parent with fewer components, and a relative path. The last row has
  // a byte that is not valid UTF-8, which must come out as U+FFFD.
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {h, "~"},
      {h.string() + "/", "~"},
      {h / "projects" / "blink", "~/projects/blink"},
      {h / "projects/", "~/projects"},
      // Same letters, another folder.
      {h.string() + "2/blink", h.string() + "2/blink"},
      {h.parent_path(), h.parent_path().string()},
      {"/opt/firmware", "/opt/firmware"},
      {"projects/blink", "projects/blink"},
      {h / "caf\xff", "~/caf\xEF\xBF\xBD"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(abbreviate(path), want) << path;
}

}  // namespace
}  // namespace korl_desktop::live
