// The order of one room-list pass's session events, and when a room order is sent again.
#include "zidaru-zozado/src/channel/session_events.hpp"

#include "zidaru-zozado/tests/support/event_shape.hpp"

#include <gtest/gtest.h>

namespace pomeli::engine {
namespace {

namespace se = session_event;
using domain::RoomKey;

// The account is 1 to match the room keys used in the tests.
RoomSummaryRecord summary(std::string room_id) {
    RoomSummaryRecord r;
    r.room_id = std::move(room_id);
    r.account_id = 1;
    r.name = r.room_id;
    return r;
}

TEST(RoomListPassTest, UpdatesThenRemovalsThenChangedOrderThenActivity) {
    std::optional<std::vector<RoomKey>> last_order;
    RoomListPass pass;
    // The removal is put first on purpose: the events must come out with updates ahead of it,
    // while the two updates keep their own order.
    pass.summary_changes = {se::RoomRemoved{"!gone", 1}, se::RoomUpdated{summary("!a")},
                            se::RoomUpdated{summary("!b")}};
    pass.order = {{"!a", 1}, {"!b", 1}};
    pass.active_rooms = {{"!b", 1}};

    EXPECT_EQ(event_shape(room_list_pass_events(pass, last_order)),
              (std::vector<std::string>{"U !a", "U !b", "R !gone", "O 2", "A !b"}));
    // The caller owns the remembered order and the call writes the sent one back into it; the next
    // pass is compared with that.
    ASSERT_TRUE(last_order.has_value());
    EXPECT_EQ(*last_order, pass.order);
}

TEST(RoomListPassTest, AnUnchangedOrderIsNotSentAgain) {
    std::optional<std::vector<RoomKey>> last_order;
    RoomListPass first;
    first.order = {{"!a", 1}, {"!b", 1}};
    EXPECT_EQ(event_shape(room_list_pass_events(first, last_order)),
              (std::vector<std::string>{"O 2"}));

    // The copy has the same order, and last_order still holds it from the first call, so just the
    // activity event is left.
    RoomListPass same = first;
    same.active_rooms = {{"!a", 1}};
    EXPECT_EQ(event_shape(room_list_pass_events(same, last_order)),
              (std::vector<std::string>{"A !a"}));
}

// Two orders are equal when they have the same keys in the same places. A key is room and account
// together, so "!b" under account 2 is another entry than "!b" under account 1.
TEST(RoomListPassTest, OrderDiffersByPositionAccountOrLength) {
    const std::vector<RoomKey> base = {{"!a", 1}, {"!b", 1}};
    EXPECT_FALSE(room_order_differs(base, base));
    EXPECT_TRUE(room_order_differs(base, {{"!b", 1}, {"!a", 1}}));
    EXPECT_TRUE(room_order_differs(base, {{"!a", 1}, {"!b", 2}}));
    EXPECT_TRUE(room_order_differs(base, {{"!a", 1}}));
    // An empty order also differs from a filled one, so the comparison must not stop at the
    // entries both have.
    EXPECT_TRUE(room_order_differs({}, base));
}

} // namespace
} // namespace pomeli::engine
