// Which live-history updates the UI takes: only the pending request's, with its own clear
// flag; a missing or foreign page is a failure; a closed channel fails the request at once.
#include "dezazo-rurodir/src/timeline/live_history.hpp"

#include <gtest/gtest.h>

namespace pomeli {
namespace {

using engine::LiveHistoryPage;
using engine::LiveHistoryUpdate;
using engine::RequestSlot;
using engine::RequestTicket;

const domain::RoomKey room{"!r:example.org", 1};

LiveHistoryUpdate with_page(const RequestTicket& key, const RequestTicket& page_key) {
    return LiveHistoryUpdate{key, LiveHistoryPage{page_key, {}, std::nullopt}};
}

TEST(LiveHistoryTest, AnUpdateForThePendingRequestWithItsPageSucceeds) {
    RequestSlot slot;
    const auto pending = slot.begin_request(room);
    ASSERT_TRUE(pending);
    EXPECT_EQ(judge_live_history_update(pending, with_page(*pending, *pending)),
              LiveHistoryVerdict::page);
    EXPECT_EQ(judge_live_history_update(pending, LiveHistoryUpdate{*pending, std::nullopt}),
              LiveHistoryVerdict::failed);
}

TEST(LiveHistoryTest, AnAnswerToAReplacedRequestIsIgnoredEvenForTheSameRoom) {
    RequestSlot slot;
    const auto old_request = slot.begin_request(room);
    const auto pending = slot.begin_request(room);
    ASSERT_TRUE(old_request && pending);
    EXPECT_TRUE(old_request->cancelled()) << "a newer request sets the older one's flag";

    EXPECT_EQ(judge_live_history_update(pending, with_page(*old_request, *old_request)),
              LiveHistoryVerdict::dropped);
    // The right number with the old flag object is still not the pending request.
    RequestTicket forged = *old_request;
    forged.number = pending->number;
    EXPECT_EQ(judge_live_history_update(pending, with_page(forged, forged)),
              LiveHistoryVerdict::dropped);
}

TEST(LiveHistoryTest, KeyMismatchesAreDroppedAndAForeignPageIsAFailure) {
    RequestSlot slot;
    const auto pending = slot.begin_request(room);
    ASSERT_TRUE(pending);

    RequestTicket other_account = *pending;
    other_account.key.account_id = 2;
    RequestTicket other_room = *pending;
    other_room.key.room_id = "!s:example.org";
    RequestTicket other_number = *pending;
    other_number.number += 1;
    RequestTicket fresh_flag = *pending;
    fresh_flag.cancel = std::make_shared<std::atomic<std::uint8_t>>(0);
    for (const auto& key : {other_account, other_room, other_number, fresh_flag}) {
        EXPECT_EQ(judge_live_history_update(pending, with_page(key, key)),
                  LiveHistoryVerdict::dropped);
        EXPECT_EQ(judge_live_history_update(pending, with_page(*pending, key)),
                  LiveHistoryVerdict::failed);
    }
    EXPECT_EQ(judge_live_history_update(std::nullopt, with_page(*pending, *pending)),
              LiveHistoryVerdict::dropped);
}

TEST(LiveHistoryTest, AClosedChannelTurnsThePendingRequestIntoAFailureAtOnce) {
    RequestSlot slot;
    const auto pending = slot.begin_request(room);
    ASSERT_TRUE(pending);
    const engine::LiveHistoryRequest request{*pending, std::string("anchor-1"), false};
    const LiveHistoryUpdate local = local_live_history_failure(request);
    EXPECT_FALSE(local.page.has_value());
    EXPECT_EQ(judge_live_history_update(pending, local), LiveHistoryVerdict::failed);
}

} // namespace
} // namespace pomeli
