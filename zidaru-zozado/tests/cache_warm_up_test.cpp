// Which rooms the cache warm-up prepares, and in which order; when it clears the event cache
// first, and which picked rooms it skips as warm already.
#include "zidaru-zozado/src/sync/cache_warm_up.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pomeli::engine {
namespace {

// Rooms "r1" … "rN" in the client's order; `recency(i)` and `unread(i)` of room i (1-based).
template <class Recency, class Unread>
std::vector<WarmCandidate> rooms(int count, Recency recency, Unread unread) {
    std::vector<WarmCandidate> out;
    // Counting starts at 1 so that the index passed to `recency` and `unread` is also the number
    // in the name: a case that tests i == 29 speaks of the room "r29".
    for (int i = 1; i <= count; ++i)
        out.push_back({"r" + std::to_string(i), static_cast<std::uint64_t>(recency(i)), unread(i)});
    return out;
}

// Turns room numbers into the expected names in the order given, so {3, 2, 1} becomes "r3", "r2",
// "r1". The order matters, as the lists are compared as whole vectors.
std::vector<std::string> names(std::initializer_list<int> numbers) {
    std::vector<std::string> out;
    for (int n : numbers)
        out.push_back("r" + std::to_string(n));
    return out;
}

TEST(PickWarmRooms, UnreadRoomsFirstThenTheMostRecentOthers) {
    // The stamp is the room's own number, so the highest number is the most recent room and an
    // expected list counts down within each group.
    const auto newer_later = [](int i) { return i; };
    const auto none = [](int) { return false; };
    struct Case {
        std::string_view name;
        std::vector<WarmCandidate> candidates;
        std::vector<std::string> want;
    };
    // Unread rooms and the others fill separate shares. With 3 unread rooms of 30 the pick is
    // those 3 and then 30 down to 21, 13 in all. With rooms 1 to 15 unread it is 15 down to 6 and
    // then 30 down to 21, 20 in all, while the unread rooms 5 to 1 are left out.
    const Case cases[] = {
        {"no rooms", {}, {}},
        {"fewer rooms than the limit", rooms(3, newer_later, none), names({3, 2, 1})},
        {"30 rooms, 3 unread among the oldest",
         rooms(30, newer_later, [](int i) { return i == 2 || i == 5 || i == 7; }),
         names({7, 5, 2, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21})},
        {"30 rooms, an unread one among the most recent is taken once",
         rooms(30, newer_later, [](int i) { return i == 29 || i == 1; }),
         names({29, 1, 30, 28, 27, 26, 25, 24, 23, 22, 21})},
        {"15 unread rooms: ten of them, then the ten most recent not taken",
         rooms(30, newer_later, [](int i) { return i <= 15; }),
         names({15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21})},
        {"no stamp counts as oldest and keeps the client's order",
         rooms(
             4, [](int i) { return i == 3 ? 5 : 0; }, none),
         names({3, 1, 2, 4})},
        {"equal stamps keep the client's order",
         rooms(
             3, [](int) { return 7; }, none),
         names({1, 2, 3})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pick_warm_rooms(c.candidates, warm_up::pick_limit), c.want);
    }
}

TEST(WarmUpChoices, ClearingTheCacheAndSkippingAWarmRoomAtTheirBoundaries) {
    struct Case {
        std::string_view name;
        bool got;
        bool want;
    };
    // Each `got` is computed while the table is built. 256 MiB is 256 × 1024 × 1024 = 268,435,456
    // bytes, and that size is still kept, so the size limit is exclusive, while the limit of 25
    // stored events already counts as warm. An unknown size keeps the store, but an unknown count
    // warms the room.
    const Case cases[] = {
        {"a store of unknown size is kept", clears_event_cache(std::nullopt), false},
        {"an empty store is kept", clears_event_cache(0), false},
        {"a store of exactly 256 MiB is kept", clears_event_cache(268'435'456), false},
        {"a store one byte larger is cleared", clears_event_cache(268'435'457), true},
        {"a room whose count cannot be read is warmed", needs_warming(std::nullopt), true},
        {"a room with no stored event is warmed", needs_warming(0), true},
        {"a room with 24 stored events is warmed", needs_warming(24), true},
        {"a room with 25 stored events is skipped", needs_warming(25), false},
        {"a room with 1000 stored events is skipped", needs_warming(1000), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
}

} // namespace
} // namespace pomeli::engine
