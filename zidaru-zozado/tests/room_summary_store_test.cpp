// Room summaries made from the rooms store on real SQLite files: every field of the record for
// each room shape, receipt counts in small rooms, previews, and a second pass that sends only
// what changed.
#include "zidaru-zozado/src/sync/room_summaries.hpp"

#include "matrix-client/src/rooms/push_rules.hpp"
#include "matrix-client/src/rooms/room_store.hpp"
#include "matrix-client/src/store/state_store.hpp"
#include "matrix-client/src/store/store_set.hpp"
#include "matrix-client/src/sync/sliding_sync_response.hpp"
#include "zidaru-zozado/src/worker/session_state.hpp"

#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

#include "zidaru-zozado/tests/support/event_shape.hpp"
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace pomeli::engine {
namespace {

using Json = nlohmann::json;
namespace se = session_event;

constexpr std::string_view me = "@me:example.org";
constexpr domain::AccountId account = 4;

// Makes a state event. What sets it apart from a timeline event is the state_key, which may be
// empty but must be there. The sender defaults to the account's own user.
Json state(std::string type, std::string key, Json content, std::string sender = std::string(me)) {
    // Static, so event IDs stay distinct across all the tests of one process and two state events
    // are not mistaken for the same one.
    static int serial = 0;
    return {{"type", std::move(type)},
            {"state_key", std::move(key)},
            {"content", std::move(content)},
            {"sender", std::move(sender)},
            {"event_id", "$state-" + std::to_string(++serial)},
            {"origin_server_ts", 1}};
}

// The default time of 1000 lies before the defaults of edit (2000) and redaction (3000), so those
// come later than the message they refer to unless a case says otherwise.
Json event(std::string id, std::string sender, std::string type, Json content,
           std::int64_t ts = 1000) {
    return {{"type", std::move(type)},
            {"event_id", std::move(id)},
            {"sender", std::move(sender)},
            {"origin_server_ts", ts},
            {"content", std::move(content)}};
}

Json text(std::string id, std::string sender, std::string body) {
    return event(std::move(id), std::move(sender), "m.room.message",
                 {{"msgtype", "m.text"}, {"body", std::move(body)}});
}

// Wraps rooms and extensions into a sync answer with a new position each time. Both objects are
// present even when empty, which answer_pass relies on when it looks into them.
Json answer(Json rooms, Json extensions = Json::object()) {
    static int pos = 0;
    return {{"pos", std::to_string(++pos)},
            {"rooms", std::move(rooms)},
            {"extensions", std::move(extensions)}};
}

// Nests the readers as a receipt event does: event ID, then m.read, then user. One call can place
// several users on the same event.
Json read_receipt(std::string event_id, std::vector<std::string> users) {
    Json readers = Json::object();
    for (auto& user : users)
        readers[user] = {{"ts", 5}};
    return {{"type", "m.receipt"}, {"content", {{event_id, {{"m.read", readers}}}}}};
}

// A test feeds answers to sync(), which puts them into the store, and then calls pass() or
// answer_pass() to make records from it. The session remembers the last records between passes, so
// the returned events are the difference from the previous pass and the order of calls within a
// test matters.
class RoomSummaryStoreTest : public ::testing::Test {
  protected:
    // The stores have to be open before the rooms can be loaded from them. A failed ASSERT here
    // ends the setup and keeps the test body from running.
    void SetUp() override {
        auto opened = testing::run_awaitable(
            io, mx::open_store_set(dir.path(), mx::SecretBuffer::copy_of(std::string_view("s")),
                                   pool.get_executor()));
        ASSERT_TRUE(opened.has_value());
        stores = std::move(*opened);
        auto loaded = mx::RoomStore::load(*stores->state, std::string(me));
        ASSERT_TRUE(loaded.has_value());
        rooms = *loaded;
    }

    // Follows the path of a real answer: parse it, apply it inside a transaction, commit. A failed
    // step leaves this function only, but the test is marked as failed.
    void sync(const Json& body) {
        auto response = mx::read_sliding_sync_response(body);
        ASSERT_TRUE(response.has_value());
        auto transaction = stores->state->begin_transaction();
        ASSERT_TRUE(transaction.has_value());
        ASSERT_TRUE(rooms->apply(*stores->state, *transaction, *response).has_value());
        ASSERT_TRUE(transaction->commit().has_value());
    }

    // A full pass. Giving no set of touched rooms means that every listed room is looked at again,
    // whatever the last answer contained. IDs the store does not know are left out when the
    // timelines are opened.
    std::vector<SessionEvent> pass(const std::vector<std::string>& ids) {
        std::vector<mx::Room> listed;
        for (const auto& id : ids)
            if (auto room = rooms->room(id))
                listed.push_back(std::move(*room));
        // Opening timelines is asynchronous and making the records is not, so the timelines are
        // opened first and handed over ready.
        const auto timelines =
            testing::run_awaitable(io, open_summary_timelines(listed, *session.timelines));
        return summarize_store_rooms(plan_summary_pass(ids, std::nullopt, session, *rooms), session,
                                     *rooms, timelines);
    }

    // A pass after one answer, as the sync supervisor runs it: the answer goes into the store,
    // and the pass is told the rooms it touched.
    std::vector<SessionEvent> answer_pass(const Json& body, const std::vector<std::string>& ids) {
        // Stays empty for a null body, but is still passed on as a set. An empty set says that
        // nothing was touched, whereas the nullopt in pass() says that all rooms are to be taken.
        std::set<std::string> touched;
        if (!body.is_null()) {
            sync(body);
            for (const auto& [id, room] : body["rooms"].items())
                touched.insert(id);
            // Room account data such as tags can arrive for a room that is missing under "rooms",
            // so its IDs count as touched too.
            if (const auto data = body["extensions"].find("account_data");
                data != body["extensions"].end() && data->contains("rooms"))
                for (const auto& [id, events] : (*data)["rooms"].items())
                    touched.insert(id);
        }
        // The plan may hold more rooms than were touched, because a change in one room or in the
        // global data can alter the record of another. Timelines are opened for the planned rooms
        // only, not for the whole list.
        auto plan = plan_summary_pass(ids, touched, session, *rooms);
        std::vector<mx::Room> taken;
        for (const auto& id : plan.rooms)
            if (auto room = rooms->room(id))
                taken.push_back(std::move(*room));
        const auto timelines =
            testing::run_awaitable(io, open_summary_timelines(taken, *session.timelines));
        // The plan is moved here, after the loop above has finished reading its rooms.
        return summarize_store_rooms(std::move(plan), session, *rooms, timelines);
    }

    // Gives the IDs in the order the store happens to return them; the pass itself is responsible
    // for the ascending order of its events.
    std::vector<std::string> all_ids() {
        std::vector<std::string> ids;
        for (const auto& room : rooms->rooms())
            ids.push_back(room.room_id());
        return ids;
    }

    // Declared first so that it is destroyed last: the room store and the database files are
    // closed before their directory is removed, and the thread pool outlives the stores opened on
    // its executor.
    testing::TempDir dir;
    boost::asio::io_context io;
    boost::asio::thread_pool pool{1};
    std::optional<mx::StoreSet> stores;
    std::shared_ptr<mx::RoomStore> rooms;
    // Lives as long as the test and carries what passes share: the last records, the open
    // timelines and the count of summarized rooms.
    SessionState session = new_session_state(AccountSession{}, account);
};

TEST_F(RoomSummaryStoreTest, EveryRoomShapeGivesItsRecord) {
    // The check gets the record that the session remembered for the room. Account data is kept
    // apart from the room because it travels in an extension of the answer and not in the room's
    // own object.
    struct Case {
        std::string name;
        std::string room_id;
        Json room;
        Json room_account_data = Json::array();
        std::function<void(const RoomSummaryRecord&)> check;
    };
    // An override rule that matches one room and has an empty action list, which is what makes
    // that room muted.
    const Json mute_rule = {
        {"rule_id", "!muted:example.org"},
        {"default", false},
        {"enabled", true},
        {"conditions",
         {{{"kind", "event_match"}, {"key", "room_id"}, {"pattern", "!muted:example.org"}}}},
        {"actions", Json::array()}};
    // The shapes share one store and are not independent. The space and its child refer to each
    // other's rooms, and the mute rule in the global data picks out a single one of them.
    const std::vector<Case> cases = {
        {"named",
         "!named:example.org",
         {{"initial", true},
          {"membership", "join"},
          {"required_state",
           {state("m.room.name", "", {{"name", "Giardino"}}),
            state("m.room.topic", "", {{"topic", "Piante"}}),
            state("m.room.avatar", "", {{"url", "mxc://example.org/fiore"}})}},
          {"timeline", {text("$n1", "@anna:example.org", "**ciao** a tutti")}},
          {"joined_count", 12},
          {"notification_count", 3},
          {"highlight_count", 1}},
         Json::array(),
         [](const RoomSummaryRecord& r) {
             EXPECT_EQ(r.name, "Giardino");
             EXPECT_EQ(r.topic, "Piante");
             EXPECT_EQ(r.avatar_url, "mxc://example.org/fiore");
             // The preview keeps the Markdown signs as they were sent.
             EXPECT_EQ(r.preview, "**ciao** a tutti");
             EXPECT_EQ(r.joined_members, 12u);
             EXPECT_EQ(r.unread_count, 3u);
             EXPECT_EQ(r.highlight_count, 1u);
             EXPECT_EQ(r.encrypted, false);
             EXPECT_FALSE(r.is_invite || r.is_space || r.muted || r.marked_unread);
             // With twelve members the room is too large for receipt counts, so the list stays
             // empty.
             EXPECT_TRUE(r.receipt_counts.empty());
         }},
        {"unnamed with heroes",
         "!heroes:example.org",
         {{"initial", true},
          {"membership", "join"},
          {"heroes",
           {{{"user_id", "@anna:example.org"}, {"displayname", "Anna"}},
            {{"user_id", "@bruno:example.org"}, {"displayname", "Bruno"}}}},
          {"joined_count", 3}},
         Json::array(),
         [](const RoomSummaryRecord& r) {
             // There is no name event, so the heroes' names are joined in Italian wording. Without
             // heroes, as in the next case, the room ID is what remains.
             EXPECT_EQ(r.name, "Anna e Bruno");
             EXPECT_FALSE(r.topic.has_value());
             EXPECT_FALSE(r.preview.has_value());
         }},
        {"alone: the room ID names it",
         "!alone:example.org",
         {{"initial", true}, {"membership", "join"}, {"joined_count", 1}},
         Json::array(),
         [](const RoomSummaryRecord& r) { EXPECT_EQ(r.name, "!alone:example.org"); }},
        {"direct chat",
         "!dm:example.org",
         {{"initial", true},
          {"membership", "join"},
          {"is_dm", true},
          {"heroes", {{{"user_id", "@carla:example.org"}, {"displayname", "Carla"}}}},
          {"joined_count", 2}},
         Json::array(),
         [](const RoomSummaryRecord& r) {
             // The account's own user is one of the two joined members but does not appear in the
             // name.
             EXPECT_EQ(r.name, "Carla");
             EXPECT_EQ(r.joined_members, 2u);
         }},
        {"space with a child and a child naming it",
         "!space:example.org",
         {{"initial", true},
          {"membership", "join"},
          {"name", "Casa"},
          {"required_state",
           {state("m.room.create", "", {{"type", "m.space"}}),
            state("m.space.child", "!named:example.org", {{"via", {"example.org"}}})}}},
         Json::array(),
         [](const RoomSummaryRecord& r) {
             EXPECT_TRUE(r.is_space);
             // The two children come from opposite sides. "!named" is listed by the space itself,
             // while "!child" is there only because that room names the space as its parent. The
             // merged list is sorted.
             EXPECT_EQ(r.space_children,
                       (std::vector<std::string>{"!child:example.org", "!named:example.org"}));
         }},
        {"space child",
         "!child:example.org",
         {{"initial", true},
          {"membership", "join"},
          {"name", "Figlia"},
          {"required_state",
           {state("m.space.parent", "!space:example.org", {{"via", {"example.org"}}}),
            state("m.space.parent", "!elsewhere:example.org", {{"via", {"example.org"}}})}}},
         Json::array(),
         [](const RoomSummaryRecord& r) {
             // Naming a parent does not make a room a space. One of its two parents, "!elsewhere",
             // is not among the rooms, and this has no effect on the record.
             EXPECT_FALSE(r.is_space);
             EXPECT_TRUE(r.space_children.empty());
         }},
        {"invite",
         "!invite:example.org",
         {{"membership", "invite"},
          {"stripped_state", Json::array({Json{{"type", "m.room.name"},
                                               {"state_key", ""},
                                               {"sender", "@dario:example.org"},
                                               {"content", {{"name", "Festa"}}}}})}},
         Json::array(),
         [](const RoomSummaryRecord& r) {
             // An invitation has no timeline or full state yet; the name is read from the stripped
             // state that came with it.
             EXPECT_TRUE(r.is_invite);
             EXPECT_EQ(r.name, "Festa");
         }},
        {"muted and tagged",
         "!muted:example.org",
         {{"initial", true}, {"membership", "join"}, {"name", "Rumore"}},
         {{{"type", "m.tag"},
           {"content",
            {{"tags",
              {{"m.lowpriority", Json::object()},
               {"u.lavoro", Json::object()},
               {"m.favourite", Json::object()}}}}}}},
         [](const RoomSummaryRecord& r) {
             // Two sources meet here: the mute comes from the global push rules and the tags from
             // the room's own account data.
             EXPECT_TRUE(r.muted);
             EXPECT_EQ(r.tags,
                       (std::vector<std::string>{"m.favourite", "m.lowpriority", "u.lavoro"}));
         }},
        {"marked unread",
         "!unread:example.org",
         {{"initial", true}, {"membership", "join"}, {"name", "Da leggere"}},
         {{{"type", "m.marked_unread"}, {"content", {{"unread", true}}}}},
         [](const RoomSummaryRecord& r) {
             // The mark is independent of the counters: the answer gives this room no notification
             // count at all.
             EXPECT_TRUE(r.marked_unread);
             EXPECT_FALSE(r.muted);
         }},
        {"encrypted, undecryptable latest event",
         "!secret:example.org",
         {{"initial", true},
          {"membership", "join"},
          {"name", "Segreti"},
          {"required_state",
           {state("m.room.encryption", "", {{"algorithm", "m.megolm.v1.aes-sha2"}})}},
          {"timeline",
           {event("$e1", "@anna:example.org", "m.room.encrypted",
                  {{"algorithm", "m.megolm.v1.aes-sha2"}})}}},
         Json::array(),
         [](const RoomSummaryRecord& r) {
             // The encryption is known from the state even though the event cannot be read.
             // Without a readable message the record has no preview, and no placeholder text takes
             // its place.
             EXPECT_EQ(r.encrypted, true);
             EXPECT_FALSE(r.preview.has_value());
         }},
    };

    Json all_rooms = Json::object();
    Json room_data = Json::object();
    for (const auto& c : cases) {
        all_rooms[c.room_id] = c.room;
        if (!c.room_account_data.empty())
            room_data[c.room_id] = c.room_account_data;
    }
    Json rules = mx::predefined_push_rules_json(me);
    // Override rules are tried in order and the first match decides, so the mute rule goes to the
    // front, ahead of the predefined ones.
    rules["global"]["override"].insert(rules["global"]["override"].begin(), mute_rule);
    sync(answer(all_rooms, {{"account_data",
                             {{"global", {{{"type", "m.push_rules"}, {"content", rules}}}},
                              {"rooms", room_data}}}}));

    const auto events = pass(all_ids());
    // Nothing was remembered before this pass, so each room must give exactly one update.
    ASSERT_EQ(events.size(), cases.size());
    std::string previous;
    for (const auto& e : events) {
        const auto& summary = std::get<se::RoomUpdated>(e).summary;
        // The comparison is strict, so it rules out repeated rooms as well as a wrong order. The
        // empty starting text sorts before any ID.
        EXPECT_LT(previous, summary.room_id) << "ascending room IDs";
        previous = summary.room_id;
        EXPECT_EQ(summary.account_id, account);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to be fatal, because at() on the next line throws for a missing room.
        ASSERT_TRUE(session.last_summaries.contains(c.room_id));
        c.check(session.last_summaries.at(c.room_id));
    }
    EXPECT_TRUE(pass(all_ids()).empty()) << "an unchanged store sends nothing";
}

TEST_F(RoomSummaryStoreTest, PreviewsShowMessagesOnly) {
    struct Case {
        std::string name;
        Json event;
        std::optional<std::string> want;
    };
    // Text keeps its outer blanks and its markup. A media message shows a fixed word instead of
    // its file name, and a message of unknown type falls back to its body. Stickers and polls are
    // not messages in this sense, so they give no preview although they have a body.
    const std::vector<Case> cases = {
        {"text as sent", text("$1", "@a:x", "  ciao *tutti*  "), "  ciao *tutti*  "},
        {"image",
         event("$1", "@a:x", "m.room.message", {{"msgtype", "m.image"}, {"body", "foto.png"}}),
         "Immagine"},
        {"unknown message type",
         event("$1", "@a:x", "m.room.message",
               {{"msgtype", "org.example.nuovo"}, {"body", "testo"}}),
         "testo"},
        {"notice", event("$1", "@a:x", "m.room.message", {{"msgtype", "m.notice"}, {"body", "n"}}),
         "n"},
        {"sticker", event("$1", "@a:x", "m.sticker", {{"body", "gatto"}, {"url", "mxc://x/y"}}),
         std::nullopt},
        {"poll", event("$1", "@a:x", "m.poll.start", {{"body", "sondaggio"}}), std::nullopt},
        {"redacted message", event("$1", "@a:x", "m.room.message", Json::object()), std::nullopt},
        {"membership change", state("m.room.member", "@a:x", {{"membership", "join"}}, "@a:x"),
         std::nullopt},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new room for each case, "!p1:x", "!p2:x" and so on, keeps the preview of one case out
        // of the next. It also lets the cases reuse the event ID "$1".
        const std::string room = "!p" + std::to_string(++serial) + ":x";
        sync(
            answer({{room, {{"initial", true}, {"membership", "join"}, {"timeline", {c.event}}}}}));
        (void)pass({room});
        EXPECT_EQ(session.last_summaries.at(room).preview, c.want);
    }
}

// The outer body with "* " is the fallback for clients that do not know edits; the text to show
// stands in m.new_content. An expected preview of "dopo" without the star proves that the inner
// content was read.
Json edit(std::string id, std::string sender, std::string target, std::string body,
          std::int64_t ts = 2000) {
    return event(std::move(id), std::move(sender), "m.room.message",
                 {{"msgtype", "m.text"},
                  {"body", "* " + body},
                  {"m.new_content", {{"msgtype", "m.text"}, {"body", body}}},
                  {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", std::move(target)}}}},
                 ts);
}

// Before room version 11 the redacted event is named beside the content, from then on inside.
Json redaction(std::string id, std::string target, bool in_content = false) {
    // The sender is fixed to the author of the original messages, and the time 3000 lies after
    // every message and edit in these tests.
    Json r = event(std::move(id), "@a:x", "m.room.redaction", Json::object(), 3000);
    if (in_content)
        r["content"]["redacts"] = std::move(target);
    else
        r["redacts"] = std::move(target);
    return r;
}

TEST_F(RoomSummaryStoreTest, PreviewsFollowRedactionsAndEditsOfTheLatestMessage) {
    struct Case {
        std::string name;
        std::vector<Json> batches; // timelines of successive answers, after "$m" "prima"
        std::optional<std::string> want;
    };
    // The edit with time 2500 arrives before the one with 2200 and still wins, so arrival order
    // does not decide. Edits by another sender are ignored even when they are later. Redacting an
    // edit brings back "prima", while redacting the message itself is final, and an edit that
    // follows does not revive it.
    const std::vector<Case> cases = {
        {"redacted in a later answer", {{redaction("$r", "$m")}}, std::nullopt},
        {"redacted in the same answer",
         {{text("$n", "@a:x", "nuova"), redaction("$r", "$n")}},
         std::nullopt},
        {"redacted, the target named inside the content",
         {{redaction("$r", "$m", true)}},
         std::nullopt},
        {"an earlier message redacted changes nothing", {{redaction("$r", "$older")}}, "prima"},
        {"edited by its sender", {{edit("$e", "@a:x", "$m", "dopo")}}, "dopo"},
        {"edited in the same answer",
         {{text("$n", "@a:x", "nuova"), edit("$e", "@a:x", "$n", "dopo")}},
         "dopo"},
        {"edited twice: the newer edit",
         {{edit("$e2", "@a:x", "$m", "terza", 2500)}, {edit("$e1", "@a:x", "$m", "seconda", 2200)}},
         "terza"},
        {"edited by someone else", {{edit("$e", "@b:x", "$m", "altrui")}}, "prima"},
        {"edited by its sender, then by someone else",
         {{edit("$e", "@a:x", "$m", "dopo")}, {edit("$f", "@b:x", "$m", "altrui", 2600)}},
         "dopo"},
        {"an edit of another message", {{edit("$e", "@a:x", "$older", "altro")}}, "prima"},
        {"the edit redacted",
         {{edit("$e", "@a:x", "$m", "dopo")}, {redaction("$r", "$e")}},
         "prima"},
        {"edited, then redacted",
         {{edit("$e", "@a:x", "$m", "dopo")}, {redaction("$r", "$m")}},
         std::nullopt},
        {"redacted, then edited",
         {{redaction("$r", "$m")}, {edit("$e", "@a:x", "$m", "dopo")}},
         std::nullopt},
        {"edited into an image",
         {{event("$e", "@a:x", "m.room.message",
                 {{"msgtype", "m.text"},
                  {"body", "* foto.png"},
                  {"m.new_content", {{"msgtype", "m.image"}, {"body", "foto.png"}}},
                  {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", "$m"}}}},
                 2000)}},
         "Immagine"},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string room = "!e" + std::to_string(++serial) + ":x";
        // The older message matters for the redaction cases: when "$m" is redacted the preview
        // becomes empty and does not fall back to "prima ancora".
        sync(answer({{room,
                      {{"initial", true},
                       {"membership", "join"},
                       {"required_state", {state("m.room.create", "", {{"room_version", "10"}})}},
                       {"timeline",
                        {text("$older", "@a:x", "prima ancora"), text("$m", "@a:x", "prima")}}}}}));
        // Each batch is an answer of its own, so a later one has to change a message that is
        // already stored. The single pass comes afterwards and sees only the final state.
        for (const auto& batch : c.batches)
            sync(answer({{room, {{"timeline", batch}}}}));
        (void)pass({room});
        EXPECT_EQ(session.last_summaries.at(room).preview, c.want);
    }
}

TEST_F(RoomSummaryStoreTest, ReceiptCountsInSmallRoomsOnly) {
    // The account writes "$1" and "$3", the other user "$2" in between, so a receipt can be placed
    // on an own or on a foreign message. Only the member count differs between the rooms.
    const auto room = [](int joined) {
        return Json{{"initial", true},
                    {"membership", "join"},
                    {"joined_count", joined},
                    {"timeline",
                     {text("$1", std::string(me), "uno"), text("$2", "@a:x", "due"),
                      text("$3", std::string(me), "tre")}}};
    };
    // The small room gets a receipt on "$2" from its sender and one from the account, neither of
    // which counts. The room of three gets a receipt on the account's own message that would count
    // if the room were smaller.
    sync(answer({{"!two:x", room(2)}, {"!three:x", room(3)}},
                {{"receipts",
                  {{"rooms",
                    {// The sender's own receipt and the account's never count.
                     {"!two:x", read_receipt("$2", {"@a:x", std::string(me)})},
                     {"!three:x", read_receipt("$3", {"@a:x"})}}}}}}));
    (void)pass({"!two:x", "!three:x"});
    EXPECT_TRUE(session.last_summaries.at("!two:x").receipt_counts.empty());

    // An answer with receipts alone and no rooms. The reader moves on to "$3", a message of the
    // account.
    sync(answer(Json::object(),
                {{"receipts", {{"rooms", {{"!two:x", read_receipt("$3", {"@a:x"})}}}}}}));
    const auto events = pass({"!two:x", "!three:x"});
    ASSERT_EQ(events.size(), 1u) << "only the room whose count changed";
    // The receipt is counted at the message it stands on and nowhere else: "$3" gets 1, and the
    // earlier "$1" gets no entry although it was read as well.
    EXPECT_EQ(std::get<se::RoomUpdated>(events[0]).summary.receipt_counts,
              (std::vector<ReceiptCount>{{"$3", 1}}));
    EXPECT_TRUE(session.last_summaries.at("!three:x").receipt_counts.empty());
    // The counts come from the session's shared timelines: only the small room's was opened,
    // once, and the room shows that same timeline when it is opened.
    EXPECT_EQ(session.timelines->size(), 1u);
}

TEST_F(RoomSummaryStoreTest, ARoomLeftOutOfAPassIsRemovedAndUnknownIDsAreSkipped) {
    sync(answer({{"!a:x", {{"initial", true}, {"membership", "join"}, {"name", "A"}}},
                 {"!b:x", {{"initial", true}, {"membership", "join"}, {"name", "B"}}}}));
    // Three IDs are listed but only two events come back, because the store has no room
    // "!nobody:x". The skipped ID causes no failure.
    EXPECT_EQ(pass({"!a:x", "!b:x", "!nobody:x"}).size(), 2u);
    const auto events = pass({"!a:x"});
    ASSERT_EQ(events.size(), 1u);
    // The room is still in the store and still joined. Its absence from the list is enough to
    // remove it, and the event carries the session's account.
    EXPECT_EQ(std::get<se::RoomRemoved>(events[0]).room_id, "!b:x");
    EXPECT_EQ(std::get<se::RoomRemoved>(events[0]).account_id, account);
}

// The answer names no room, so answer_pass has an empty set of touched rooms. Whatever changes
// afterwards must have been found by the plan.
Json global_data(std::string type, Json content) {
    return answer(
        Json::object(),
        {{"account_data", {{"global", {{{"type", std::move(type)}, {"content", content}}}}}}});
}

// A room list of many rooms: each answer is summarized over the rooms it touched, and over the
// rooms whose record follows from something it changed elsewhere, which must show the change.
TEST_F(RoomSummaryStoreTest, AnAnswerTakesItsRoomsAndTheRoomsThatDependOnWhatItChanged) {
    Json many = Json::object();
    std::vector<std::string> ids;
    for (int i = 0; i < 20; ++i) {
        // Numbers from 10 to 29 all have two digits, so the byte order of the IDs is also their
        // numeric order.
        const std::string id = "!r" + std::to_string(10 + i) + ":x";
        many[id] = {{"initial", true}, {"membership", "join"}, {"name", "Stanza " + id}};
        ids.push_back(id);
    }
    many["!space:x"] = {{"initial", true},
                        {"membership", "join"},
                        {"required_state", {state("m.room.create", "", {{"type", "m.space"}})}}};
    ids.push_back("!space:x");
    // Puts all 21 rooms into the session's memory, so the steps below report only their own
    // changes.
    EXPECT_EQ(answer_pass(answer(many), ids).size(), ids.size());

    Json rules = mx::predefined_push_rules_json(me);
    // The rule concerns "!r12:x" alone. No step's answer names that room, so its record can change
    // only through the rule.
    rules["global"]["override"].insert(
        rules["global"]["override"].begin(),
        Json{{"rule_id", "!r12:x"},
             {"default", false},
             {"enabled", true},
             {"conditions", {{{"kind", "event_match"}, {"key", "room_id"}, {"pattern", "!r12:x"}}}},
             {"actions", Json::array()}});
    const auto without_r15 = [&] {
        auto list = ids;
        std::erase(list, "!r15:x");
        return list;
    }();
    // The number of summarized rooms is checked apart from the events, because a record can be
    // made anew and turn out unchanged. It shows how much work a pass did, which the events alone
    // would hide.
    struct Step {
        std::string name;
        Json answer;
        std::vector<std::string> listed;
        std::vector<std::string> want;
        std::uint64_t summarized;
        std::function<void()> check = [] {};
    };
    // The steps build on one another and must keep their order. When "!r14:x" names its parent,
    // two rooms are summarized, itself and the space, but only the space's record changes. When
    // "!r15:x" leaves, the space alone is summarized, as a removal needs no record. Its return
    // takes both again.
    const std::vector<Step> steps = {
        {"a message in one room of many",
         answer({{"!r11:x", {{"timeline", {text("$m1", "@anna:example.org", "ciao")}}}}}),
         ids,
         {"U !r11:x"},
         1,
         [&] { EXPECT_EQ(session.last_summaries.at("!r11:x").preview, "ciao"); }},
        {"nothing new", Json(), ids, {}, 0},
        {"push rules mute a room no answer names",
         global_data("m.push_rules", rules),
         ids,
         {"U !r12:x"},
         1,
         [&] { EXPECT_TRUE(session.last_summaries.at("!r12:x").muted); }},
        {"m.direct lists a room: nothing its record shows",
         global_data("m.direct", {{"@anna:example.org", {"!r13:x"}}}),
         ids,
         {},
         0},
        {"a room names the space as its parent",
         answer({{"!r14:x",
                  {{"required_state", {state("m.space.parent", "!space:x", {{"via", {"x"}}})}}}}}),
         ids,
         {"U !space:x"},
         2,
         [&] {
             EXPECT_EQ(session.last_summaries.at("!space:x").space_children,
                       (std::vector<std::string>{"!r14:x"}));
         }},
        {"the space adds a child",
         answer({{"!space:x",
                  {{"required_state", {state("m.space.child", "!r15:x", {{"via", {"x"}}})}}}}}),
         ids,
         {"U !space:x"},
         1,
         [&] {
             // One child comes from its own claim in the step before, the other from the space's
             // list, and both stay in the record.
             EXPECT_EQ(session.last_summaries.at("!space:x").space_children,
                       (std::vector<std::string>{"!r14:x", "!r15:x"}));
         }},
        {"a child leaves the list",
         Json(),
         without_r15,
         {"U !space:x", "R !r15:x"},
         1,
         [&] {
             // The space's state still lists "!r15:x"; it is missing here only because the room is
             // no longer in the list given to the pass.
             EXPECT_EQ(session.last_summaries.at("!space:x").space_children,
                       (std::vector<std::string>{"!r14:x"}));
         }},
        {"and comes back", Json(), ids, {"U !r15:x", "U !space:x"}, 2},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // The session's counter runs on over all passes, so the difference is what belongs to this
        // step.
        const auto before = session.summarized_rooms;
        EXPECT_EQ(event_shape(answer_pass(step.answer, step.listed)), step.want);
        EXPECT_EQ(session.summarized_rooms - before, step.summarized);
        // Runs after the pass, because it reads the remembered records that the pass has just
        // updated.
        step.check();
    }
}

// A session without a client has no rooms to offer, which must not be taken for an empty room
// list. Both calls return no value and leave the remembered records alone, so no removals are sent
// and a later pass can still compare with them.
TEST(RoomSummaryNoClientTest, WithoutClientNothingIsSummarizedOrForgotten) {
    SessionState session = new_session_state(AccountSession{}, account);
    session.last_summaries["!kept:x"] = RoomSummaryRecord{};
    boost::asio::io_context io;
    EXPECT_FALSE(testing::run_awaitable(io, list_room_summaries(session)).has_value());
    EXPECT_FALSE(testing::run_awaitable(io, summarize_rooms({"!kept:x"}, session)).has_value());
    EXPECT_TRUE(session.last_summaries.contains("!kept:x"));
}

} // namespace
} // namespace pomeli::engine
