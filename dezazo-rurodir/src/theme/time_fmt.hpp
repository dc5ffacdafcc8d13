// The short Italian time labels of the window: a message's local clock time and a day label
// relative to today, both in the system's local time zone.
#pragma once

#include <cstdint>
#include <string>

namespace pomeli {

// The last millisecond of the largest date the calendar supports.
inline constexpr std::uint64_t latest_formattable_ms = 185480451503999999ull;

// "%H:%M" in local time, or "--:--" for an instant the calendar cannot hold.
std::string format_clock_time(std::uint64_t ms);
// The clock time for today or later, the weekday for 1 to 6 calendar days back, else day and
// month ("5 gen").
std::string format_day_label(std::uint64_t ms);
// The same, against a given "now" (ms since the epoch) instead of the system clock.
std::string format_day_label_at(std::uint64_t ms, std::int64_t now_ms);

} // namespace pomeli
