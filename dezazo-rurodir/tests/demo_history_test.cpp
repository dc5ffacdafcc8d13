// The offline demonstration's fixture messages and history operations.
#include "dezazo-rurodir/src/timeline/demo_history.hpp"

#include "dezazo-rurodir/src/room_list/demo_rooms.hpp"
#include "dezazo-rurodir/src/timeline/links.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace pomeli {
namespace {

const domain::RoomKey demo_room{"!offline-demo-1:" + std::string(demo_server), 0};

// Expected ids are built from the same constant as the room key, so they follow a change of the
// demo server's name.
std::string server_suffix() {
    return ":" + std::string(demo_server);
}

TEST(DemoMessages, FixtureRowsByIndex) {
    // The index counts from 0 and the visible number from 1: index 0 is "$demo-1" and "Evento
    // 00001".
    const auto rows = demo_fixture_messages(demo_room, 0, 5);
    ASSERT_EQ(rows.size(), 5u);

    EXPECT_EQ(rows[0].identity,
              (RowIdentity{RowKind::event, "$demo-1" + server_suffix(), demo_room.room_id, 0}));
    EXPECT_EQ(rows[0].text, "Evento 00001 · Una fixture offline, nessun messaggio di rete.");
    EXPECT_EQ(rows[0].meta_line, "00:00");
    ASSERT_TRUE(rows[0].sender);
    EXPECT_EQ(rows[0].sender->user_id, "@bruno" + server_suffix());
    EXPECT_FALSE(rows[0].sender->display_name);
    EXPECT_FALSE(rows[0].own_message);
    EXPECT_FALSE(rows[0].confirmed);
    EXPECT_EQ(rows[0].delivery_state, DeliveryState::on_server);

    // An own message carries no sender at all, unlike row 0, which has a sender but no display
    // name.
    EXPECT_FALSE(rows[1].sender);
    EXPECT_TRUE(rows[1].own_message);
    const std::string prefix = "Evento 00002 · ";
    // Sizes are in bytes and the middle dot takes two, so the prefix is 16 bytes and the whole
    // text 604.
    EXPECT_EQ(rows[1].text.size(), prefix.size() + 588);

    ASSERT_TRUE(rows[2].sender);
    EXPECT_EQ(rows[2].sender->display_name, "Anna");
    // One minute per row, in milliseconds: index 2 gives 2 * 60000.
    EXPECT_EQ(rows[2].server_time, 120000u);
    EXPECT_NE(rows[2].text.find("Prima riga esplicita.\nSeconda riga"), std::string::npos);

    // The link body: one address opens, the javascript one is not a link at all.
    const auto links = find_links(rows[4].text);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].address.rfind("https://", 0), 0u);
    EXPECT_NE(rows[4].text.find("Non apribile: javascript:alert(1)"), std::string::npos);
}

TEST(DemoMessages, ClockLabelsWrapAroundTheDay) {
    // Index 1439 is 23 * 60 + 59, the last minute of the day. The next row's clock returns to
    // 00:00 while its number goes on to 01441.
    const auto rows = demo_fixture_messages(demo_room, 1439, 2);
    EXPECT_EQ(rows[0].meta_line, "23:59");
    EXPECT_EQ(rows[1].meta_line, "00:00");
    EXPECT_EQ(rows[1].text.substr(0, 12), "Evento 01441");
}

TEST(DemoMessages, EventCountFromTheEnvironment) {
    struct Case {
        const char* value;
        std::size_t want;
    };
    // The trailing space in "10000 " is enough to fall back to 2000; the digits before it are not
    // used. A null value means the variable is unset.
    const Case cases[] = {{"10000", 10000}, {"2000", 2000}, {"10000 ", 2000}, {nullptr, 2000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            ::setenv("DEZAZO_RURODIR_DEMO_EVENTS", c.value, 1);
        else
            ::unsetenv("DEZAZO_RURODIR_DEMO_EVENTS");
        EXPECT_EQ(demo_event_count(), c.want);
    }
    ::unsetenv("DEZAZO_RURODIR_DEMO_EVENTS");
}

TEST(DemoHistory, PagingBackContinuesTheCountIntoThePast) {
    auto history = demo_room_history(demo_room, 10);
    EXPECT_EQ(demo_load_history(history, 25), 25u);
    // The result is the running total of older rows, not the size of this page. With the 10
    // fixtures that makes 60 rows.
    EXPECT_EQ(demo_load_history(history, 25), 50u);
    ASSERT_EQ(history.rows.size(), 60u);
    // Older ids count away from the fixtures, so the numbers fall from 50 at the top to 1 just
    // before "$demo-1", with no gap where the pages meet at rows 24 and 25.
    EXPECT_EQ(history.rows[0].identity.id, "$older-50" + server_suffix());
    EXPECT_TRUE(history.rows[0].text.starts_with("Storico 00050 · Evento 00001 · "));
    EXPECT_EQ(history.rows[24].identity.id, "$older-26" + server_suffix());
    EXPECT_EQ(history.rows[25].identity.id, "$older-25" + server_suffix());
    EXPECT_EQ(history.rows[49].identity.id, "$older-1" + server_suffix());
    EXPECT_EQ(history.rows[50].identity.id, "$demo-1" + server_suffix());
}

TEST(DemoHistory, SimulatedMessagesFollowTheShownOnes) {
    auto history = demo_room_history(demo_room, 10);
    demo_load_history(history, 25);
    demo_simulate_received(history, 2);
    ASSERT_EQ(history.rows.size(), 37u);
    // Numbering goes on from the 10 fixtures; the 25 older rows shift the position to 35 but not
    // the id.
    EXPECT_EQ(history.rows[35].identity.id, "$demo-11" + server_suffix());
    EXPECT_EQ(history.rows[36].identity.id, "$demo-12" + server_suffix());
    EXPECT_EQ(history.rows[36].text.substr(0, 25), "Ricezione simulata 00012 ");
    // The label follows the place within the simulated batch: the second row reads 00:01, although
    // it is number 12.
    EXPECT_EQ(history.rows[36].meta_line, "00:01");
}

TEST(DemoHistory, LocalMessagesAndTheirDeliveryControls) {
    auto history = demo_room_history(demo_room, 3);
    demo_append(history, "primo");
    demo_append(history, "secondo");
    ASSERT_EQ(history.rows.size(), 5u);
    // A reference into the row vector, so it is taken after both appends, which could have moved
    // the rows. The marking calls below change a row in place.
    const TimelineRow& first = history.rows[3];
    EXPECT_EQ(first.identity, (RowIdentity{RowKind::local, "demo-local-1", demo_room.room_id, 0}));
    EXPECT_EQ(history.rows[4].identity.id, "demo-local-2");
    EXPECT_EQ(first.meta_line, "locale");
    EXPECT_EQ(first.delivery_state, DeliveryState::pending);
    EXPECT_EQ(first.server_time, 0u);
    EXPECT_TRUE(first.own_message);

    const RowIdentity id = first.identity;
    // Pending and failed lead only to each other: marking a row with the state it already has
    // returns false.
    EXPECT_FALSE(demo_mark_pending(history.rows, id));
    EXPECT_TRUE(demo_mark_failed(history.rows, id));
    EXPECT_EQ(history.rows[3].delivery_state, DeliveryState::failed);
    EXPECT_FALSE(demo_mark_failed(history.rows, id));
    EXPECT_TRUE(demo_mark_pending(history.rows, id));
    EXPECT_EQ(history.rows[3].delivery_state, DeliveryState::pending);
    // A fixture row is on the server already; nothing moves it.
    EXPECT_FALSE(demo_mark_failed(history.rows, history.rows[0].identity));
    // A default identity matches no row and is refused in the same way.
    EXPECT_FALSE(demo_mark_failed(history.rows, RowIdentity{}));
}

TEST(DemoHistoryDeathTest, CounterOverflowStopsTheProgram) {
    auto history = demo_room_history(demo_room, 0);
    // Set directly, as no test could load that many rows. Adding 2 to the maximum less 1 would
    // wrap to 0. The death check runs in a child process, so this history is still usable for the
    // second counter, where adding 1 is enough.
    history.demo_loaded = UINT64_MAX - 1;
    EXPECT_DEATH(demo_load_history(history, 2), "demo count overflow");
    history.demo_sent = UINT64_MAX;
    EXPECT_DEATH(demo_append(history, "x"), "demo count overflow");
}

} // namespace
} // namespace pomeli
