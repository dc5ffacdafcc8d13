// Back-pagination against the fixture homeserver, with real SQLite stores: a room paged back to
// its create event with every event once and in order, sync and pagination meeting across a gap,
// calls made together sharing one request, a failing server leaving the cache as it was, a
// redaction applied to an event paginated in after it, a thread paged back to its root, and the
// members of old senders that came with the pages.
#include "matrix-client/src/rooms/room_store.hpp"
#include "matrix-client/src/timeline/event_cache.hpp"
#include "matrix-client/src/timeline/threads.hpp"
#include "matrix-client/src/timeline/timeline.hpp"

#include "matrix-client/tests/support/fixture_client.hpp"
#include "matrix-client/tests/support/synced_client.hpp"
#include "testing/homeserver/account_builder.hpp"
#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/homeserver/history_builder.hpp"
#include "testing/homeserver/homeserver_state.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace pomeli::mx {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FixtureHomeserver;
using testing::UserClient;

// Back-pagination requests end in this, so counting such paths shows whether a page came from the
// server or was answered locally.
constexpr std::string_view messages_suffix = "/messages";

// Alice writes to the room through UserClient, straight against the server, while open() creates
// the client under test, signed in as the same user. What the client knows therefore comes from
// syncing and paging.
class PaginationIt : public ::testing::Test {
  protected:
    PaginationIt() {
        room = alice.create_room({{"preset", "private_chat"}, {"room_version", "11"}});
    }
    // The clients run work on the pool, so they go first; the join then waits for what is left
    // before the temporary directory is removed.
    ~PaginationIt() override {
        clients.clear();
        pool.join();
    }

    // Every client uses the same store directory, so opening one after clients.clear() behaves
    // like a restart. The reference stays valid when the vector grows, because the vector holds
    // pointers.
    testing::SyncedClient& open() {
        clients.push_back(std::make_unique<testing::SyncedClient>(
            server, io, pool, dir.path(), alice.user_id(), "password of alice"));
        clients.back()->subscribe(room);
        return *clients.back();
    }

    // Returns the event IDs in sending order, the order expect_in_order_once() compares against. A
    // count of 2 with prefix "m" sends "m0" and "m1".
    std::vector<std::string> send_texts(int count, const std::string& prefix) {
        std::vector<std::string> ids;
        for (int i = 0; i < count; ++i)
            ids.push_back(alice.send_text(room, prefix + std::to_string(i)));
        return ids;
    }
    std::string send(const std::string& type, const json& content) {
        // The transaction ID has to be new for each call (p1, p2, ...), since a homeserver takes a
        // repeated one for a retry and does not create a second event.
        const auto reply = alice.put("/_matrix/client/v3/rooms/" + testing::segment(room) +
                                         "/send/" + type + "/p" + std::to_string(++txn),
                                     content);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json_body().value("event_id", "");
    }

    std::size_t messages_requests() const {
        const auto requests = server.requests();
        return static_cast<std::size_t>(std::ranges::count_if(
            requests, [](const auto& request) { return request.path.ends_with(messages_suffix); }));
    }

    FixtureHomeserver server;
    // Declared after server, which its initialiser uses.
    UserClient alice{server, "alice"};
    std::string room;
    int txn = 0;
    testing::TempDir dir;
    boost::asio::io_context io;
    boost::asio::thread_pool pool{1};
    std::vector<std::unique_ptr<testing::SyncedClient>> clients;
};

// The sent events appear in the items in the order they were sent, each once.
void expect_in_order_once(const std::vector<std::string>& items,
                          const std::vector<std::string>& sent) {
    // Looks for duplicates among all items, not only the sent ones.
    const std::set<std::string> unique(items.begin(), items.end());
    EXPECT_EQ(unique.size(), items.size()) << "an event shows twice";
    std::vector<std::string> seen;
    const std::set<std::string> wanted(sent.begin(), sent.end());
    // Items that were not sent by the test, such as the start marker and state events, are
    // skipped. For sent [m0, m1], items [start, create, m0, m1] pass, while a missing or swapped
    // message makes seen differ from sent.
    for (const auto& id : items)
        if (wanted.contains(id))
            seen.push_back(id);
    EXPECT_EQ(seen, sent);
}

TEST_F(PaginationIt, PagingBackReachesTheCreateEventWithEveryEventOnceAndInOrder) {
    const auto sent = send_texts(120, "m");
    auto& client = open();
    client.sync();
    auto timeline = client.live(room);
    EXPECT_FALSE(timeline->start_reached());
    // Taken before any paging, so the snapshot and the updates that follow it together cover every
    // change.
    auto followed = timeline->subscribe(io.get_executor());
    auto mirror = followed.snapshot;
    const auto before = timeline->items().size();
    // If the sync had already brought everything, the paging below would prove nothing.
    ASSERT_LT(before, 120u);

    auto first = client.paginate(*timeline, 25);
    ASSERT_TRUE(first) << first.error().detail;
    // The amount asked for is a minimum; a page may bring more.
    EXPECT_GE(first->events, 25u);
    EXPECT_FALSE(first->start_reached);
    EXPECT_GE(timeline->items().size(), before + 25);

    client.paginate_to_start(*timeline);
    EXPECT_TRUE(timeline->start_reached());
    const auto ids = testing::item_ids(*timeline);
    ASSERT_GE(ids.size(), 2u);
    // A marker item stands in front of the create event once the start is reached, which is why
    // the create event is at index 1.
    EXPECT_EQ(ids.front(), "start");
    EXPECT_EQ(timeline->items()[1].event.type, "m.room.create");
    expect_in_order_once(ids, sent);
    // A follower rebuilds the same items from the diffs alone, none of them a reset.
    io.restart();
    // Runs only the handlers that are ready and returns, so pending updates are delivered before
    // try_next() drains them. The restart is needed because an io_context that has stopped runs
    // nothing until then.
    io.poll();
    while (auto diff = followed.updates.try_next()) {
        // A reset would replace the whole list and so hide any error in the diffs before it.
        EXPECT_FALSE(std::holds_alternative<list_diff::Reset<TimelineItem>>(*diff));
        ASSERT_TRUE(apply_list_diff(mirror, *diff));
    }
    EXPECT_EQ(mirror, timeline->items());

    // At the start nothing more is asked of the server.
    const auto asked = messages_requests();
    auto again = client.paginate(*timeline, 25);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->start_reached);
    // Asking again at the start is a success with zero events, not an error.
    EXPECT_EQ(again->events, 0u);
    EXPECT_EQ(messages_requests(), asked);
}

TEST_F(PaginationIt, SyncAndPaginationMeetAcrossAGap) {
    auto sent = send_texts(40, "a");
    auto& client = open();
    client.sync();
    auto timeline = client.live(room);
    // Puts an older, already paged stretch into the cache, which paging will later have to join up
    // with across the gap.
    ASSERT_TRUE(client.paginate(*timeline, 10));
    // More than a sync answer holds: the next one is limited and leaves a gap.
    const auto later = send_texts(45, "b");
    // sent now holds all 85 messages in order, a0 to a39 and then b0 to b44.
    sent.insert(sent.end(), later.begin(), later.end());
    client.sync();
    const auto after_gap = testing::item_ids(*timeline);
    EXPECT_EQ(after_gap.back(), later.back());
    EXPECT_LT(after_gap.size(), 45u) << "the timeline shows only what follows the gap";

    // Paging first fills the gap and then runs on through what was cached before it to the start.
    // Events on both sides of the join must show once.
    client.paginate_to_start(*timeline);
    expect_in_order_once(testing::item_ids(*timeline), sent);
    const auto count = client.client->event_cache()->stored_event_count(room);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, timeline->items().size() - 1) << "every stored event shows (bar the start)";
}

TEST_F(PaginationIt, ARoomWithNothingCachedIsPagedFromItsLatestEvent) {
    const auto sent = send_texts(40, "m");
    auto& client = open();
    client.sync();
    auto timeline = client.live(room);
    // Emptying the cache also empties the open timeline at once, without another sync. No known
    // position is left to page from.
    ASSERT_TRUE(client.client->event_cache()->clear());
    ASSERT_TRUE(timeline->items().empty());
    auto first = client.paginate(*timeline, 10);
    ASSERT_TRUE(first) << first.error().detail;
    EXPECT_GE(first->events, 10u);
    // Paging then begins with the newest event; a page from any older point would end in another
    // one.
    EXPECT_EQ(testing::item_ids(*timeline).back(), sent.back());
    client.paginate_to_start(*timeline);
    expect_in_order_once(testing::item_ids(*timeline), sent);
}

TEST_F(PaginationIt, CallsMadeTogetherShareOneRequest) {
    send_texts(30, "m");
    auto& client = open();
    client.sync();
    auto timeline = client.live(room);
    const auto asked = messages_requests();
    std::vector<std::expected<PaginationOutcome, Error>> outcomes;
    // The coroutines are only queued here and run when io is driven below, so all three calls are
    // under way before an answer can arrive.
    for (int i = 0; i < 3; ++i)
        boost::asio::co_spawn(io, timeline->paginate_backwards(5),
                              [&](std::exception_ptr, std::expected<PaginationOutcome, Error> r) {
                                  outcomes.push_back(std::move(r));
                              });
    io.restart();
    // The deadline keeps a call that does not complete from hanging the test; the size check that
    // follows then reports it.
    testing::run_until(
        io, [&] { return outcomes.size() == 3; }, std::chrono::steady_clock::now() + 10s);
    ASSERT_EQ(outcomes.size(), 3u);
    for (const auto& outcome : outcomes) {
        ASSERT_TRUE(outcome);
        // Each caller gets the outcome of the shared request, including those that did not start
        // it.
        EXPECT_EQ(outcome->events, outcomes[0]->events);
    }
    EXPECT_EQ(messages_requests(), asked + 1);
}

TEST_F(PaginationIt, AFailingServerIsAValueAndLeavesTheCacheAsItWas) {
    send_texts(30, "m");
    auto& client = open();
    client.sync();
    auto timeline = client.live(room);
    // A copy, so later changes to the timeline cannot alter what it is compared with.
    const auto before = timeline->items();
    const auto stored = client.client->event_cache()->stored_event_count(room);
    ASSERT_TRUE(stored);
    // Limited to this room's messages path, so other requests are answered as usual.
    server.add_fault({.fault = testing::fault::ServerError{502},
                      .path = "/_matrix/client/v3/rooms/" + testing::segment(room) + "/messages"});
    auto failed = client.paginate(*timeline, 10);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ErrorKind::http);
    EXPECT_EQ(failed.error().http_status, 502);
    EXPECT_EQ(timeline->items(), before);
    EXPECT_EQ(client.client->event_cache()->stored_event_count(room), *stored);

    // The fault answers one request only, so the same call now succeeds. This also shows that the
    // failure did not leave the timeline stuck or marked as at its start.
    auto retried = client.paginate(*timeline, 10);
    ASSERT_TRUE(retried) << retried.error().detail;
    EXPECT_GE(retried->events, 10u);
}

TEST_F(PaginationIt, AnEventRedactedBeforeItIsPagedInShowsRedacted) {
    // The oldest message, pushed out of the sync's answer by the 30 that follow. The redaction
    // comes last, so the client learns of it before it has the event it applies to.
    const auto old = alice.send_text(room, "vecchio segreto");
    send_texts(30, "m");
    send("m.room.redaction", {{"redacts", old}});
    auto& client = open();
    client.sync();
    auto timeline = client.live(room);
    client.paginate_to_start(*timeline);
    const auto items = timeline->items();
    const auto found = std::ranges::find_if(
        items, [&](const TimelineItem& item) { return item.event.event_id == old; });
    ASSERT_NE(found, items.end());
    // Both the flag and the content are checked: the item stays in its place, but its text is
    // gone.
    EXPECT_TRUE(found->redacted);
    EXPECT_FALSE(found->event.content.contains("body"));
}

TEST_F(PaginationIt, AThreadIsPagedBackToItsRootAndListed) {
    const auto root = alice.send_text(room, "radice");
    std::vector<std::string> replies;
    // The m.thread relation to root is what makes each message a reply in the thread.
    for (int i = 0; i < 30; ++i)
        replies.push_back(send("m.room.message",
                               {{"msgtype", "m.text"},
                                {"body", "risposta " + std::to_string(i)},
                                {"m.relates_to", {{"rel_type", "m.thread"}, {"event_id", root}}}}));
    send_texts(25, "dopo"); // pushes the root and the replies out of the sync's answer
    auto& client = open();
    client.sync();
    auto thread = client.thread(room, root);
    ASSERT_NE(thread, nullptr);
    EXPECT_FALSE(thread->start_reached());
    // Pages of 10 against 30 replies, so the thread needs several of them.
    client.paginate_to_start(*thread, 10);
    auto ids = testing::item_ids(*thread);
    std::vector<std::string> want = {"start", root};
    want.insert(want.end(), replies.begin(), replies.end());
    // Compared as a whole: the "dopo" messages, which are in the room but not in the thread, must
    // not appear.
    EXPECT_EQ(ids, want);

    auto listed = testing::run_awaitable(
        io, list_threads(*client.client, room, ThreadListInclude::all, std::nullopt, 10));
    ASSERT_TRUE(listed) << listed.error().detail;
    ASSERT_EQ(listed->roots.size(), 1u);
    EXPECT_EQ(listed->roots[0].event_id, root);
}

TEST_F(PaginationIt, OldSendersComeWithTheirPagesWithoutUndoingWhatSyncSaid) {
    std::string carol, bruno;
    // The history is written directly into the server's state, which allows joins, leaves and
    // renames by users who have no client here.
    server.with_state([&](testing::HomeserverState& state) {
        testing::AccountBuilder builder(state, alice.user_id());
        carol = builder.other_user("carol", "Carolina");
        bruno = builder.other_user("bruno", "Bruno");
        testing::HistoryBuilder h(state, room);
        // Carol spoke and left long before the sync's window; Bruno spoke then and renamed
        // himself within it.
        h.join(carol);
        h.text(carol, "ciao da Carol");
        h.leave(carol);
        h.join(bruno);
        h.text(bruno, "ciao da Bruno");
        // The 40 filler messages separate the old events from the rename and Bruno's last message,
        // which the sync does return.
        for (int i = 0; i < 40; ++i)
            h.text(alice.user_id(), "riempitivo " + std::to_string(i));
        h.rename(bruno, "Bruno nuovo");
        h.text(bruno, "eccomi");
    });
    auto& client = open();
    client.sync();
    // Gives an empty result both for an unknown member and for one without a display name.
    const auto name_of = [&](const std::string& user) -> std::optional<std::string> {
        const auto handle = client.client->rooms()->room(room);
        EXPECT_TRUE(handle);
        const auto member = handle ? handle->member(user) : std::nullopt;
        return member ? member->display_name : std::nullopt;
    };
    EXPECT_EQ(name_of(carol), std::nullopt) << "sync named a sender outside its window";
    EXPECT_EQ(name_of(bruno), "Bruno nuovo");

    // These pages hold Bruno's first join under his old name as well as Carol's events. Carol's
    // name must be filled in, while Bruno's older one must lose to what sync already stored.
    client.paginate_to_start(*client.live(room));
    EXPECT_EQ(name_of(carol), "Carolina");
    EXPECT_EQ(name_of(bruno), "Bruno nuovo") << "an older member event replaced a newer one";

    // Kept in the state store, so a restart still names her before any sync.
    clients.clear();
    // A second client on the same store directory. It does not sync, so the names below can only
    // come from disk.
    auto& reopened = open();
    const auto handle = reopened.client->rooms()->room(room);
    ASSERT_TRUE(handle);
    const auto member = handle->member(carol);
    ASSERT_TRUE(member);
    EXPECT_EQ(member->display_name, "Carolina");
    EXPECT_EQ(handle->member(bruno)->display_name, "Bruno nuovo");
}

} // namespace
} // namespace pomeli::mx
