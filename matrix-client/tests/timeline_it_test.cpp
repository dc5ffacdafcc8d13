// Room timelines over the event cache against the fixture homeserver, with real SQLite stores:
// relations aggregated onto their targets, a redaction arriving live, thread replies kept to
// their thread, the cache surviving a restart, and an undecryptable event read in place once its
// key arrives.
#include "matrix-client/src/rooms/room_store.hpp"
#include "matrix-client/src/store/state_store.hpp"
#include "matrix-client/src/timeline/decryption_hook.hpp"
#include "matrix-client/src/timeline/event_cache.hpp"
#include "matrix-client/src/timeline/timeline.hpp"

#include "matrix-client/tests/support/fixture_client.hpp"
#include "matrix-client/tests/support/synced_client.hpp"
#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace pomeli::mx {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FixtureHomeserver;
using testing::UserClient;

// Two plain users write events over HTTP; a client signed in as alice then syncs, and the items of
// its room and thread timelines are compared with what was sent. A test sends its events before
// the sync that should bring them. Its clients share one account and one store directory, so a
// client opened later starts from what an earlier one stored. Work left on the io_context, such as
// timeline updates or a late decryption, needs a restart and a poll before its effect shows.
class TimelineIt : public ::testing::Test {
  protected:
    TimelineIt() {
        room = alice.create_room({{"preset", "public_chat"}, {"room_version", "11"}});
        bob.post("/_matrix/client/v3/rooms/" + testing::segment(room) + "/join", json::object());
    }
    // Clients hold on to the pool and the io_context they were given, so they go first; joining
    // then waits for the work they left on the pool.
    ~TimelineIt() override {
        clients.clear();
        pool.join();
    }

    // Calling this again after the first client is gone acts as a restart over the same stores.
    // The reference points at an object owned by a unique_ptr: it survives the vector growing, but
    // not clients.clear().
    testing::SyncedClient& open() {
        clients.push_back(std::make_unique<testing::SyncedClient>(
            server, io, pool, dir.path(), alice.user_id(), "password of alice"));
        auto& client = *clients.back();
        client.subscribe(room);
        return client;
    }

    // Sends an event of any type as `who`; its event ID.
    std::string send(UserClient& who, const std::string& type, const json& content) {
        // The transaction ID must be fresh for each send: a homeserver takes a repeated one for a
        // retry and answers with the earlier event's ID. The shared counter gives t1, t2 and so
        // on.
        const auto reply = who.put("/_matrix/client/v3/rooms/" + testing::segment(room) + "/send/" +
                                       type + "/t" + std::to_string(++txn),
                                   content);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json_body().value("event_id", "");
    }
    std::string text(UserClient& who, const std::string& body, json relates = nullptr) {
        json content = {{"msgtype", "m.text"}, {"body", body}};
        if (!relates.is_null())
            content["m.relates_to"] = relates;
        return send(who, "m.room.message", content);
    }
    // The outer body with its star is the fallback for clients that do not know edits;
    // m.new_content is what replaces the target's content. After an edit to "terza" the item must
    // therefore read "terza", not "* terza".
    std::string edit(UserClient& who, const std::string& target, const std::string& body) {
        return send(who, "m.room.message",
                    {{"msgtype", "m.text"},
                     {"body", "* " + body},
                     {"m.new_content", {{"msgtype", "m.text"}, {"body", body}}},
                     {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", target}}}});
    }
    std::string react(UserClient& who, const std::string& target, const std::string& key) {
        return send(
            who, "m.reaction",
            {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", target}, {"key", key}}}});
    }
    std::string redact(UserClient& who, const std::string& target) {
        return send(who, "m.room.redaction", {{"redacts", target}});
    }

    // The pointer leads into the caller's vector, which must stay alive and unchanged while it is
    // used; a temporary serves within one expression. The result is null when the event has no
    // item of its own.
    static const TimelineItem* item(const std::vector<TimelineItem>& items,
                                    const std::string& event_id) {
        for (const auto& it : items)
            if (!it.is_virtual() && it.event.event_id == event_id)
                return &it;
        return nullptr;
    }

    FixtureHomeserver server;
    UserClient alice{server, "alice"};
    UserClient bob{server, "bob"};
    std::string room;
    int txn = 0;
    testing::TempDir dir;
    boost::asio::io_context io;
    boost::asio::thread_pool pool{1};
    std::vector<std::unique_ptr<testing::SyncedClient>> clients;
};

// Flattens the reaction groups into one string that keeps the order of groups and senders. A comma
// follows each sender, so 👍 from bob and alice, one of them ours, gives "👍:bob,alice,own;" and ❤️
// from bob alone gives "❤️:bob,;".
std::string reactions_of(const TimelineItem& item) {
    std::string out;
    for (const auto& group : item.reactions) {
        out += group.key + ":";
        // For "@bob:host" the colon is at 4, so substr(1, 3) gives "bob".
        for (const auto& sender : group.senders)
            out += sender.user_id.substr(1, sender.user_id.find(':') - 1) + ",";
        out += group.own ? "own;" : ";";
    }
    return out;
}

TEST_F(TimelineIt, RelationsAreAggregatedOntoTheirTargets) {
    auto& client = open();
    client.sync();
    const auto plain = text(alice, "ciao");
    const auto edited = text(alice, "prima");
    // Bob's attempt lies between alice's two edits, so the expected "terza" shows both that her
    // later edit replaces her earlier one and that another sender's edit does not count.
    edit(alice, edited, "seconda");
    edit(bob, edited, "di un altro"); // not the sender's: ignored
    const auto latest = edit(alice, edited, "terza");
    const auto reacted = text(bob, "reagisci");
    react(bob, reacted, "👍");
    react(alice, reacted, "👍");
    react(bob, reacted, "👍"); // the same sender and key count once
    react(bob, reacted, "❤️");
    // Once this reaction is redacted its whole group must disappear, so the expected string below
    // has no 🎉.
    const auto unreacted = react(alice, reacted, "🎉");
    redact(alice, unreacted);
    const auto reply = text(bob, "rispondo", {{"m.in_reply_to", {{"event_id", plain}}}});
    const auto gone = text(bob, "da cancellare");
    react(alice, gone, "👀");
    edit(bob, gone, "corretto");
    redact(bob, gone);
    client.sync();

    const auto items = client.live(room)->items();
    struct Case {
        const char* name;
        std::string event_id;
        std::string body;
        std::optional<std::string> edit_id;
        std::string reactions;
        bool redacted;
        std::optional<std::string> reply_to;
        bool own;
    };
    const Case cases[] = {
        {"a plain message", plain, "ciao", std::nullopt, "", false, std::nullopt, true},
        {"the latest edit by the sender", edited, "terza", latest, "", false, std::nullopt, true},
        {"reactions counted per key, once per sender", reacted, "reagisci", std::nullopt,
         "👍:bob,alice,own;❤️:bob,;", false, std::nullopt, false},
        {"a reply with its replied-to event", reply, "rispondo", std::nullopt, "", false, plain,
         false},
        {"a redacted message loses its content and its relations", gone, "", std::nullopt, "", true,
         std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* found = item(items, c.event_id);
        ASSERT_NE(found, nullptr);
        // content() gives the content in effect: the new body for an edited message. A redacted
        // message has no body key left, and the default matches the empty string in the table.
        EXPECT_EQ(found->content().value("body", ""), c.body);
        EXPECT_EQ(found->edit ? std::optional(found->edit->event_id) : std::nullopt, c.edit_id);
        EXPECT_EQ(reactions_of(*found), c.reactions);
        EXPECT_EQ(found->redacted, c.redacted);
        EXPECT_EQ(found->in_reply_to ? std::optional(found->in_reply_to->event_id) : std::nullopt,
                  c.reply_to);
        EXPECT_EQ(found->own, c.own);
    }
    const auto* replied = item(items, reply);
    ASSERT_TRUE(replied && replied->in_reply_to && replied->in_reply_to->event);
    EXPECT_EQ(replied->in_reply_to->event->content.value("body", ""), "ciao");
    // Edits, reactions and redactions show on their targets, never as items of their own.
    for (const auto& it : items) {
        EXPECT_NE(it.event.type, "m.reaction");
        EXPECT_NE(it.event.type, "m.room.redaction");
        EXPECT_FALSE(it.event.relation && it.event.relation->rel_type == "m.replace");
    }
}

// Compares the items kept up step by step with a full rebuild. The batches differ on purpose:
// plain messages, a reply and a reaction to items already shown, a message with its receipt, and
// an edit of an older item next to a new message.
TEST_F(TimelineIt, ItemsKeptUpAsEventsArriveAreThoseAFreshBuildMakes) {
    auto& client = open();
    client.sync();
    const auto live = client.live(room);
    // After each answer, building the items again from the cache changes nothing.
    const auto unchanged_by_a_rebuild = [&](const char* step) {
        const auto before = live->items();
        live->refresh();
        EXPECT_EQ(live->items(), before) << step;
    };
    const auto first = text(alice, "uno");
    client.sync();
    unchanged_by_a_rebuild("one message");
    text(bob, "due");
    const auto third = text(alice, "tre");
    client.sync();
    unchanged_by_a_rebuild("two messages");
    text(bob, "risposta", {{"m.in_reply_to", {{"event_id", first}}}});
    react(bob, third, "👍");
    client.sync();
    unchanged_by_a_rebuild("a reply and a reaction");
    const auto fourth = text(bob, "quattro");
    const auto answer = bob.post("/_matrix/client/v3/rooms/" + testing::segment(room) +
                                     "/receipt/m.read/" + testing::segment(fourth),
                                 json::object());
    EXPECT_EQ(answer.status, 200) << answer.body;
    client.sync();
    unchanged_by_a_rebuild("a message and its receipt");
    edit(alice, third, "tre e mezzo");
    text(alice, "cinque");
    client.sync();
    unchanged_by_a_rebuild("an edit and a message");
    ASSERT_NE(item(live->items(), fourth), nullptr);
    // Bob's receipt is still on his message after the edit and "cinque" arrived, and the rebuilds
    // have not doubled it.
    EXPECT_EQ(item(live->items(), fourth)->read_receipts.size(), 1u);
}

TEST_F(TimelineIt, ARedactionArrivingLiveChangesTheItemInPlace) {
    auto& client = open();
    const auto message = text(bob, "segreto");
    client.sync();
    auto timeline = client.live(room);
    auto followed = timeline->subscribe(io.get_executor());
    auto mirror = followed.snapshot;
    const auto* before = item(mirror, message);
    ASSERT_NE(before, nullptr);
    // Copied out, because the pointer leads into mirror, which the diffs below change.
    const auto id = before->id;

    redact(bob, message);
    client.sync();
    // An io_context that has run out of work stays stopped, and poll() does nothing until it is
    // restarted. The subscription uses this context's executor, so its updates may depend on this
    // poll.
    io.restart();
    io.poll();
    bool set_in_place = false;
    // Takes what is queued without waiting. A diff fits the mirror as the one before it left it,
    // so they are applied in order and a misfit ends the test. A Set carrying the old id shows
    // that the item was replaced, not removed and inserted anew.
    while (auto diff = followed.updates.try_next()) {
        if (const auto* set = std::get_if<list_diff::Set<TimelineItem>>(&*diff))
            set_in_place = set_in_place || set->value.id == id;
        ASSERT_TRUE(apply_list_diff(mirror, *diff));
    }
    EXPECT_TRUE(set_in_place);
    EXPECT_EQ(mirror, timeline->items());
    const auto* after = item(mirror, message);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->id, id);
    EXPECT_TRUE(after->redacted);
    // In room version 11 a redacted m.room.message keeps no content key, so an empty object
    // remains.
    EXPECT_TRUE(after->event.content.empty());
    EXPECT_TRUE(after->event.unsigned_data.contains("redacted_because"));
}

// The root belongs to both timelines: it is an ordinary item of the room and the first item of its
// thread. The summary's count leaves the root out, so two replies give 2.
TEST_F(TimelineIt, ThreadRepliesStayInTheirThreadAndSumUpOnTheRoot) {
    auto& client = open();
    const auto root = text(alice, "radice");
    const auto first = text(bob, "prima risposta", {{"rel_type", "m.thread"}, {"event_id", root}});
    const auto second =
        text(alice, "seconda risposta", {{"rel_type", "m.thread"}, {"event_id", root}});
    const auto after = text(bob, "nella stanza");
    client.sync();

    const auto live = client.live(room)->items();
    EXPECT_EQ(item(live, first), nullptr);
    EXPECT_EQ(item(live, second), nullptr);
    ASSERT_NE(item(live, after), nullptr);
    const auto* root_item = item(live, root);
    ASSERT_TRUE(root_item && root_item->thread_summary);
    EXPECT_EQ(root_item->thread_summary->reply_count, 2u);
    ASSERT_TRUE(root_item->thread_summary->latest_reply);
    EXPECT_EQ(root_item->thread_summary->latest_reply->event_id, second);

    auto thread = client.thread(room, root);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(testing::item_ids(*thread), (std::vector<std::string>{root, first, second}));
    EXPECT_EQ(thread->items()[1].thread_root, root);

    // A reply arriving live joins the thread and its root's summary.
    const auto third = text(bob, "terza risposta", {{"rel_type", "m.thread"}, {"event_id", root}});
    client.sync();
    // This handle was obtained before the third reply existed; the sync has to bring it up to date
    // without a new call to thread().
    EXPECT_EQ(testing::item_ids(*thread), (std::vector<std::string>{root, first, second, third}));
    EXPECT_EQ(item(client.live(room)->items(), root)->thread_summary->reply_count, 3u);
}

// Receipts are kept per thread: bob has one in the thread and one in "main", the name for events
// outside threads, and neither replaces the other. The root is in both timelines and must carry
// neither.
TEST_F(TimelineIt, AThreadsReceiptsSitInItsTimelineAndTheRoomsInTheRoomTimeline) {
    auto& client = open();
    const auto root = text(alice, "radice");
    const auto reply = text(bob, "risposta", {{"rel_type", "m.thread"}, {"event_id", root}});
    const auto after = text(alice, "dopo");
    const auto receipt = [&](const std::string& event_id, json body) {
        const auto answer = bob.post("/_matrix/client/v3/rooms/" + testing::segment(room) +
                                         "/receipt/m.read/" + testing::segment(event_id),
                                     body);
        EXPECT_EQ(answer.status, 200) << answer.body;
    };
    receipt(reply, {{"thread_id", root}});
    receipt(after, {{"thread_id", "main"}});
    client.sync();

    // Lists readers in the order the item holds them, so the comparisons below check that order
    // too. An event without an item gives the same empty list as one without receipts.
    const auto readers = [](const std::vector<TimelineItem>& items, const std::string& event_id) {
        std::vector<std::string> out;
        for (const auto& item : items)
            if (!item.is_virtual() && item.event.event_id == event_id)
                for (const auto& r : item.read_receipts)
                    out.push_back(r.user_id);
        return out;
    };
    const std::vector<std::string> only_bob = {bob.user_id()};
    const auto live = client.live(room)->items();
    EXPECT_EQ(readers(live, after), only_bob);
    EXPECT_TRUE(readers(live, root).empty());
    const auto thread = client.thread(room, root)->items();
    EXPECT_EQ(readers(thread, reply), only_bob);
    EXPECT_TRUE(readers(thread, root).empty());

    // An answer with receipts and no events moves them onto the items already shown.
    const auto receipt_of = [&](const std::string& event_id, json body) {
        const auto answer = alice.post("/_matrix/client/v3/rooms/" + testing::segment(room) +
                                           "/receipt/m.read/" + testing::segment(event_id),
                                       body);
        EXPECT_EQ(answer.status, 200) << answer.body;
    };
    receipt_of(after, {{"thread_id", "main"}});
    receipt_of(reply, {{"thread_id", root}});
    client.sync();
    // Alice's receipts were posted after bob's, yet she is expected first.
    const std::vector<std::string> both = {alice.user_id(), bob.user_id()};
    EXPECT_EQ(readers(client.live(room)->items(), after), both);
    EXPECT_EQ(readers(client.thread(room, root)->items(), reply), both);
}

TEST_F(TimelineIt, TheCacheOutlivesARestart) {
    std::vector<std::string> before;
    std::size_t stored = 0;
    {
        auto& client = open();
        const auto first = text(alice, "uno tutto segreto");
        text(bob, "due");
        client.sync();
        // Neither the room, nor an event, nor a word of one is written in the clear.
        for (const auto* name : {"event-cache.sqlite3", "event-cache.sqlite3-wal"}) {
            std::ifstream file(dir.path() / name, std::ios::binary);
            const std::string bytes{std::istreambuf_iterator<char>(file), {}};
            for (const auto& secret : {room, first, std::string("tutto segreto")})
                EXPECT_EQ(bytes.find(secret), std::string::npos) << name << ": " << secret;
        }
        before = testing::item_ids(*client.live(room));
        auto count = client.client->event_cache()->stored_event_count(room);
        ASSERT_TRUE(count);
        stored = *count;
        // At least two, not exactly: the room's state events may be stored beside the messages.
        EXPECT_GE(stored, 2u);
        // This destroys what client refers to, so it has to be the last use in the block.
        clients.clear();
    }
    // No sync: what shows comes from the files alone.
    auto& client = open();
    EXPECT_EQ(testing::item_ids(*client.live(room)), before);
    auto cache = client.client->event_cache();
    EXPECT_EQ(cache->stored_event_count(room), stored);
    const auto size = cache->store_size();
    ASSERT_TRUE(size);
    EXPECT_GT(*size, 0u);

    ASSERT_TRUE(cache->clear());
    EXPECT_EQ(cache->stored_event_count(room), 0u);
    EXPECT_TRUE(client.live(room)->items().empty());
}

// Saves the sync position as it was before the messages, receives them, then syncs from the saved
// position again, so that the same events are delivered twice.
TEST_F(TimelineIt, AnAnswerAppliedAgainAfterACrashAddsNothing) {
    auto& client = open();
    client.sync();
    // Has to be read before the messages are sent, or the position would already lie past them.
    // The check below covers a failed read first and a missing key second.
    const auto stored_pos = client.client->stores().state->get("sliding_sync.pos");
    ASSERT_TRUE(stored_pos && *stored_pos);
    const std::string pos((*stored_pos)->view());
    text(alice, "uno");
    text(bob, "due");
    client.sync();
    const auto items = client.live(room)->items();
    const auto count = client.client->event_cache()->stored_event_count(room);
    ASSERT_TRUE(count);

    // As if the events had been stored and the position that acknowledges them had not: the
    // same answer comes again.
    client.connection =
        std::make_unique<SlidingSyncConnection>(client.client, 0ms, 5s, pos, std::nullopt);
    client.subscribe(room);
    const auto round = client.sync();
    ASSERT_TRUE(round.updates.joined.contains(room));
    // Guards the test itself: had nothing come again, the equal items and count below would prove
    // nothing.
    EXPECT_GE(round.updates.joined.at(room).timeline.size(), 2u) << "the answer did not come again";
    EXPECT_EQ(client.live(room)->items(), items);
    EXPECT_EQ(client.client->event_cache()->stored_event_count(room), *count);
}

// Opens an "encrypted" event whose ciphertext is its clear JSON, once its session is released.
class TestDecryption : public DecryptionHook {
  public:
    // Looks the session up by its ID alone, whatever the room. A session not yet released gives
    // missing_room_key; otherwise the ciphertext is parsed as JSON, and its type and content make
    // up the clear event.
    std::expected<DecryptedEvent, DecryptionFailure> decrypt(const std::string&,
                                                             const json& event) override {
        const auto& content = event.at("content");
        if (!available.contains(content.value("session_id", "")))
            return std::unexpected(DecryptionFailure::missing_room_key);
        const auto clear = json::parse(content.value("ciphertext", ""));
        return DecryptedEvent{clear.at("type"), clear.at("content")};
    }
    // The session has to be available before the arrival is announced, since the announcement is
    // what leads to a new attempt at decrypting.
    void release(const std::string& room_id, const std::string& session) {
        available.insert(session);
        keys_arrived({room_id, {session}});
    }
    std::set<std::string> available;
};

TEST_F(TimelineIt, AnUndecryptableItemIsDecryptedInPlaceWhenItsKeyArrives) {
    auto& client = open();
    auto hook = std::make_shared<TestDecryption>();
    // Set before the sync, so that the event meets the hook on arrival. The executor is the test's
    // io_context, which is why a restart and a poll follow each release.
    client.client->event_cache()->set_decryption_hook(hook, io.get_executor());
    const json clear = {{"type", "m.room.message"},
                        {"content", {{"msgtype", "m.text"}, {"body", "in chiaro"}}}};
    const auto secret = send(bob, "m.room.encrypted",
                             {{"algorithm", "m.megolm.v1.aes-sha2"},
                              {"ciphertext", clear.dump()},
                              {"sender_key", "curve-key"},
                              {"device_id", "BOBDEVICE"},
                              {"session_id", "session-1"}});
    client.sync();
    auto timeline = client.live(room);
    const auto before = timeline->items();
    const auto* locked = item(before, secret);
    ASSERT_TRUE(locked && locked->undecryptable);
    EXPECT_EQ(locked->undecryptable->session_id, "session-1");
    EXPECT_EQ(locked->undecryptable->sender_key, "curve-key");
    const auto id = locked->id;

    // From here on decrypt() would succeed for this session, whatever the room. The item stays
    // locked because the announcement names another room, so nothing tries it again.
    hook->release("!elsewhere:x", "session-1"); // another room's key changes nothing here
    io.restart();
    io.poll();
    EXPECT_TRUE(item(timeline->items(), secret)->undecryptable);

    hook->release(room, "session-1");
    io.restart();
    io.poll();
    const auto after = timeline->items();
    const auto* opened = item(after, secret);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->id, id);
    EXPECT_FALSE(opened->undecryptable);
    EXPECT_EQ(opened->event.type, "m.room.message");
    EXPECT_EQ(opened->content().value("body", ""), "in chiaro");
}

} // namespace
} // namespace pomeli::mx
