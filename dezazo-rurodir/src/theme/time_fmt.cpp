// Local clock times and day labels through the C library's time zone conversion: GCC 12 has no
// time zone database in <chrono>, and localtime_r follows TZ and /etc/localtime as users expect.
#include "dezazo-rurodir/src/theme/time_fmt.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string_view>

namespace pomeli {
namespace {

// Timestamps in milliseconds become short Italian labels here. Both the clock label and the day
// label convert through local_tm_of_ms, which yields nothing for an instant past the supported
// range, and the callers turn that absence into a placeholder. The day label also converts "now",
// reduces both moments to local calendar day numbers and lets their difference choose between
// clock time, weekday name and day with month.
constexpr std::array<std::string_view, 7> weekday_names = {
    "lunedì", "martedì", "mercoledì", "giovedì", "venerdì", "sabato", "domenica"};
constexpr std::array<std::string_view, 12> month_abbreviations = {
    "gen", "feb", "mar", "apr", "mag", "giu", "lug", "ago", "set", "ott", "nov", "dic"};

constexpr std::string_view unknown_time = "--:--";

std::optional<std::tm> local_tm(std::int64_t seconds) {
    const auto t = static_cast<std::time_t>(seconds);
    // Casting back catches a time_t too narrow for the value, which would otherwise name a
    // different moment.
    if (static_cast<std::int64_t>(t) != seconds)
        return std::nullopt;
    std::tm out{};
    if (localtime_r(&t, &out) == nullptr)
        return std::nullopt;
    return out;
}

std::optional<std::tm> local_tm_of_ms(std::uint64_t ms) {
    if (ms > latest_formattable_ms)
        return std::nullopt;
    return local_tm(static_cast<std::int64_t>(ms / 1000));
}

// Days since 1970-01-01 of a proleptic Gregorian date, so that "yesterday" is a calendar step
// and not 24 hours.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so the leap day falls last. 1970-01-01 gives y 1969, era 4,
    // yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
    y -= m <= 2;
    // Subtracting 399 makes the truncating division round down for negative years, which keeps yoe
    // within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::int64_t local_day(const std::tm& tm) {
    return days_from_civil(static_cast<std::int64_t>(tm.tm_year) + 1900,
                           static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday));
}

std::string clock_text(const std::tm& tm) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%02d:%02d", tm.tm_hour, tm.tm_min);
    return buffer;
}

// Plain division truncates towards zero: -1 ms over 1000 would give second 0, where this gives -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

} // namespace

std::string format_clock_time(std::uint64_t ms) {
    const auto tm = local_tm_of_ms(ms);
    if (!tm)
        return std::string(unknown_time);
    return clock_text(*tm);
}

std::string format_day_label(std::uint64_t ms) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return format_day_label_at(ms,
                               std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

std::string format_day_label_at(std::uint64_t ms, std::int64_t now_ms) {
    const auto now = local_tm(floor_div(now_ms, 1000));
    const auto then = local_tm_of_ms(ms);
    if (!now || !then)
        return format_clock_time(ms);
    const std::int64_t days_back = local_day(*now) - local_day(*then);
    if (days_back <= 0)
        return clock_text(*then);
    // Seven days back would repeat today's weekday name. tm_wday counts from Sunday, the table
    // from Monday: Sunday is (0 + 6) % 7 = 6, "domenica".
    if (days_back <= 6)
        return std::string(weekday_names[static_cast<std::size_t>((then->tm_wday + 6) % 7)]);
    return std::to_string(then->tm_mday) + " " +
           std::string(month_abbreviations[static_cast<std::size_t>(then->tm_mon)]);
}

} // namespace pomeli
