// Single-request slots: cancellation of superseded requests and reply matching.
#include "zidaru-zozado/src/worker/request_slot.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace pomeli::engine {
namespace {

const domain::RoomKey room{"!a:example.org", 1};

TEST(RequestSlot, ANewRequestCancelsTheOneBeforeAndOnlyItsReplyMatches) {
    RequestSlot slot;
    auto first = slot.begin_request(room);
    // The second request sets the flag the first ticket already holds. Ticket and slot share that
    // flag, so work in progress sees the cancellation without asking the slot.
    auto second = slot.begin_request(room);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->number, 0u);
    EXPECT_EQ(second->number, 1u);
    EXPECT_TRUE(first->cancelled());
    EXPECT_FALSE(second->cancelled());
    EXPECT_FALSE(slot.matches(*first));
    EXPECT_TRUE(slot.matches(*second));
}

TEST(RequestSlot, RepliesThatDifferInAnyPartAreDropped) {
    RequestSlot slot;
    auto ticket = *slot.begin_request(room);

    struct Case {
        const char* name;
        RequestTicket reply;
    };
    // A new slot also counts from 0, so this ticket equals the other in room and number, and both
    // flags are unset. Only the identity of the flag tells them apart.
    RequestSlot earlier_slot;
    auto same_number_other_flag = *earlier_slot.begin_request(room);
    // Each row spoils one part of a valid reply and keeps the rest. The row with a null flag also
    // requires matches to cope without reading through it.
    const Case cases[] = {
        {"other room", {{"!b:example.org", 1}, ticket.cancel, ticket.number}},
        {"other account", {{room.room_id, 2}, ticket.cancel, ticket.number}},
        {"other number", {room, ticket.cancel, ticket.number + 1}},
        {"equal number from another slot", same_number_other_flag},
        {"no flag", {room, nullptr, ticket.number}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(slot.matches(c.reply));
    }
    // The unchanged ticket still matches, so the rejected replies left the slot as it was.
    EXPECT_TRUE(slot.matches(ticket));
    ticket.cancel->store(1);
    EXPECT_FALSE(slot.matches(ticket)) << "a set flag never matches";
}

TEST(RequestSlot, TheLargestNumberIsGivenOnceThenTheSlotRefuses) {
    RequestSlot slot;
    // After 2^64 - 1 the counter would wrap to 0 and give out numbers a second time, hence the
    // refusal.
    slot.set_next_number_for_test(std::numeric_limits<std::uint64_t>::max());
    auto last = slot.begin_request(room);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->number, std::numeric_limits<std::uint64_t>::max());
    // The refusal has to be decided before the previous request is cancelled, or the caller would
    // lose both.
    EXPECT_FALSE(slot.begin_request(room));
    EXPECT_FALSE(last->cancelled()) << "a refused request leaves the one in flight alone";
    EXPECT_TRUE(slot.matches(*last));
}

TEST(RequestSlot, CancelSetsTheFlagAndForgetsTheRequest) {
    RequestSlot slot;
    auto ticket = *slot.begin_request(room);
    // The ticket was copied out earlier, yet it sees the cancellation through the shared flag.
    slot.cancel();
    EXPECT_TRUE(ticket.cancelled());
    EXPECT_FALSE(slot.in_flight());
}

} // namespace
} // namespace pomeli::engine
