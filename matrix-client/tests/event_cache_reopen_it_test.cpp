// A long room reopened from its event-cache store against the fixture homeserver, with real
// SQLite stores: it opens at its newest events without reading the whole room, paging back reads
// the older stored chunks before the server is asked anything, relations and redactions that
// arrive for events not read yet show on them once they are, replies and threads find such events
// in the store, an event arriving again is kept once, a chunk that grows one answer at a time
// reads back whole, and stores written before events were indexed, or before chunks grew by
// runs, still open.
#include "matrix-client/src/rooms/room_store.hpp"
#include "matrix-client/src/store/event_cache_store.hpp"
#include "matrix-client/src/sync/sliding_sync_response.hpp"
#include "matrix-client/src/timeline/event_cache.hpp"
#include "matrix-client/src/timeline/timeline.hpp"

#include "matrix-client/tests/support/fixture_client.hpp"
#include "matrix-client/tests/support/synced_client.hpp"
#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

namespace pomeli::mx {
namespace {

using nlohmann::json;
using testing::FixtureHomeserver;
using testing::UserClient;

// Several times what opening a room reads, so most of it stays in the store until paged to.
constexpr int room_messages = 400;

class EventCacheReopenIt : public ::testing::Test {
  protected:
    EventCacheReopenIt() {
        room = alice.create_room({{"preset", "private_chat"}, {"room_version", "11"}});
    }
    ~EventCacheReopenIt() override {
        clients.clear();
        pool.join();
    }

    testing::SyncedClient& open() {
        clients.push_back(std::make_unique<testing::SyncedClient>(
            server, io, pool, dir.path(), alice.user_id(), "password of alice"));
        clients.back()->subscribe(room);
        return *clients.back();
    }

    std::string send(const std::string& type, const json& content) {
        const auto reply = alice.put("/_matrix/client/v3/rooms/" + testing::segment(room) +
                                         "/send/" + type + "/r" + std::to_string(++txn),
                                     content);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json_body().value("event_id", "");
    }
    std::vector<std::string> send_texts(int count, const std::string& prefix) {
        std::vector<std::string> ids;
        for (int i = 0; i < count; ++i)
            ids.push_back(alice.send_text(room, prefix + std::to_string(i)));
        return ids;
    }

    // Every event of the room in the cache, then the client gone: the next open starts from
    // the files alone.
    void cache_whole_room() {
        auto& client = open();
        client.sync();
        client.paginate_to_start(*client.live(room), 25, 200);
        clients.clear();
    }

    // The closed store's file changed as an older program would have left it.
    void alter_store_file(std::initializer_list<const char*> statements) {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open((dir.path() / "event-cache.sqlite3").c_str(), &raw), SQLITE_OK);
        for (const char* sql : statements)
            EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
        sqlite3_close(raw);
    }

    std::size_t messages_requests() const {
        const auto requests = server.requests();
        return static_cast<std::size_t>(std::ranges::count_if(
            requests, [](const auto& request) { return request.path.ends_with("/messages"); }));
    }

    const TimelineItem* item(const Timeline& timeline, const std::string& event_id) {
        held = timeline.items();
        const auto found = std::ranges::find_if(held, [&](const TimelineItem& i) {
            return !i.is_virtual() && i.event.event_id == event_id;
        });
        return found == held.end() ? nullptr : &*found;
    }

    FixtureHomeserver server;
    UserClient alice{server, "alice"};
    std::string room;
    int txn = 0;
    testing::TempDir dir;
    boost::asio::io_context io;
    boost::asio::thread_pool pool{1};
    std::vector<std::unique_ptr<testing::SyncedClient>> clients;
    std::vector<TimelineItem> held;
};

void expect_each_once_in_order(const std::vector<std::string>& items,
                               const std::vector<std::string>& sent) {
    EXPECT_EQ(std::set<std::string>(items.begin(), items.end()).size(), items.size())
        << "an event shows twice";
    const std::set<std::string> wanted(sent.begin(), sent.end());
    std::vector<std::string> seen;
    for (const auto& id : items)
        if (wanted.contains(id))
            seen.push_back(id);
    EXPECT_EQ(seen, sent);
}

TEST_F(EventCacheReopenIt, OpensAtTheNewestEventsAndPagesTheStoreBeforeTheServer) {
    const auto sent = send_texts(room_messages, "m");
    cache_whole_room();
    const auto asked_before = messages_requests();

    auto& client = open();
    auto timeline = client.live(room);
    const auto opened = testing::item_ids(*timeline);
    ASSERT_FALSE(opened.empty());
    EXPECT_EQ(opened.back(), sent.back());
    EXPECT_LT(opened.size(), static_cast<std::size_t>(room_messages) / 2)
        << "opening read more of the room than its newest chunks";
    EXPECT_FALSE(timeline->start_reached()) << "older chunks are still in the store";

    std::size_t shown = opened.size();
    for (int page = 0; page < 100 && !timeline->start_reached(); ++page) {
        auto paged = client.paginate(*timeline, 25);
        ASSERT_TRUE(paged) << paged.error().detail;
        EXPECT_EQ(messages_requests(), asked_before)
            << "the server was asked while the store held older events";
        const auto now = timeline->items().size();
        EXPECT_GT(now, shown) << "a page from the store brought nothing";
        shown = now;
    }
    ASSERT_TRUE(timeline->start_reached());
    const auto ids = testing::item_ids(*timeline);
    EXPECT_EQ(ids.front(), "start");
    expect_each_once_in_order(ids, sent);
    EXPECT_EQ(messages_requests(), asked_before);
}

TEST_F(EventCacheReopenIt, RelationsArrivingForAnUnreadEventShowOnceItIsRead) {
    const auto edited = alice.send_text(room, "prima");
    const auto reacted = alice.send_text(room, "da festeggiare");
    const auto removed = alice.send_text(room, "da togliere");
    send_texts(room_messages, "m");
    cache_whole_room();

    auto& client = open();
    auto timeline = client.live(room);
    ASSERT_EQ(item(*timeline, edited), nullptr) << "the old events were read at open";
    const auto edit = send("m.room.message",
                           {{"msgtype", "m.text"},
                            {"body", "* dopo"},
                            {"m.new_content", {{"msgtype", "m.text"}, {"body", "dopo"}}},
                            {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", edited}}}});
    send("m.reaction",
         {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", reacted}, {"key", "🎉"}}}});
    send("m.room.redaction", {{"redacts", removed}});
    client.sync();
    const auto stored = client.client->event_cache()->stored_event_count(room);
    ASSERT_TRUE(stored);

    const auto asked_before = messages_requests();
    client.paginate_to_start(*timeline, 25, 200);
    EXPECT_EQ(messages_requests(), asked_before);

    const auto* shown_edit = item(*timeline, edited);
    ASSERT_NE(shown_edit, nullptr);
    ASSERT_TRUE(shown_edit->edit);
    EXPECT_EQ(shown_edit->edit->event_id, edit);
    EXPECT_EQ(shown_edit->content().value("body", ""), "dopo");

    const auto* shown_reaction = item(*timeline, reacted);
    ASSERT_NE(shown_reaction, nullptr);
    ASSERT_EQ(shown_reaction->reactions.size(), 1u);
    EXPECT_EQ(shown_reaction->reactions[0].key, "🎉");

    const auto* shown_redaction = item(*timeline, removed);
    ASSERT_NE(shown_redaction, nullptr);
    EXPECT_TRUE(shown_redaction->redacted);
    EXPECT_FALSE(shown_redaction->content().contains("body"));

    // The redaction reached the stored copy itself: a later open reads it redacted.
    clients.clear();
    auto& again = open();
    auto found = again.client->event_cache()->find_event(room, removed);
    ASSERT_TRUE(found && *found);
    EXPECT_FALSE((*found)->event.content.contains("body"));
    EXPECT_EQ(again.client->event_cache()->stored_event_count(room).value_or(0), *stored);
}

TEST_F(EventCacheReopenIt, AThreadWhoseRootIsNotReadYetIsHeadedByItAndAReplyShowsWhatItAnswers) {
    const auto root = alice.send_text(room, "radice");
    send_texts(room_messages, "m");
    cache_whole_room();

    auto& client = open();
    auto timeline = client.live(room);
    ASSERT_EQ(item(*timeline, root), nullptr);
    const auto answer =
        send("m.room.message", {{"msgtype", "m.text"},
                                {"body", "risposta"},
                                {"m.relates_to", {{"m.in_reply_to", {{"event_id", root}}}}}});
    client.sync();
    const auto* reply = item(*timeline, answer);
    ASSERT_NE(reply, nullptr);
    ASSERT_TRUE(reply->in_reply_to);
    ASSERT_TRUE(reply->in_reply_to->event) << "the answered message is in the store";
    EXPECT_EQ(reply->in_reply_to->event->content.value("body", ""), "radice");

    auto thread = client.thread(room, root);
    const auto ids = testing::item_ids(*thread);
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.front(), root);
}

TEST_F(EventCacheReopenIt, AnEventArrivingAgainForAnUnreadChunkIsKeptOnce) {
    const auto sent = send_texts(room_messages, "m");
    cache_whole_room();
    const auto old_id = sent[3];
    const auto raw = alice.get("/_matrix/client/v3/rooms/" + testing::segment(room) + "/event/" +
                               testing::segment(old_id));
    ASSERT_EQ(raw.status, 200) << raw.body;

    auto& client = open();
    auto cache = client.client->event_cache();
    auto timeline = client.live(room);
    ASSERT_EQ(item(*timeline, old_id), nullptr);
    const auto before = cache->stored_event_count(room);
    ASSERT_TRUE(before);

    // The same event in a sync answer again, as a server may send it.
    SlidingSyncResponse answer;
    answer.rooms[room].timeline = {raw.json_body()};
    {
        auto transaction = client.client->stores().event_cache->begin_transaction();
        ASSERT_TRUE(transaction);
        ASSERT_TRUE(cache->apply_sync(*transaction, answer));
        ASSERT_TRUE(transaction->commit());
    }
    EXPECT_EQ(cache->stored_event_count(room).value_or(0), *before);

    client.paginate_to_start(*timeline, 25, 200);
    const auto ids = testing::item_ids(*timeline);
    EXPECT_EQ(std::ranges::count(ids, old_id), 1);
    EXPECT_EQ(ids.back(), old_id) << "an event arriving again moves to where it arrived";
    EXPECT_EQ(cache->stored_event_count(room).value_or(0), *before);
}

// A live room gains one message per answer: its newest chunk grows by runs added beside it and
// is written whole again past a number of them, or when one of its events changes (a redaction),
// and a write that rolls back leaves nothing of itself. Reopened, it reads every message once, in
// order, the redacted one redacted.
TEST_F(EventCacheReopenIt, AChunkThatGrowsOneAnswerAtATimeReadsBackWholeAfterReopen) {
    std::vector<std::string> sent = send_texts(3, "prima ");
    std::string redacted;
    {
        auto& client = open();
        client.sync();
        for (int i = 0; i < 40; ++i) {
            sent.push_back(alice.send_text(room, "viva " + std::to_string(i)));
            if (i == 7) {
                // The same event in an answer whose write rolls back: the store keeps none of it,
                // and the next answer brings it again.
                const auto raw = alice.get("/_matrix/client/v3/rooms/" + testing::segment(room) +
                                           "/event/" + testing::segment(sent.back()));
                ASSERT_EQ(raw.status, 200) << raw.body;
                SlidingSyncResponse answer;
                answer.rooms[room].timeline = {raw.json_body()};
                auto transaction = client.client->stores().event_cache->begin_transaction();
                ASSERT_TRUE(transaction);
                ASSERT_TRUE(client.client->event_cache()->apply_sync(*transaction, answer));
            }
            if (i == 25) {
                redacted = sent[sent.size() - 4];
                send("m.room.redaction", {{"redacts", redacted}});
            }
            client.sync();
        }
        // The runs are what this test is about: without any, it would only show whole writes.
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open((dir.path() / "event-cache.sqlite3").c_str(), &raw), SQLITE_OK);
        sqlite3_stmt* count = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT COUNT(*) FROM chunk_tail", -1, &count, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
        EXPECT_GT(sqlite3_column_int64(count, 0), 0);
        sqlite3_finalize(count);
        sqlite3_close(raw);
        clients.clear();
    }
    auto& client = open();
    auto timeline = client.live(room);
    client.paginate_to_start(*timeline, 25, 200);
    ASSERT_TRUE(timeline->start_reached());
    expect_each_once_in_order(testing::item_ids(*timeline), sent);
    const auto* shown = item(*timeline, redacted);
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(shown->redacted);
    // The counts kept beside the chunks add up to the events they hold.
    const auto cache = client.client->event_cache();
    const auto chunks = cache->room_chunks(room);
    ASSERT_TRUE(chunks);
    std::size_t held_events = 0;
    for (const auto& chunk : **chunks)
        held_events += chunk.events.size();
    EXPECT_EQ(cache->stored_event_count(room).value_or(0), held_events);
}

TEST_F(EventCacheReopenIt, AStoreWrittenBeforeRunsOpensAndGrowsOnAsBefore) {
    const auto sent_before = send_texts(room_messages, "m");
    cache_whole_room();
    // As a store from before runs were kept beside chunks: the schema one step back.
    alter_store_file({"DROP TABLE chunk_tail",
                      "UPDATE meta SET value = value - 1 WHERE name = 'schema_version'"});
    auto sent = sent_before;
    {
        auto& client = open();
        client.sync();
        for (int i = 0; i < 3; ++i) {
            sent.push_back(alice.send_text(room, "dopo " + std::to_string(i)));
            client.sync();
        }
        clients.clear();
    }
    auto& client = open();
    auto timeline = client.live(room);
    client.paginate_to_start(*timeline, 25, 200);
    ASSERT_TRUE(timeline->start_reached());
    expect_each_once_in_order(testing::item_ids(*timeline), sent);
}

TEST_F(EventCacheReopenIt, AStoreWrittenBeforeTheIndexOpensWholeAndIsIndexedOnItsNextWrite) {
    const auto sent = send_texts(room_messages, "m");
    cache_whole_room();
    // As a store from before the index: no event indexed, its rooms listed as unindexed.
    alter_store_file(
        {"DELETE FROM event", "INSERT INTO unindexed SELECT DISTINCT room FROM chunk"});
    {
        auto& client = open();
        auto timeline = client.live(room);
        EXPECT_TRUE(timeline->start_reached()) << "an unindexed room is read whole";
        expect_each_once_in_order(testing::item_ids(*timeline), sent);
        alice.send_text(room, "dopo");
        client.sync();
        clients.clear();
    }
    auto& client = open();
    auto timeline = client.live(room);
    EXPECT_FALSE(timeline->start_reached()) << "once indexed, the room opens at its newest";
    auto found = client.client->event_cache()->find_event(room, sent.front());
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->event.event_id, sent.front());
}

} // namespace
} // namespace pomeli::mx
