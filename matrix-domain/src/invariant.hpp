// The one way a broken invariant ends the program, and the process-wide counters that must
// never wrap (navigation revisions, request numbers, ...), which end it the same way.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace pomeli::domain {

// Prints the fixed message on standard error and aborts. Never returns.
[[noreturn]] void fatal(std::string_view message);

// Adds one to a counter that must never wrap; at its end the program stops with
// "<name> exhausted" rather than reuse a number that may still be in flight.
std::uint64_t next_or_exhausted(std::uint64_t& counter, std::string_view name);
std::uint64_t next_or_exhausted(std::atomic<std::uint64_t>& counter, std::string_view name);

} // namespace pomeli::domain
