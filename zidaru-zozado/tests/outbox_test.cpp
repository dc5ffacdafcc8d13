// The outbox's pending map and its transaction identifiers.
#include "zidaru-zozado/src/outbox/outbox.hpp"

#include <gtest/gtest.h>

#include <set>

namespace pomeli::engine {
namespace {

// The ID is used without hyphens, so a UUID's 36 characters shrink to 32 and each digit's position
// shifts with them.
TEST(NewTransactionId, IsAFreshVersionFourUuidInLowercaseHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const auto id = new_transaction_id();
        ASSERT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        // Index 12 opens the third group (8 + 4 digits before it) and holds the version. Index 16
        // opens the fourth, whose top two bits are fixed to 10, which leaves 8, 9, a or b.
        EXPECT_EQ(id[12], '4') << id;
        EXPECT_NE(std::string_view("89ab").find(id[16]), std::string_view::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(PendingSends, AreFoundByTheDesktopsIdAndCountedUnlessFailed) {
    auto outbox = new_outbox({}, 7, {});
    outbox.pending->by_key["k1"] = {"desk1", {"!r:x", "k1"}, "!r:x", false};
    // This key begins with the other entry's desktop ID, so a search that looked at keys would
    // have something to trip over. Its failed flag is what keeps the count at 1.
    outbox.pending->by_key["desk1-key"] = {"desk2", {"!r:x", "desk1-key"}, "!r:x", true};
    EXPECT_EQ(count_pending_sends(outbox), 1u);
    const auto found = find_pending_send(*outbox.pending, "desk1");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first, "k1");
    EXPECT_EQ(found->second, (QueueHandle{"!r:x", "k1"}));
    EXPECT_FALSE(find_pending_send(*outbox.pending, "k1")) << "keys are not searched";
    EXPECT_FALSE(find_pending_send(*outbox.pending, "nothing"));
}

} // namespace
} // namespace pomeli::engine
