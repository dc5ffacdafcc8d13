// Opening threads against the fixture homeserver: the root and its replies, the replies the
// account has not read, and the commands that cannot be served.
#include "zidaru-zozado/src/sync/thread_timelines.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/http/url.hpp"
#include "matrix-client/src/sync/sliding_sync_connection.hpp"
#include "zidaru-zozado/src/sync/live_history.hpp"
#include "zidaru-zozado/tests/support/signed_in_client.hpp"

#include "testing/homeserver/account_builder.hpp"
#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/homeserver/history_builder.hpp"
#include "testing/homeserver/homeserver_state.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pomeli::engine {
namespace {

using namespace std::chrono_literals;

// Opens threads through open_thread and compares the page with what was seeded on the fixture
// homeserver. The constructor fills a room, syncs it once and lets the connection go; the tests
// then open threads by way of one shared timeline cache. Most openings ask for no receipt, because
// a receipt changes the unread count that later openings report. Failures are provoked by faults
// on the server or by commands that name something the account cannot open.
constexpr domain::AccountId account = 7;

class ThreadTimelinesIt : public ::testing::Test {
  protected:
    ThreadTimelinesIt() {
        client = test::signed_in_client(engine, server, dir.path());
        EXPECT_TRUE(client->subscribe_event_cache());
        server.with_state([&](testing::HomeserverState& state) {
            testing::AccountBuilder anna(state, me);
            const std::string bruno = anna.other_user("bruno", "Bruno");
            room = anna.named_room("Fili", {bruno}, 3);
            // An invitation gives a room the server knows and the account has not joined, which is
            // the not_found case further down.
            invited = anna.invite_from(bruno, "Invito");
            testing::HistoryBuilder h(state, room);
            root = h.text(bruno, "Chi porta il pane?");
            // Oldest first: another's, the account's own, then two more of others.
            h.thread_reply(bruno, root, "Io no");
            // The account's own reply splits the thread for the unread count: "Io no" lies before
            // it, "Bene" and "E il vino?" after it, so 2 of the 4 replies are unread.
            h.thread_reply(me, root, "Io sì");
            h.thread_reply(bruno, root, "Bene");
            last_reply = h.thread_reply(bruno, root, "E il vino?");
            // Comes after the thread but outside it, so the newest event of the room is not the
            // newest of the thread. A thread receipt has to name last_reply, not this one.
            after_thread = h.text(bruno, "Dopo il filo");
        });
        auto connection = mx::SlidingSyncConnection::open(client, 0ms, 5s);
        EXPECT_TRUE(connection);
        (*connection)->subscribe(room);
        auto round = engine.run((*connection)->sync_once());
        EXPECT_TRUE(round.has_value());
    }

    // The default receipt is none, so a plain opening leaves the account's read state as it was.
    OrCode<ThreadPage> open(domain::RoomKey key, std::string thread_root, std::uint64_t limit = 0,
                            ThreadReceipt receipt = ThreadReceipt::none) {
        // A named command lives until engine.run returns, so the coroutine can use it throughout
        // even if it holds only a reference.
        const command::OpenThread command{std::move(key), std::move(thread_root), limit, receipt};
        return engine.run(open_thread(account, *client, timelines, command));
    }

    testing::FixtureHomeserver server;
    testing::TempDir dir;
    test::EngineRuntime engine;
    std::shared_ptr<mx::Client> client;
    TimelineCache timelines;
    const std::string me = "@anna:localhost";
    std::string room, invited, root;
    std::string last_reply;
    std::string after_thread; // a message nobody answered in a thread
};

TEST_F(ThreadTimelinesIt, OpeningAThreadGivesItsRootAndItsRepliesOldestFirst) {
    const auto page = open({room, account}, root);
    ASSERT_TRUE(page);
    ASSERT_TRUE(page->root);
    EXPECT_EQ(page->root->event_id, root);
    EXPECT_EQ(page->root->text, "Chi porta il pane?");
    ASSERT_TRUE(page->root->thread);
    // The root itself is not counted: four replies, the account's own among them.
    EXPECT_EQ(page->root->thread->replies, 4u);
    EXPECT_EQ(page->root->thread->unread, 2u) << "two replies came after the account's own";
    std::vector<std::string> texts;
    for (const auto& row : page->rows.rows) {
        EXPECT_EQ(row.thread_root, root);
        texts.push_back(row.text);
    }
    // The rows hold the replies alone, the account's own included; the root comes separately in
    // page->root.
    EXPECT_EQ(texts, (std::vector<std::string>{"Io no", "Io sì", "Bene", "E il vino?"}));
    EXPECT_TRUE(page->rows.reached_start);
}

TEST_F(ThreadTimelinesIt, APageOfTheRoomCarriesItsThreadsUnreadCounts) {
    RequestTicket ticket{{room, account}, std::make_shared<std::atomic<std::uint8_t>>(0), 1};
    const auto page =
        engine.run(load_history_page(ticket, std::nullopt, *client, timelines, account));
    ASSERT_TRUE(page);
    const auto found = std::ranges::find(page->rows, root, &HistoryRow::event_id);
    ASSERT_NE(found, page->rows.end());
    ASSERT_TRUE(found->thread);
    // No thread has been opened in this test, so the room's page must arrive at the same 2 without
    // help from open_thread.
    EXPECT_EQ(found->thread->unread, 2u);
    EXPECT_FALSE(std::ranges::any_of(page->rows, [](const HistoryRow& r) {
        return r.thread_root.has_value();
    })) << "replies stay in their thread";
}

// The receipt names the thread and its latest reply, and its type is the one the command asked
// for; a receipt that fails leaves the page as it was.
TEST_F(ThreadTimelinesIt, OpeningAThreadMarksItReadWithTheAskedReceipt) {
    // The account's receipts on the server: (type, thread) to the event.
    const auto receipts = [&] {
        // Copies the receipts out while the state is held, so that two calls give independent
        // snapshots. An account without receipts gives an empty map.
        std::map<std::pair<std::string, std::string>, std::string> held;
        server.with_state([&](testing::HomeserverState& state) {
            const auto& stored = state.data.rooms.at(room).receipts;
            if (const auto mine = stored.find(me); mine != stored.end())
                for (const auto& [key, receipt] : mine->second)
                    held[key] = receipt.event_id;
        });
        return held;
    };
    // Compared with later instead of an empty map, since seeding may already have left receipts.
    const auto before = receipts();

    // The opening without a receipt has to come first: once a receipt is sent the count drops to 0
    // and the 2 could no longer be seen.
    auto page = open({room, account}, root, 0, ThreadReceipt::none);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->root->thread->unread, 2u);
    EXPECT_EQ(receipts(), before) << "no receipt was asked for";

    page = open({room, account}, root, 0, ThreadReceipt::private_receipt);
    ASSERT_TRUE(page);
    // The page of the very opening that sent the receipt already shows the thread as read.
    EXPECT_EQ(page->root->thread->unread, 0u);
    const auto held = receipts();
    const auto found = held.find({"m.read.private", root});
    ASSERT_NE(found, held.end());
    EXPECT_EQ(found->second, last_reply);
    // A private receipt must not appear as a public one, which other members could see.
    EXPECT_FALSE(held.contains({"m.read", root}));

    // Nothing is unread any more at this point, yet the public receipt must still go out, because
    // only the private one is held so far.
    page = open({room, account}, root, 0, ThreadReceipt::public_receipt);
    ASSERT_TRUE(page);
    EXPECT_TRUE(receipts().contains({"m.read", root}));

    // The receipt is the only POST opening a thread makes.
    server.add_fault({.fault = testing::fault::ServerError{503}, .method = "POST"});
    page = open({room, account}, root, 0, ThreadReceipt::public_receipt);
    ASSERT_TRUE(page) << "a receipt that fails never fails the page";
}

TEST_F(ThreadTimelinesIt, AThreadWhoseRepliesTheServerFailsToGiveIsAFailureNotAnEmptyThread) {
    // The fault covers the replies of this one root. Both IDs are percent-encoded, since they
    // contain characters such as ! and : and the path has to match the one requested.
    const std::string path = "/_matrix/client/v1/rooms/" + mx::percent_encode_component(room) +
                             "/relations/" + mx::percent_encode_component(after_thread) +
                             "/m.thread";
    // Without a limit on times the fault lasts until clear_faults, so a repeated request cannot
    // slip past it.
    server.add_fault(
        {.fault = testing::fault::ServerError{500}, .path = path, .times = std::nullopt});
    const auto failed = open({room, account}, after_thread);
    ASSERT_FALSE(failed) << "the room's rows hold the root, but no reply came";
    EXPECT_EQ(failed.error(), OperationFailure::other);

    server.clear_faults();
    // The same thread opens once the server answers again, so the earlier failure was not
    // remembered as the thread's state. Only now does an empty list mean that there are no
    // replies.
    const auto page = open({room, account}, after_thread);
    ASSERT_TRUE(page);
    ASSERT_TRUE(page->root);
    EXPECT_EQ(page->root->text, "Dopo il filo");
    EXPECT_TRUE(page->rows.rows.empty()) << "a thread without replies";
}

TEST_F(ThreadTimelinesIt, CommandsThatCannotBeServed) {
    struct Case {
        std::string_view name;
        domain::RoomKey key;
        std::string thread_root;
        OperationFailure want;
    };
    // A malformed root answers wrong_account here, like a malformed room ID, whereas replying in a
    // thread calls it invalid_input. The invitation's ID is well formed, so it gets past those
    // checks and fails as not_found.
    const Case cases[] = {
        {"another account's room", {room, account + 1}, root, OperationFailure::wrong_account},
        {"a room ID without its sigil",
         {"room:localhost", account},
         root,
         OperationFailure::wrong_account},
        {"a root without its sigil", {room, account}, "root", OperationFailure::wrong_account},
        {"a room not joined", {invited, account}, root, OperationFailure::not_found},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto page = open(c.key, c.thread_root);
        ASSERT_FALSE(page);
        EXPECT_EQ(page.error(), c.want);
    }
}

} // namespace
} // namespace pomeli::engine
