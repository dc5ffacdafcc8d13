// Ending the program on a broken invariant.
#include "matrix-domain/src/invariant.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

namespace pomeli::domain {

void fatal(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

std::uint64_t next_or_exhausted(std::uint64_t& counter, std::string_view name) {
    if (counter == std::numeric_limits<std::uint64_t>::max())
        fatal(std::string(name) + " exhausted");
    return ++counter;
}

std::uint64_t next_or_exhausted(std::atomic<std::uint64_t>& counter, std::string_view name) {
    auto current = counter.load(std::memory_order_relaxed);
    do {
        if (current == std::numeric_limits<std::uint64_t>::max())
            fatal(std::string(name) + " exhausted");
    } while (!counter.compare_exchange_weak(current, current + 1, std::memory_order_relaxed));
    return current + 1;
}

} // namespace pomeli::domain
