// The rooms store on real SQLite files: sliding sync answers read into room information (names,
// members, direct chats, spaces, invites, tags, unread flags, encryption, receipts), `initial`
// and state stubs replacing what was known, everything back after reopening, an answer whose
// transaction does not commit leaving neither the file nor the handles changed, and members that
// came with history filling in for the state without taking its place.
#include "matrix-client/src/rooms/room_store.hpp"

#include "matrix-client/src/store/crypto_store.hpp"
#include "matrix-client/src/store/state_store.hpp"
#include "matrix-client/src/store/store_set.hpp"
#include "matrix-client/src/sync/sliding_sync_response.hpp"
#include "matrix-client/src/timeline/timeline.hpp"

#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace pomeli::mx {
namespace {

using Json = nlohmann::json;
using Kind = RoomDisplayName::Kind;

// The account the store is loaded for. Its own member event can decide a room's membership, and it
// is left out of calculated names.
constexpr std::string_view me = "@me:example.org";

// The counter gives each state event its own ID, "$state-1", "$state-2" and so on, across the
// tests of the file. The timestamp stays at 1 unless a test overwrites it.
Json state(std::string type, std::string key, Json content,
           std::string sender = "@me:example.org") {
    static int serial = 0;
    return {{"type", std::move(type)},
            {"state_key", std::move(key)},
            {"content", std::move(content)},
            {"sender", std::move(sender)},
            {"event_id", "$state-" + std::to_string(++serial)},
            {"origin_server_ts", 1}};
}

// The user is sender and state key, as when people change their own membership. Without a name the
// displayname key is left out altogether, which the store reads as no name rather than as an empty
// one.
Json member(std::string user, std::string membership, std::optional<std::string> name = {}) {
    Json content = {{"membership", std::move(membership)}};
    if (name)
        content["displayname"] = *name;
    return state("m.room.member", user, std::move(content), user);
}

Json message(std::string id, std::string sender, std::string body, std::int64_t ts = 1000) {
    return {{"type", "m.room.message"},
            {"event_id", std::move(id)},
            {"sender", std::move(sender)},
            {"origin_server_ts", ts},
            {"content", {{"msgtype", "m.text"}, {"body", std::move(body)}}}};
}

// The position is new at each call, so no two answers look like the same one sent twice.
Json answer(Json rooms, Json extensions = Json::object()) {
    static int pos = 0;
    return {{"pos", std::to_string(++pos)},
            {"rooms", std::move(rooms)},
            {"extensions", std::move(extensions)}};
}

// Goes in as the second argument of answer(): "global" is a list of account-wide events, while
// "rooms" maps a room ID to the events of that room.
Json account_data(Json global, Json rooms = Json::object()) {
    return {{"account_data", {{"global", std::move(global)}, {"rooms", std::move(rooms)}}}};
}

class RoomStoreTest : public ::testing::Test {
  protected:
    // SetUp and not a constructor, because reopen() uses ASSERT macros, which GoogleTest does not
    // allow while the fixture is being constructed.
    void SetUp() override { reopen(); }

    // Stands for a restart. The rooms store goes first, then the store set under it, and after
    // that the same directory is opened again, so what a test reads from the new store was loaded
    // from the file. Tests take new room handles afterwards.
    void reopen() {
        rooms.reset();
        stores.reset();
        auto opened = testing::run_awaitable(
            io, open_store_set(dir.path(), SecretBuffer::copy_of(std::string_view("secret")),
                               pool.get_executor()));
        ASSERT_TRUE(opened.has_value());
        stores = std::move(*opened);
        auto loaded = RoomStore::load(*stores->state, std::string(me));
        ASSERT_TRUE(loaded.has_value()) << loaded.error().detail;
        rooms = *loaded;
    }

    // Takes one answer from parsing to commit; room handles show nothing of it before the commit.
    // If apply() fails, the test is marked as failed and the caller gets empty changes, since a
    // function with a result cannot use ASSERT.
    RoomChanges sync(const Json& body) {
        auto response = read_sliding_sync_response(body);
        EXPECT_TRUE(response.has_value());
        auto transaction = stores->state->begin_transaction();
        EXPECT_TRUE(transaction.has_value());
        // As the sync connection applies an answer: its state events are moved, not copied.
        auto changes = rooms->apply(*stores->state, *transaction, std::move(*response));
        EXPECT_TRUE(changes.has_value()) << changes.error().detail;
        EXPECT_TRUE(transaction->commit().has_value());
        return changes ? *changes : RoomChanges{};
    }

    // Member events from a page of history, committed unless `commit` says not.
    bool history(std::string_view room_id, const Json& events, bool commit = true) {
        // The result says whether the events changed a member, as judged before the commit. With
        // commit set to false the transaction is dropped at the end of the function and the write
        // is undone.
        auto transaction = stores->state->begin_transaction();
        EXPECT_TRUE(transaction.has_value());
        auto changed = rooms->apply_history_members(*stores->state, *transaction, room_id, events);
        EXPECT_TRUE(changed.has_value()) << changed.error().detail;
        if (commit) {
            EXPECT_TRUE(transaction->commit().has_value());
        }
        return changed && *changed;
    }

    // The information as it is at the moment of the call. An unknown room fails the test and gives
    // an empty RoomInfo, so the caller can go on.
    RoomInfo info(std::string_view room_id) {
        auto room = rooms->room(room_id);
        EXPECT_TRUE(room.has_value()) << room_id;
        return room ? room->info() : RoomInfo{};
    }

    // Destroyed from the last one up: the rooms store before the store set, then the pool, and the
    // directory with the files at the very end.
    testing::TempDir dir;
    boost::asio::io_context io;
    boost::asio::thread_pool pool{1};
    std::optional<StoreSet> stores;
    std::shared_ptr<RoomStore> rooms;
};

TEST_F(RoomStoreTest, RoomShapesAreReadAndComeBackAfterReopening) {
    // The check of a case runs twice, on the store that took the answer and on one loaded from the
    // file, so it may depend on nothing but the RoomInfo it is given.
    struct Case {
        std::string name;
        std::string room_id;
        Json room;
        Json room_account_data = Json::array();
        std::function<void(const RoomInfo&)> check;
    };
    // The cases go out together as rooms of one account, so their IDs have to differ. The child
    // room and the space name each other, one through m.space.parent and the other through
    // m.space.child.
    const std::vector<Case> cases = {
        {"named room",
         "!named:example.org",
         {{"initial", true},
          {"membership", "join"},
          {"required_state",
           {state("m.room.name", "", {{"name", "Giardino"}}),
            state("m.room.topic", "", {{"topic", "Piante e fiori"}}),
            state("m.room.avatar", "", {{"url", "mxc://example.org/fiore"}}),
            state("m.room.create", "", {{"room_version", "10"}})}},
          {"timeline", {message("$m1", "@anna:example.org", "ciao")}},
          {"joined_count", 12},
          {"invited_count", 1},
          {"notification_count", 3},
          {"highlight_count", 1},
          {"bump_stamp", 77}},
         Json::array(),
         [](const RoomInfo& i) {
             EXPECT_EQ(i.display_name, (RoomDisplayName{Kind::named, "Giardino"}));
             EXPECT_EQ(i.topic, "Piante e fiori");
             EXPECT_EQ(i.avatar_url, "mxc://example.org/fiore");
             EXPECT_EQ(i.joined_members, 12u);
             EXPECT_EQ(i.invited_members, 1u);
             EXPECT_EQ(i.notification_count, 3u);
             EXPECT_EQ(i.highlight_count, 1u);
             // Unread through its notification count of 3; no unread flag was sent for this room.
             EXPECT_TRUE(i.is_unread());
             EXPECT_EQ(i.bump_stamp, 77);
             // An initial answer stands for the whole state asked for, so a missing encryption
             // event means that the room is not encrypted, not that this is unknown.
             EXPECT_EQ(i.encryption, EncryptionState::not_encrypted);
             EXPECT_FALSE(i.is_space());
             ASSERT_TRUE(i.latest_event.has_value());
             EXPECT_EQ(i.latest_event->event_id, "$m1");
         }},
        {"unnamed with heroes",
         "!heroes:example.org",
         {{"initial", true},
          {"membership", "join"},
          {"heroes",
           {{{"user_id", "@anna:example.org"}, {"displayname", "Anna"}},
            {{"user_id", "@bruno:example.org"}}}},
          {"required_state",
           {member("@bruno:example.org", "join", "Bruno"), member(std::string(me), "join")}},
          {"joined_count", 6}},
         Json::array(),
         [](const RoomInfo& i) {
             // Six joined, less the account and the two heroes, leaves 3 others. Bruno's hero
             // entry has no name, so his comes from the member event in the required state.
             EXPECT_EQ(i.display_name,
                       (RoomDisplayName{
                           Kind::calculated, "Anna, Bruno and 3 others", {"Anna", "Bruno"}, 3}));
             ASSERT_EQ(i.heroes.size(), 2u);
             EXPECT_EQ(i.heroes[0].user_id, "@anna:example.org");
         }},
        {"direct chat",
         "!dm:example.org",
         {{"initial", true},
          {"membership", "join"},
          {"is_dm", true},
          {"heroes", {{{"user_id", "@carla:example.org"}, {"displayname", "Carla"}}}},
          {"joined_count", 2}},
         Json::array(),
         [](const RoomInfo& i) {
             // Two joined, less the account and Carla, leaves nobody else, so her name stands
             // alone. The m.direct event sent below lists this room under her user ID.
             EXPECT_EQ(i.display_name, (RoomDisplayName{Kind::calculated, "Carla", {"Carla"}, 0}));
             EXPECT_TRUE(i.is_direct);
             EXPECT_EQ(i.direct_targets, (std::vector<std::string>{"@carla:example.org"}));
         }},
        {"space child",
         "!child:example.org",
         {{"initial", true},
          {"membership", "join"},
          {"name", "Figlia"},
          {"required_state",
           {state("m.space.parent", "!space:example.org",
                  {{"via", {"example.org"}}, {"canonical", true}}),
            state("m.space.parent", "!gone:example.org", Json::object())}}},
         Json::array(),
         [](const RoomInfo& i) {
             EXPECT_EQ(i.display_name, (RoomDisplayName{Kind::named, "Figlia"}));
             // The second parent event has empty content, the way a link is taken back, so it does
             // not count.
             ASSERT_EQ(i.parents.size(), 1u);
             EXPECT_EQ(i.parents[0].room_id, "!space:example.org");
             EXPECT_TRUE(i.parents[0].canonical);
         }},
        {"space",
         "!space:example.org",
         {{"initial", true},
          {"membership", "join"},
          {"required_state",
           {state("m.room.create", "", {{"type", "m.space"}}),
            state("m.room.canonical_alias", "", {{"alias", "#casa:example.org"}}),
            state("m.space.child", "!child:example.org",
                  {{"via", {"example.org"}}, {"suggested", true}, {"order", "a"}})}}},
         Json::array(),
         [](const RoomInfo& i) {
             EXPECT_TRUE(i.is_space());
             // No name was sent, so the alias is what names the space.
             EXPECT_EQ(i.display_name, (RoomDisplayName{Kind::alias, "#casa:example.org"}));
             ASSERT_EQ(i.children.size(), 1u);
             EXPECT_EQ(i.children[0].room_id, "!child:example.org");
             EXPECT_TRUE(i.children[0].suggested);
             EXPECT_EQ(i.children[0].order, "a");
         }},
        {"invite",
         "!invite:example.org",
         {{"membership", "invite"},
          {"stripped_state",
           {{{"type", "m.room.name"},
             {"state_key", ""},
             {"sender", "@dario:example.org"},
             {"content", {{"name", "Festa"}}}},
            {{"type", "m.room.encryption"},
             {"state_key", ""},
             {"sender", "@dario:example.org"},
             {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}},
         Json::array(),
         [](const RoomInfo& i) {
             // An invite comes with stripped state, here without event IDs or timestamps, and
             // without the initial flag. Membership, name and encryption have to be read from it
             // all the same.
             EXPECT_EQ(i.membership, Membership::invited);
             EXPECT_EQ(i.display_name, (RoomDisplayName{Kind::named, "Festa"}));
             EXPECT_EQ(i.encryption, EncryptionState::encrypted);
         }},
        {"muted, tagged",
         "!muted:example.org",
         {{"initial", true}, {"membership", "join"}, {"name", "Rumore"}},
         {{{"type", "m.tag"},
           {"content",
            {{"tags", {{"m.lowpriority", Json::object()}, {"m.favourite", {{"order", 0.25}}}}}}}}},
         [](const RoomInfo& i) {
             ASSERT_EQ(i.tags.size(), 2u);
             // Tags come out in key order, m.favourite before m.lowpriority, though they were
             // written the other way round. An order that was not given stays empty rather than
             // becoming 0, which would be a real position.
             EXPECT_EQ(i.tags.begin()->first, "m.favourite");
             EXPECT_EQ(i.tags.begin()->second.order, 0.25);
             EXPECT_FALSE(i.tags.rbegin()->second.order.has_value());
         }},
        {"marked unread, older type",
         "!unread:example.org",
         {{"initial", true}, {"membership", "join"}, {"name", "Da leggere"}},
         {{{"type", "com.famedly.marked_unread"}, {"content", {{"unread", true}}}}},
         [](const RoomInfo& i) {
             EXPECT_TRUE(i.marked_unread);
             // The flag alone makes the room unread, with a notification count of 0.
             EXPECT_TRUE(i.is_unread());
             EXPECT_EQ(i.notification_count, 0u);
         }},
        {"encrypted",
         "!secret:example.org",
         {{"initial", true},
          {"membership", "join"},
          {"name", "Segreti"},
          {"required_state",
           {state("m.room.encryption", "", {{"algorithm", "m.megolm.v1.aes-sha2"}})}},
          {"timeline",
           {{{"type", "m.room.encrypted"},
             {"event_id", "$e1"},
             {"sender", "@anna:example.org"},
             {"origin_server_ts", 5},
             {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}},
         Json::array(),
         [](const RoomInfo& i) {
             EXPECT_EQ(i.encryption, EncryptionState::encrypted);
             EXPECT_EQ(i.encryption_algorithm, "m.megolm.v1.aes-sha2");
             // An encrypted event counts as the latest one without being decrypted first.
             ASSERT_TRUE(i.latest_event.has_value());
             EXPECT_EQ(i.latest_event->type, "m.room.encrypted");
         }},
    };

    Json all_rooms = Json::object();
    Json room_data = Json::object();
    for (const auto& c : cases) {
        all_rooms[c.room_id] = c.room;
        // Rooms without account data of their own are left out of the map instead of getting an
        // empty list.
        if (!c.room_account_data.empty())
            room_data[c.room_id] = c.room_account_data;
    }
    const Json push_rules = {{"global", {{"override", Json::array()}}}};
    const auto changes = sync(answer(
        all_rooms, account_data({{{"type", "m.direct"},
                                  {"content", {{"@carla:example.org", {"!dm:example.org"}}}}},
                                 {{"type", "m.push_rules"}, {"content", push_rules}}},
                                room_data)));
    // Nine cases, nine changed rooms. The account data list names the account-wide types; the tags
    // and the unread flag belong to their rooms and are not in it.
    EXPECT_EQ(changes.rooms.size(), cases.size());
    EXPECT_EQ(changes.account_data, (std::vector<std::string>{"m.direct", "m.push_rules"}));

    // Neither a room ID, a user ID nor a name is on disk in the clear.
    std::string on_disk;
    // SQLite with a write-ahead log can hold recent commits in the -wal file before they reach the
    // main one, so both are searched.
    for (const auto* suffix : {"", "-wal"}) {
        std::ifstream in(dir.path() / (std::string(state_store_file) + suffix), std::ios::binary);
        on_disk.append(std::istreambuf_iterator<char>(in), {});
    }
    // Without this check the search below would also pass on files that could not be read.
    ASSERT_FALSE(on_disk.empty());
    for (const auto* secret : {"!named:example.org", "@carla:example.org", "Giardino", "Festa"})
        EXPECT_EQ(on_disk.find(secret), std::string::npos) << secret;

    // The first pass reads the store as the sync left it, the second one what reopen() loaded at
    // the end of the first.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "after the sync" : "after reopening");
        EXPECT_EQ(rooms->rooms().size(), cases.size());
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            c.check(info(c.room_id));
        }
        // Push rules are read by those who judge notifications and mute rooms.
        EXPECT_EQ(rooms->account_data("m.push_rules"), push_rules);
        reopen();
    }
}

TEST_F(RoomStoreTest, CalculatedNamesFollowTheNamingRules) {
    struct Case {
        std::string name;
        Json room;
        RoomDisplayName want;
    };
    const auto hero = [](std::string user, std::string name) {
        return Json{{"user_id", std::move(user)}, {"displayname", std::move(name)}};
    };
    // The number of others is joined_count less the account and the people named: 3 joined with
    // two heroes gives 0, 4 joined gives 1 and the singular "other". With 1 joined nobody but the
    // account is left, and the heroes become who the room was. Without heroes or a count the known
    // members are named, the invited @y:x by user ID for lack of a name.
    const std::vector<Case> cases = {
        {"own name wins over alias",
         {{"name", "Nome"},
          {"required_state", {state("m.room.canonical_alias", "", {{"alias", "#a:b.c"}})}}},
         {Kind::named, "Nome"}},
        {"empty name falls to the alias",
         {{"required_state",
           {state("m.room.name", "", {{"name", ""}}),
            state("m.room.canonical_alias", "", {{"alias", "#a:b.c"}})}}},
         {Kind::alias, "#a:b.c"}},
        {"two heroes, all present",
         {{"heroes", {hero("@a:x", "Anna"), hero("@b:x", "Bruno")}}, {"joined_count", 3}},
         {Kind::calculated, "Anna and Bruno", {"Anna", "Bruno"}, 0}},
        {"one more than named",
         {{"heroes", {hero("@a:x", "Anna"), hero("@b:x", "Bruno")}}, {"joined_count", 4}},
         {Kind::calculated, "Anna, Bruno and 1 other", {"Anna", "Bruno"}, 1}},
        {"the account itself is no hero",
         {{"heroes", {hero(std::string(me), "Io"), hero("@a:x", "Anna")}}, {"joined_count", 2}},
         {Kind::calculated, "Anna", {"Anna"}, 0}},
        {"everybody else left",
         {{"heroes", {hero("@a:x", "Anna"), hero("@b:x", "Bruno")}}, {"joined_count", 1}},
         {Kind::empty_was, "Empty Room (was Anna and Bruno)", {"Anna", "Bruno"}, 0}},
        {"nobody else ever",
         {{"joined_count", 1}, {"required_state", {member(std::string(me), "join")}}},
         {Kind::empty, ""}},
        {"without heroes, from the members known",
         {{"required_state",
           {member(std::string(me), "join"), member("@z:x", "join", "Zeno"),
            member("@y:x", "invite")}}},
         {Kind::calculated, "Zeno and @y:x", {"Zeno", "@y:x"}, 0}},
        {"a hero whose name another member shares shows the user ID",
         {{"heroes", {hero("@a:x", "Anna")}},
          {"joined_count", 3},
          {"required_state", {member("@a:x", "join", "Anna"), member("@a2:x", "join", "Anna")}}},
         {Kind::calculated, "Anna (@a:x) and 1 other", {"Anna (@a:x)"}, 1}},
    };
    Json all = Json::object();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto room = cases[i].room;
        // The flag and the membership are the same for each case, so the table leaves them out.
        // The index becomes the room ID, "!r0:x" for the first, and the loop below finds the room
        // by it again.
        room["initial"] = true;
        room["membership"] = "join";
        all["!r" + std::to_string(i) + ":x"] = room;
    }
    sync(answer(all));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // In the last case 3 joined, less the account and the one hero, leaves 1 other. That other
        // is the second Anna, whose shared name is the reason the hero is shown with a user ID.
        EXPECT_EQ(info("!r" + std::to_string(i) + ":x").display_name, cases[i].want);
    }
}

TEST_F(RoomStoreTest, SharedDisplayNamesAreMarkedAmbiguousUntilOneChanges) {
    const std::string room = "!club:x";
    sync(answer({{room,
                  {{"initial", true},
                   {"membership", "join"},
                   {"required_state",
                    {member("@a:x", "join", "Anna"), member("@b:x", "invite", "Anna"),
                     member("@c:x", "leave", "Carlo"), member("@e:x", "join", "Carlo"),
                     member("@d:x", "join")}}}}}));
    // The handle is taken once and used again after the next sync, so it has to read the current
    // members of the store and not those of the moment it was made.
    auto handle = *rooms->room(room);
    // An invited member takes part in a clash like a joined one: @a:x has joined, @b:x is invited,
    // and both are marked.
    EXPECT_TRUE(handle.member("@a:x")->display_name_ambiguous);
    EXPECT_TRUE(handle.member("@b:x")->display_name_ambiguous);
    // Those who left do not take part in a clash.
    EXPECT_FALSE(handle.member("@e:x")->display_name_ambiguous);
    EXPECT_FALSE(handle.member("@d:x")->display_name.has_value());

    // The member event comes in the timeline and not in the required state; it has to change the
    // member list just the same.
    const auto changes = sync(answer({{room, {{"timeline", {member("@b:x", "join", "Bea")}}}}}));
    EXPECT_TRUE(changes.rooms.at(room).members);
    // Nothing was sent about @a:x. Its mark goes because the clash is worked out anew once @b:x is
    // called Bea.
    EXPECT_FALSE(handle.member("@a:x")->display_name_ambiguous);
    EXPECT_EQ(handle.member("@b:x")->display_name, "Bea");
    EXPECT_EQ(handle.member("@b:x")->membership, Membership::joined);
}

TEST_F(RoomStoreTest, InitialReplacesWhatWasKnownAndStubsRemoveState) {
    const std::string room = "!r:x";
    sync(answer({{room,
                  {{"initial", true},
                   {"membership", "join"},
                   {"name", "Vecchio"},
                   {"required_state",
                    {state("m.room.topic", "", {{"topic", "argomento"}}),
                     state("m.space.parent", "!s:x", {{"via", {"x"}}})}},
                   {"notification_count", 4}}}},
                account_data(Json::array(),
                             {{room,
                               {{{"type", "m.tag"},
                                 {"content", {{"tags", {{"u.lavoro", Json::object()}}}}}}}}})));

    // A stub (no content) removes the state it names.
    auto changes = sync(answer(
        {{room, {{"required_state", {{{"type", "m.space.parent"}, {"state_key", "!s:x"}}}}}}}));
    EXPECT_TRUE(changes.rooms.at(room).info);
    // The stub takes away the one parent it names by type and state key; the topic, which it does
    // not mention, stays.
    EXPECT_TRUE(info(room).parents.empty());
    EXPECT_EQ(info(room).topic, "argomento");

    // An incremental answer without a name keeps it; a null removes it.
    sync(answer({{room, {{"notification_count", 5}}}}));
    EXPECT_EQ(info(room).name, "Vecchio");
    sync(answer({{room, {{"name", nullptr}}}}));
    EXPECT_FALSE(info(room).name.has_value());

    // `initial` replaces: what it leaves out is gone, but account data is not the room's answer.
    sync(answer({{room, {{"initial", true}, {"membership", "join"}, {"name", "Nuovo"}}}}));
    // Reopened before checking, so that what was replaced is shown to be gone from the file too.
    reopen();
    const auto after = info(room);
    EXPECT_EQ(after.name, "Nuovo");
    EXPECT_FALSE(after.topic.has_value());
    // The count was 5 before, and an initial answer without one puts it back to 0.
    EXPECT_EQ(after.notification_count, 0u);
    EXPECT_EQ(after.tags.size(), 1u);
    EXPECT_EQ(after.encryption, EncryptionState::not_encrypted);
}

TEST_F(RoomStoreTest, MembershipMovesFromInviteToJoinToLeaveAndTheRoomStaysKnown) {
    const std::string room = "!r:x";
    sync(answer({{room,
                  {{"membership", "invite"},
                   {"stripped_state",
                    {{{"type", "m.room.member"},
                      {"state_key", std::string(me)},
                      {"sender", "@a:x"},
                      {"content", {{"membership", "invite"}}}}}}}}}));
    EXPECT_EQ(info(room).membership, Membership::invited);
    // Until the room's state was seen, whether it is encrypted is not known.
    sync(answer({{"!other:x", {{"timeline", {message("$1", "@a:x", "x")}}}}}));
    EXPECT_EQ(info("!other:x").encryption, EncryptionState::unknown);

    sync(answer({{room, {{"initial", true}, {"membership", "join"}}}}));
    // The invite turns into a joined room under the same ID; no second room is made for it.
    EXPECT_EQ(info(room).membership, Membership::joined);
    // Without the membership field, the account's own member event says it.
    sync(answer({{room, {{"timeline", {member(std::string(me), "leave")}}}}}));
    EXPECT_EQ(info(room).membership, Membership::left);
    reopen();
    EXPECT_EQ(info(room).membership, Membership::left);
    // The room that was left is still listed after the reopening, next to !other:x.
    EXPECT_EQ(rooms->rooms().size(), 2u);
}

TEST_F(RoomStoreTest, DirectChatsTagsAndUnreadFlagsFollowAccountData) {
    sync(answer({{"!a:x", {{"initial", true}, {"membership", "join"}}},
                 {"!b:x", {{"initial", true}, {"membership", "join"}}}}));
    auto changes = sync(answer(
        Json::object(), account_data({{{"type", "m.direct"}, {"content", {{"@u:x", {"!a:x"}}}}}})));
    EXPECT_EQ(changes.account_data, std::vector<std::string>{"m.direct"});
    // This answer listed no rooms at all: m.direct alone changed !a:x, and that is enough for the
    // room to be reported. The room it does not name stays out of the changes.
    EXPECT_TRUE(changes.rooms.at("!a:x").info);
    EXPECT_FALSE(changes.rooms.contains("!b:x"));
    EXPECT_TRUE(info("!a:x").is_direct);

    changes = sync(answer(
        Json::object(), account_data({{{"type", "m.direct"}, {"content", {{"@u:x", {"!b:x"}}}}}})));
    // The new content replaces the old one instead of adding to it, so one room loses the mark,
    // the other gains it, and both are reported.
    EXPECT_TRUE(changes.rooms.at("!a:x").info);
    EXPECT_TRUE(changes.rooms.at("!b:x").info);
    EXPECT_FALSE(info("!a:x").is_direct);
    EXPECT_TRUE(info("!b:x").is_direct);

    // The stable unread flag wins over the older one.
    sync(answer(
        Json::object(),
        account_data(Json::array(),
                     {{"!a:x",
                       {{{"type", "com.famedly.marked_unread"}, {"content", {{"unread", true}}}},
                        {{"type", "m.marked_unread"}, {"content", {{"unread", false}}}}}}})));
    EXPECT_FALSE(info("!a:x").marked_unread);

    // The same account data again changes nothing.
    changes = sync(answer(
        Json::object(), account_data({{{"type", "m.direct"}, {"content", {{"@u:x", {"!b:x"}}}}}})));
    // The content equals what is stored, so neither its type nor the room it names is reported.
    EXPECT_TRUE(changes.empty());
    reopen();
    EXPECT_TRUE(info("!b:x").is_direct);
    EXPECT_FALSE(info("!a:x").is_direct);
}

TEST_F(RoomStoreTest, ReceiptsAndNewEventsReachTheTimelineAndItsFollowers) {
    const std::string room = "!r:x";
    sync(answer(
        {{room,
          {{"initial", true},
           {"membership", "join"},
           {"timeline",
            {message("$1", "@a:x", "uno", 1), message("$2", std::string(me), "due", 2)}}}}}));
    // Taken here and used up to the gap below, so the later checks show that the store updates a
    // timeline already handed out.
    auto timeline = rooms->room(room)->live_timeline();
    ASSERT_EQ(timeline->items().size(), 2u);
    auto followed = timeline->subscribe(io.get_executor());
    // A follower starts from the snapshot and then applies the diffs in order. The mirror does
    // this by hand and is compared with the timeline's items further down.
    auto mirror = followed.snapshot;

    // Three receipts: @b:x on $1 without a thread, @a:x on $2 in the main thread, and the
    // account's private one on $2, at times 10, 11 and 12.
    const Json receipts = {{room,
                            {{"type", "m.receipt"},
                             {"content",
                              {{"$1", {{"m.read", {{"@b:x", {{"ts", 10}}}}}}},
                               {"$2",
                                {{"m.read", {{"@a:x", {{"ts", 11}, {"thread_id", "main"}}}}},
                                 {"m.read.private", {{std::string(me), {{"ts", 12}}}}}}}}}}}};
    // The m.thread relation to $1 is what makes this a thread reply: it counts as a new event of
    // the room but does not become an item of the main timeline.
    Json thread_reply = message("$3", "@a:x", "nel filo", 3);
    thread_reply["content"]["m.relates_to"] = {{"rel_type", "m.thread"}, {"event_id", "$1"}};
    auto changes = sync(answer({{room,
                                 {{"timeline",
                                   {message("$2", std::string(me), "due", 2), thread_reply,
                                    message("$4", "@b:x", "quattro", 4)}}}}},
                               {{"receipts", {{"rooms", receipts}}}}));
    const auto& change = changes.rooms.at(room);
    EXPECT_TRUE(change.receipts);
    // The event sent again after a reconnection is not new.
    ASSERT_EQ(change.new_events.size(), 2u);
    EXPECT_EQ(change.new_events[0].event_id, "$3");
    EXPECT_EQ(change.new_events[0].relation->rel_type, "m.thread");

    auto handle = *rooms->room(room);
    // Both kinds of receipt are counted: the public one of @a:x in the main thread and the private
    // one of the account without a thread.
    EXPECT_EQ(handle.receipts_for_event("$2").size(), 2u);
    const auto own = handle.own_receipt(ReceiptType::read_private, ReceiptThread::unthreaded());
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->event_id, "$2");
    EXPECT_EQ(own->ts, 12u);
    // Receipts are kept per thread: the one sent with the thread ID "main" is found under main and
    // not as an unthreaded one.
    EXPECT_EQ(handle.user_receipt("@a:x", ReceiptType::read, ReceiptThread::main())->event_id,
              "$2");
    EXPECT_FALSE(handle.user_receipt("@a:x", ReceiptType::read, ReceiptThread::unthreaded()));

    // The thread reply stays out of the room's own timeline.
    const auto items = timeline->items();
    // The items are $1, $2 and $4; the repeated $2 did not become a second item.
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[2].event.event_id, "$4");
    ASSERT_EQ(items[0].read_receipts.size(), 1u);
    EXPECT_EQ(items[0].read_receipts[0].user_id, "@b:x");
    ASSERT_EQ(items[1].read_receipts.size(), 2u);
    EXPECT_EQ(items[1].read_receipts[0].user_id, "@a:x");
    EXPECT_EQ(items[1].read_receipts[1].user_id, me);

    // Followers rebuild the same items from the diffs.
    io.restart();
    // The follower's updates go through the executor given to subscribe(). poll() runs the
    // handlers that are ready and does not wait, and a stopped io_context would run none before
    // restart().
    io.poll();
    // The loop ends when no diff is waiting. A diff that does not fit the mirror ends the test at
    // once, since later ones would build on a wrong list.
    while (auto diff = followed.updates.try_next())
        ASSERT_TRUE(apply_list_diff(mirror, *diff));
    EXPECT_EQ(mirror, items);

    // A gap starts the timeline over from what the answer brought.
    sync(answer({{room, {{"limited", true}, {"timeline", {message("$9", "@a:x", "nove", 9)}}}}}));
    // The three items are replaced inside the timeline taken at the start; nothing had to be
    // fetched anew to see it.
    ASSERT_EQ(timeline->items().size(), 1u);
    EXPECT_EQ(timeline->items()[0].event.event_id, "$9");
    EXPECT_EQ(info(room).latest_event->event_id, "$9");

    reopen();
    handle = *rooms->room(room);
    // The receipt outlives its event in the timeline: $2 went with the gap, yet the receipt on it
    // is loaded again.
    EXPECT_EQ(handle.own_receipt(ReceiptType::read_private, ReceiptThread::unthreaded())->event_id,
              "$2");
    EXPECT_EQ(handle.live_timeline()->items().size(), 1u);
}

TEST_F(RoomStoreTest, ALastMessageOvertakenByEventsNotSentIsNoLongerShown) {
    // An empty latest can mean two things, and the flag tells them apart: a newer event exists
    // that was not received, or the room is known to have no message.
    struct Case {
        const char* what;
        Json answer; // of the room, after it came with "$old" at bump stamp 10
        std::optional<std::string> latest;
        bool unknown = false; // rather than known to be none
    };
    // The rooms start with $old at bump stamp 10. A stamp of 11 or 12 without an event means that
    // something newer exists, so $old is dropped. A stamp of 10 again, or none, leaves it in
    // place, and 13 with its event puts $new there.
    const std::vector<Case> cases = {
        {"moved, no events: a list without timelines", {{"bump_stamp", 11}}, std::nullopt, true},
        {"listed anew, moved meanwhile",
         {{"initial", true}, {"membership", "join"}, {"bump_stamp", 12}},
         std::nullopt,
         true},
        {"listed anew, not moved",
         {{"initial", true}, {"membership", "join"}, {"bump_stamp", 10}},
         "$old"},
        {"moved with its event",
         {{"bump_stamp", 13}, {"timeline", {message("$new", "@a:x", "nuovo")}}},
         "$new"},
        {"counts only", {{"notification_count", 2}}, "$old"},
    };
    Json first = Json::object();
    Json second = Json::object();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto id = "!r" + std::to_string(i) + ":x";
        first[id] = {{"initial", true},
                     {"membership", "join"},
                     {"bump_stamp", 10},
                     {"timeline", {message("$old", "@a:x", "vecchio")}}};
        second[id] = cases[i].answer;
    }
    // A room first listed without events has no last message known; one whose events hold no
    // message has none.
    const std::string unseen = "!unseen:x";
    const std::string quiet = "!quiet:x";
    first[unseen] = {{"initial", true}, {"membership", "join"}, {"bump_stamp", 3}};
    first[quiet] = {{"initial", true},
                    {"membership", "join"},
                    {"bump_stamp", 4},
                    {"timeline", {state("m.room.topic", "", {{"topic", "niente"}})}}};
    sync(answer(first));
    sync(answer(second));
    // The unknown mark has to be stored as well: the second pass reads it back from the file,
    // where a lost mark would look like a room without messages.
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].what);
            const auto room = info("!r" + std::to_string(i) + ":x");
            const auto& latest = room.latest_event;
            EXPECT_EQ(latest ? std::optional(latest->event_id) : std::nullopt, cases[i].latest);
            EXPECT_EQ(room.latest_event_unknown, cases[i].unknown);
        }
        EXPECT_TRUE(info(unseen).latest_event_unknown);
        EXPECT_FALSE(info(quiet).latest_event);
        EXPECT_FALSE(info(quiet).latest_event_unknown);
        reopen();
    }
    // Its event, once asked for, makes it known.
    sync(answer({{unseen, {{"timeline", {message("$u", "@a:x", "eccomi")}}}}}));
    // One message event clears the mark, although this answer carries no bump stamp.
    EXPECT_FALSE(info(unseen).latest_event_unknown);
    ASSERT_TRUE(info(unseen).latest_event);
    EXPECT_EQ(info(unseen).latest_event->event_id, "$u");
}

TEST_F(RoomStoreTest, AnUncommittedAnswerLeavesNeitherTheFileNorTheHandlesChanged) {
    sync(answer({{"!kept:x", {{"initial", true}, {"membership", "join"}, {"name", "Prima"}}}}));
    // Held through both attempts that are not committed, to show that a handle given out earlier
    // keeps its old values.
    auto kept = *rooms->room("!kept:x");

    // The room table refuses a third row, the way a full disk would refuse it.
    {
        // A second connection puts the trigger into the same file and is closed before the store
        // writes again.
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open((dir.path() / state_store_file).c_str(), &raw), SQLITE_OK);
        // With !kept:x as the first row, one of the two new rooms still fits and the insert of the
        // other is aborted, so apply() meets the error when it is already writing.
        ASSERT_EQ(sqlite3_exec(raw,
                               "CREATE TRIGGER full BEFORE INSERT ON room WHEN (SELECT count(*) "
                               "FROM room) >= 2 BEGIN SELECT RAISE(ABORT, 'full'); END",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(raw);
    }
    const Json body =
        answer({{"!kept:x", {{"name", "Dopo"}}},
                {"!new1:x", {{"initial", true}, {"membership", "join"}}},
                {"!new2:x", {{"initial", true}, {"membership", "join"}}}},
               account_data({{{"type", "m.direct"}, {"content", {{"@u:x", {"!kept:x"}}}}}}));
    {
        // The end of this block drops the transaction without a commit, which rolls back what was
        // written before the error.
        auto response = read_sliding_sync_response(body);
        ASSERT_TRUE(response.has_value());
        auto transaction = stores->state->begin_transaction();
        ASSERT_TRUE(transaction.has_value());
        auto changes = rooms->apply(*stores->state, *transaction, *response);
        ASSERT_FALSE(changes.has_value());
        EXPECT_EQ(changes.error().kind, ErrorKind::store_io);
    }
    // The new name, the direct mark, both new rooms and the account data are absent from memory
    // too, not just from the file.
    EXPECT_EQ(kept.info().name, "Prima");
    EXPECT_FALSE(kept.info().is_direct);
    EXPECT_EQ(rooms->rooms().size(), 1u);
    EXPECT_FALSE(rooms->account_data("m.direct").has_value());

    // Written whole but dropped by the caller (its own write failed): the same.
    {
        // Here apply() succeeds and nobody commits. A store that updated its handles inside
        // apply() would now show "Dopo".
        auto response = read_sliding_sync_response(answer({{"!kept:x", {{"name", "Dopo"}}}}));
        auto transaction = stores->state->begin_transaction();
        ASSERT_TRUE(rooms->apply(*stores->state, *transaction, *response).has_value());
    }
    EXPECT_EQ(kept.info().name, "Prima");
    reopen();
    // Memory was checked above; after the reopening the same name comes from the file.
    EXPECT_EQ(info("!kept:x").name, "Prima");
    EXPECT_EQ(rooms->rooms().size(), 1u);

    // Two answers in one transaction build on each other and land together.
    {
        // The second answer has no name in it. It has to start from the pending "Uno" and not from
        // the committed "Prima", or landing it would bring the old name back.
        auto transaction = stores->state->begin_transaction();
        auto first = read_sliding_sync_response(answer({{"!kept:x", {{"name", "Uno"}}}}));
        auto second = read_sliding_sync_response(answer({{"!kept:x", {{"joined_count", 7}}}}));
        ASSERT_TRUE(rooms->apply(*stores->state, *transaction, *first).has_value());
        ASSERT_TRUE(rooms->apply(*stores->state, *transaction, *second).has_value());
        // Both answers are applied by now, and a reader still sees the committed name.
        EXPECT_EQ(info("!kept:x").name, "Prima");
        ASSERT_TRUE(transaction->commit().has_value());
    }
    EXPECT_EQ(info("!kept:x").name, "Uno");
    EXPECT_EQ(info("!kept:x").joined_members, 7u);
}

TEST_F(RoomStoreTest, MembersFromHistoryFillInForTheStateWithoutTakingItsPlace) {
    const std::string room = "!old:x";
    // These state events carry the timestamp 1, so the history events below, at 20 to 60, are
    // later than they are. That the state still wins shows that the source is ranked before the
    // time.
    sync(answer({{room,
                  {{"initial", true},
                   {"membership", "join"},
                   {"joined_count", 2},
                   {"required_state",
                    {member(std::string(me), "join", "Io"), member("@a:x", "join", "Anna"),
                     member("@l:x", "leave")}}}}}));
    // Sets the time by which two history events about the same user are ranked.
    const auto at = [](Json event, std::int64_t ts) {
        event["origin_server_ts"] = ts;
        return event;
    };
    // Empty for an unknown member and for a known one without a name alike.
    const auto name_of = [&](std::string_view user) -> std::optional<std::string> {
        const auto found = rooms->room(room)->member(user);
        return found ? found->display_name : std::nullopt;
    };

    // History does not create a room: the store does not know this one, so the event changes
    // nothing.
    EXPECT_FALSE(history("!unknown:x", Json::array({member("@o:x", "join", "Olga")})));
    // Two events are about members the state already names, two about users it does not know, and
    // one about a member who left without a name. The message is no member event and is passed
    // over.
    EXPECT_TRUE(history(
        room, {at(member("@a:x", "join", "Anna vecchia"), 50),
               at(member(std::string(me), "join", "Io vecchio"), 50),
               at(member("@o:x", "join", "Olga"), 30), at(member("@b:x", "join", "Anna"), 30),
               at(member("@l:x", "join", "Luca"), 30), message("$m", "@o:x", "non un membro")}));
    EXPECT_EQ(name_of("@a:x"), "Anna") << "the state gave way to history";
    EXPECT_EQ(name_of(me), "Io");
    EXPECT_EQ(name_of("@o:x"), "Olga");
    // This Anna is known from history and the other one from the state, so names from both sources
    // are compared for a clash.
    EXPECT_TRUE(rooms->room(room)->member("@b:x")->display_name_ambiguous);
    // Gone without a name in the state: named as history shows him, still gone.
    EXPECT_EQ(name_of("@l:x"), "Luca");
    EXPECT_EQ(rooms->room(room)->member("@l:x")->membership, Membership::left);
    // The three are those of the state: the account, @a:x and @l:x. @o:x and @b:x can be looked up
    // one by one but are not listed.
    EXPECT_EQ(rooms->room(room)->members().size(), 3u) << "history is not who is in the room";
    EXPECT_EQ(info(room).joined_members, 2u);

    // Of two events of history, the later one stays, whichever came first; leaving names the
    // user as they were until then, or nobody.
    EXPECT_FALSE(history(room, Json::array({at(member("@o:x", "leave"), 45)})));
    // The name of a user who left is taken from prev_content. The leave of @o:x above had none and
    // changed nothing, its time included: had 45 been recorded for @o:x, the event at 40 below
    // would lose against it.
    auto left = at(member("@p:x", "leave"), 45);
    left["unsigned"]["prev_content"] = {{"membership", "join"}, {"displayname", "Paola"}};
    EXPECT_TRUE(history(room, Json::array({left})));
    EXPECT_EQ(name_of("@p:x"), "Paola");
    // @o:x is on record with time 30, so an event at 20 loses and one at 40 wins.
    EXPECT_FALSE(history(room, Json::array({at(member("@o:x", "join", "Olga prima"), 20)})));
    EXPECT_TRUE(history(room, Json::array({at(member("@o:x", "join", "Olga dopo"), 40)})));
    EXPECT_TRUE(
        history(room, Json::array({at(member("@o:x", "join", "Olga mai"), 60)}), /*commit=*/false));
    // The event at 60 was later than the rest and was reported as a change, but without the commit
    // it has no effect.
    EXPECT_EQ(name_of("@o:x"), "Olga dopo");

    // A gap in sync drops the state's members; history still names the old senders.
    sync(answer({{room, {{"limited", true}, {"timeline", {message("$n", "@a:x", "ciao")}}}}}));
    EXPECT_EQ(name_of("@o:x"), "Olga dopo");
    reopen();
    EXPECT_EQ(name_of("@o:x"), "Olga dopo");
    // The Anna of the state went with the gap. The older name was kept in the file although the
    // state outranked it at the time, and now it is the one found.
    EXPECT_EQ(name_of("@a:x"), "Anna vecchia");
}

TEST_F(RoomStoreTest, DataOfARoomNotYetListedWaitsForIt) {
    // A read receipt for a room that no answer has listed yet; the tag sent with it below is for
    // the same room.
    const Json receipts = {
        {"!later:x",
         {{"type", "m.receipt"},
          {"content", {{"$1", {{"m.read", {{std::string(me), {{"ts", 3}}}}}}}}}}}};
    const auto changes =
        sync(answer(Json::object(),
                    {{"receipts", {{"rooms", receipts}}},
                     {"account_data",
                      {{"global", Json::array()},
                       {"rooms",
                        {{"!later:x",
                          {{{"type", "m.tag"},
                            {"content", {{"tags", {{"m.favourite", Json::object()}}}}}}}}}}}}}));
    // Nothing is reported and no room appears, because receipts and tags alone do not make a room
    // known. The data is stored all the same.
    EXPECT_TRUE(changes.empty());
    EXPECT_TRUE(rooms->rooms().empty());
    EXPECT_FALSE(rooms->room("!later:x").has_value());

    // Shows that the waiting data is in the file and not just in memory.
    reopen();
    sync(answer({{"!later:x", {{"initial", true}, {"membership", "join"}}}}));
    const auto room = rooms->room("!later:x");
    ASSERT_TRUE(room.has_value());
    // The answer that listed the room carried neither a tag nor a receipt, so both come from what
    // was waiting, and the initial flag did not wipe them.
    EXPECT_EQ(room->tags().size(), 1u);
    EXPECT_EQ(room->own_receipt(ReceiptType::read, ReceiptThread::unthreaded())->event_id, "$1");
}

TEST_F(RoomStoreTest, ATransactionOfAnotherStoreIsRefused) {
    auto response = read_sliding_sync_response(answer({{"!r:x", {{"initial", true}}}}));
    // A valid transaction, but on the crypto database. Rooms written to the state database would
    // not be covered by its commit or its rollback.
    auto transaction = stores->crypto->begin_transaction();
    ASSERT_TRUE(transaction.has_value());
    auto changes = rooms->apply(*stores->state, *transaction, *response);
    ASSERT_FALSE(changes.has_value());
    // The refusal is reported as invalid input, unlike the store_io of a write that failed, and no
    // room shows up.
    EXPECT_EQ(changes.error().kind, ErrorKind::invalid_input);
    EXPECT_TRUE(rooms->rooms().empty());
}

} // namespace
} // namespace pomeli::mx
