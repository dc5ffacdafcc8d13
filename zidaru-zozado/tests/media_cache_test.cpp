// The media cache: least recently used first out, the budget never passed, empty and oversized
// values refused without touching what is stored, and keys told apart by every field.
#include "zidaru-zozado/src/media/media_cache.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pomeli::engine {
namespace {

// The defaults let a test change one field of the key and leave the others equal.
MediaCacheKey key(std::string event, CachedMediaKind kind = CachedMediaKind::full,
                  std::string room = "!room:example.org", domain::AccountId account = 1) {
    return {{std::move(room), account}, std::move(event), kind};
}

std::vector<std::uint8_t> value(std::size_t size, std::uint8_t fill = 7) {
    return std::vector<std::uint8_t>(size, fill);
}

// Copies the bytes out so they can be compared with a vector. It goes through get(), so it counts
// as a use and makes the entry newest.
std::optional<std::vector<std::uint8_t>> copy_of(MediaCache& cache, const MediaCacheKey& k) {
    const auto found = cache.get(k);
    if (!found)
        return std::nullopt;
    return std::vector<std::uint8_t>(found->begin(), found->end());
}

// The refused values go to a key that already holds ten bytes, so a put that erased the old value
// before checking the new one would show. The last put needs the whole budget, which forces "$a"
// out.
TEST(MediaCache, EmptyAndOversizedValuesLeaveTheCacheAsItWas) {
    MediaCache cache;
    cache.put(key("$a"), value(10, 1));
    cache.put(key("$a"), {});
    cache.put(key("$a"), value(media_cache_budget + 1));
    EXPECT_EQ(copy_of(cache, key("$a")), value(10, 1));
    EXPECT_EQ(cache.used(), 10u);

    cache.put(key("$b"), value(media_cache_budget));
    EXPECT_EQ(cache.used(), media_cache_budget) << "exactly the budget fits, alone";
    EXPECT_FALSE(cache.get(key("$a")));
}

// After the replacement 5 + 10 = 15 bytes are used. Adding 20 makes 35, over 30, so "$b" goes and
// 25 remain. Had "$a" kept its old place, it would have gone first and "$b" would have stayed.
TEST(MediaCache, ReplacingAValueCorrectsTheUseAndMakesItNewest) {
    MediaCache cache(30);
    cache.put(key("$a"), value(10));
    cache.put(key("$b"), value(10));
    cache.put(key("$a"), value(5, 2));
    EXPECT_EQ(cache.used(), 15u);
    cache.put(key("$c"), value(20));
    EXPECT_FALSE(cache.get(key("$b"))) << "the oldest after the replacement";
    EXPECT_EQ(copy_of(cache, key("$a")), value(5, 2));
}

// The cache is full at 30. Looking up "$a" leaves "$b" as the oldest, so "$b" makes room for "$d".
TEST(MediaCache, ALookupCountsAsUse) {
    MediaCache cache(30);
    cache.put(key("$a"), value(10));
    cache.put(key("$b"), value(10));
    cache.put(key("$c"), value(10));
    ASSERT_TRUE(cache.get(key("$a")));
    cache.put(key("$d"), value(10));
    EXPECT_FALSE(cache.get(key("$b")));
    EXPECT_TRUE(cache.get(key("$a")));
    EXPECT_TRUE(cache.get(key("$c")));
    EXPECT_TRUE(cache.get(key("$d")));
    EXPECT_EQ(cache.used(), 30u);
}

// Each key after the first differs from it in one field: kind, account, room, then event, the last
// two only by the case of a letter.
TEST(MediaCache, EveryFieldOfTheKeyCounts) {
    MediaCache cache;
    const MediaCacheKey keys[] = {
        key("$event"),
        key("$event", CachedMediaKind::thumbnail),
        key("$event", CachedMediaKind::full, "!room:example.org", 2),
        key("$event", CachedMediaKind::full, "!room:example.orG"),
        key("$evenT"),
    };
    // Each value holds its own index, so two keys taken for one would show in the content as well
    // as in the count.
    for (std::uint8_t i = 0; i < std::size(keys); ++i)
        cache.put(keys[i], value(1, i));
    EXPECT_EQ(cache.size(), std::size(keys));
    for (std::uint8_t i = 0; i < std::size(keys); ++i)
        EXPECT_EQ(copy_of(cache, keys[i]), value(1, i));
}

} // namespace
} // namespace pomeli::engine
