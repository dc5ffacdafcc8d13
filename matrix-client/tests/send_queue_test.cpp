// The send queue's pause between automatic attempts: doubling from the first to the ceiling, and
// never shorter than the server asked for.
#include "matrix-client/src/send/send_queue.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace pomeli::mx {
namespace {

using namespace std::chrono_literals;

TEST(SendRetryDelay, DoublesToItsCeilingAndNeverUndercutsTheServer) {
    struct Case {
        const char* name;
        unsigned attempt;
        std::optional<std::chrono::milliseconds> retry_after;
        std::chrono::milliseconds want;
    };
    const Case cases[] = {
        {"first failure", 1, std::nullopt, 2s},
        {"second", 2, std::nullopt, 4s},
        {"fourth", 4, std::nullopt, 16s},
        {"fifth reaches the ceiling", 5, std::nullopt, 30s},
        {"many more stay there", 40, std::nullopt, 30s},
        {"a shorter server wait changes nothing", 2, 1500ms, 4s},
        {"a longer server wait wins", 1, 4500ms, 4500ms},
        {"also past the ceiling", 9, 45s, 45s},
        {"a day at most, whatever the server says", 1, std::chrono::hours(1000),
         std::chrono::hours(24)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(send_retry_delay(c.attempt, c.retry_after, 2s, 30s), c.want);
    }
}

} // namespace
} // namespace pomeli::mx
