// Clock times and day labels in a fixed time zone.
#include "dezazo-rurodir/src/theme/time_fmt.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace pomeli {
namespace {

// Each test names its own zone; POSIX zone strings need no time zone database.
class TimeLabels : public ::testing::Test {
  protected:
    // The 1 lets setenv replace a zone set earlier in the same test, which the table loop relies
    // on. tzset then makes the C library read TZ again; without it the old zone could stay in
    // force.
    void use_zone(const char* zone) {
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // The environment belongs to the whole process, so the zone is removed after each test, even
    // one that stopped at a failed assertion. Otherwise the next test would inherit it.
    void TearDown() override {
        ::unsetenv("TZ");
        ::tzset();
    }
};

// All in milliseconds, and signed so that the cases can subtract from noon. The formatters take
// unsigned values, hence the casts at the calls.
constexpr std::int64_t minute = 60'000;
constexpr std::int64_t hour = 60 * minute;
constexpr std::int64_t day = 24 * hour;
// Wednesday 2025-01-15 12:00 UTC.
constexpr std::int64_t wednesday_noon = 1'736'942'400'000;

TEST_F(TimeLabels, ClockTimeFollowsTheZone) {
    struct Case {
        const char* zone;
        std::uint64_t ms;
        std::string want;
    };
    // In POSIX zone strings the sign counts hours west of UTC: CET-1 is one hour ahead, so instant
    // 0 reads 01:00, and EST5 is five behind, so it reads 19:00 of the day before. The 59'999 ms
    // added to 12:05 show that seconds are cut off, not rounded up.
    const Case cases[] = {
        {"UTC0", 0, "00:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 0, "01:00"},
        {"UTC0", static_cast<std::uint64_t>(wednesday_noon + 5 * minute + 59'999), "12:05"},
        // Summer time in force at that instant, not today's offset.
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1'752'580'800'000, "14:00"}, // 2025-07-15 12:00 UTC
        {"EST5", 0, "19:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.ms));
        use_zone(c.zone);
        EXPECT_EQ(format_clock_time(c.ms), c.want);
    }
}

TEST_F(TimeLabels, InstantsPastTheCalendarShowDashes) {
    use_zone("UTC0");
    // The limit itself still formats; one millisecond more gives dashes.
    EXPECT_NE(format_clock_time(latest_formattable_ms), "--:--");
    EXPECT_EQ(format_clock_time(latest_formattable_ms + 1), "--:--");
    EXPECT_EQ(format_clock_time(UINT64_MAX), "--:--");
    EXPECT_EQ(format_day_label_at(UINT64_MAX, wednesday_noon), "--:--");
}

TEST_F(TimeLabels, DayLabelCountsCalendarDays) {
    use_zone("UTC0");
    struct Case {
        const char* name;
        std::int64_t ms;
        std::string want;
    };
    // Calendar dates decide, not elapsed hours: noon less 13 hours is Tuesday 23:00, so it gets a
    // weekday although under a day old. Six days back is still a weekday name; seven days back
    // would be Wednesday again, the same name as today, and becomes a date. A future instant gets
    // a clock time.
    const Case cases[] = {
        {"earlier today", wednesday_noon - 11 * hour, "01:00"},
        {"future", wednesday_noon + 3 * day, "12:00"},
        {"yesterday within 24 hours", wednesday_noon - 13 * hour, "martedì"},
        {"monday", wednesday_noon - 2 * day, "lunedì"},
        {"six days back", wednesday_noon - 6 * day, "giovedì"},
        {"seven days back", wednesday_noon - 7 * day, "8 gen"},
        {"first of a month is not padded", wednesday_noon - 14 * day, "1 gen"},
        {"previous year", wednesday_noon - 30 * day, "16 dic"},
        {"sunday", wednesday_noon - 3 * day, "domenica"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_day_label_at(static_cast<std::uint64_t>(c.ms), wednesday_noon), c.want);
    }
}

TEST_F(TimeLabels, DayLabelUsesLocalDates) {
    // 23:30 UTC on Tuesday is already Wednesday in Rome: today, so a clock time.
    use_zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // Noon less 12 hours is midnight, and 30 minutes before that is Tuesday 23:30 UTC. Rome is one
    // hour ahead in January, which makes it 00:30 on Wednesday.
    const std::int64_t tuesday_late_utc = wednesday_noon - 12 * hour - 30 * minute;
    EXPECT_EQ(format_day_label_at(static_cast<std::uint64_t>(tuesday_late_utc), wednesday_noon),
              "00:30");
    use_zone("UTC0");
    EXPECT_EQ(format_day_label_at(static_cast<std::uint64_t>(tuesday_late_utc), wednesday_noon),
              "martedì");
}

TEST_F(TimeLabels, DayLabelAgainstTheSystemClockShowsTodayAsClockTime) {
    use_zone("UTC0");
    // The one-argument label compares with the system clock, so the expected text can't be a
    // literal. The test compares it with the clock time of the same instant instead.
    const auto now = static_cast<std::uint64_t>(std::time(nullptr)) * 1000;
    EXPECT_EQ(format_day_label(now), format_clock_time(now));
}

} // namespace
} // namespace pomeli
