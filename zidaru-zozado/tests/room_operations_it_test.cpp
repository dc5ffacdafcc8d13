// The room and membership operations against the fixture homeserver: what each leaves on the
// server, and each failure code, from bad input (nothing sent) to the server's refusals.
#include "zidaru-zozado/src/operations/room_operations.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/sync/sliding_sync_connection.hpp"
#include "zidaru-zozado/tests/support/signed_in_client.hpp"

#include "testing/homeserver/account_builder.hpp"
#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/homeserver/homeserver_rooms.hpp"
#include "testing/homeserver/homeserver_state.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli::engine {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fault = testing::fault;

// The account the operations are called for. A key made with any other number, such as account + 1
// below, has to come back as wrong_account.
constexpr domain::AccountId account = 3;

// A room ID as it travels in a path.
std::string encoded(const std::string& room_id) {
    // Escapes just the two characters that need it in the fixture's room IDs, so "!a:localhost"
    // becomes "%21a%3Alocalhost". The result has to equal the path the server records, since it is
    // used both to place faults and to compare requests. Other reserved characters pass through
    // unchanged.
    std::string out;
    for (const char c : room_id)
        out += c == '!' ? "%21" : c == ':' ? "%3A" : std::string(1, c);
    return out;
}

// Holds a signed-in client and a server seeded with one room of each membership the tests need: a
// joined group, an invitation and a direct chat. Members are destroyed in reverse order, so the
// fixture lets go of the client before the engine, directory and server it was made with.
class RoomOperationsIt : public ::testing::Test {
  protected:
    // All members, including the ones declared last, are initialised before this body runs, so it
    // may use them freely. The rooms are made after the sign-in and reach the client through the
    // sync at the end.
    RoomOperationsIt() {
        client = test::signed_in_client(engine, server, dir.path());
        server.with_state([&](testing::HomeserverState& state) {
            testing::AccountBuilder anna(state, me);
            bruno = anna.other_user("bruno", "Bruno");
            // The empty display name is deliberate input for the member test, which expects the
            // user ID in its place.
            carla = anna.other_user("carla", "");
            room = anna.named_room("Cucina", {bruno, carla});
            invited = anna.invite_from(bruno, "Invito");
            chat = anna.direct_room(bruno);
        });
        sync();
    }

    // A separate void function because ASSERT macros return from the function they stand in, which
    // a constructor does not allow. A fatal failure here during construction also keeps the test
    // body from running. Tests call it again after changing the server directly, so that the
    // client's view catches up.
    void sync() {
        auto connection = mx::SlidingSyncConnection::open(client, 0ms, 5s);
        ASSERT_TRUE(connection);
        auto round = engine.run((*connection)->sync_once());
        ASSERT_TRUE(round.has_value());
    }
    // Blocks until the coroutine has finished and hands back its result. Temporaries in the
    // calling expression, such as key(room), live until then, so an operation may hold references
    // to them while it is suspended.
    template <class T> T run(boost::asio::awaitable<T> work) { return engine.run(std::move(work)); }
    domain::RoomKey key(const std::string& id) { return {id, account}; }
    // Asks the server's data, not the client's, so it shows what an operation really left behind.
    // The room must exist, because at() throws for an unknown ID.
    std::string membership(const std::string& room_id, const std::string& user) {
        std::string got;
        server.with_state([&](testing::HomeserverState& state) {
            got = state.data.rooms.at(room_id).membership_of(user);
        });
        return got;
    }
    // Reads the state event with the empty state key. Without such an event the result stays null,
    // which is how the tests recognise absent state. Indexing that null result with a name gives
    // null again, so a missing event fails the comparison instead of throwing.
    json state_of(const std::string& room_id, const std::string& type) {
        json content;
        server.with_state([&](testing::HomeserverState& state) {
            if (const auto* event = state.data.rooms.at(room_id).state_event(type, ""))
                content = (*event)["content"];
        });
        return content;
    }
    // Compared before and after a call, this shows whether a room was made, whatever the call
    // itself reported.
    std::size_t rooms_on_server() {
        std::size_t count = 0;
        server.with_state(
            [&](testing::HomeserverState& state) { count = state.data.rooms.size(); });
        return count;
    }

    testing::FixtureHomeserver server;
    testing::TempDir dir;
    test::EngineRuntime engine;
    std::shared_ptr<mx::Client> client;
    const std::string me = "@anna:localhost";
    std::string bruno, carla, room, invited, chat;
};

TEST_F(RoomOperationsIt, RoomKeysAreCheckedBeforeAnythingIsSent) {
    struct Case {
        std::string_view name;
        domain::RoomKey key;
        OperationFailure want;
    };
    // The first key names a real joined room with account 4 instead of 3, so only the account can
    // be the reason for refusing it. The last names a real room in which the membership is still
    // an invitation.
    const Case cases[] = {
        {"another account's room", {room, account + 1}, OperationFailure::wrong_account},
        {"a room ID without its sigil",
         {"room:localhost", account},
         OperationFailure::wrong_account},
        {"an unknown room", {"!nessuna:localhost", account}, OperationFailure::not_found},
        {"an invitation is not joined", {invited, account}, OperationFailure::not_found},
    };
    // The fixture's sync has already sent requests. They have to go, or the check for an empty
    // request list at the end could not hold.
    server.clear_requests();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(leave_room(*client, account, c.key)), c.want);
        // The new name is valid, so the failure can only come from the key.
        EXPECT_EQ(run(edit_room(*client, account, {c.key, "Nome", std::nullopt, std::nullopt})),
                  c.want);
        const auto members = run(fetch_members(*client, account, c.key));
        ASSERT_FALSE(members);
        EXPECT_EQ(members.error(), c.want);
    }
    // Joining has the opposite precondition to the operations above: it wants an invitation, so
    // the joined room they would accept is not_found here.
    EXPECT_EQ(run(join_invited_room(*client, account, key(room), true)),
              OperationFailure::not_found)
        << "a joined room is no invitation";
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(RoomOperationsIt, LeavingForgetsAndAFailedForgetStillCountsAsLeft) {
    // The fault names a method but no path, so the leave itself meets it. It has to be cleared
    // before the second half, where only the forget may fail.
    server.add_fault(
        {.fault = fault::ServerError{500}, .path = {}, .method = "POST", .times = std::nullopt});
    EXPECT_EQ(run(leave_room(*client, account, key(room))), OperationFailure::other)
        << "the leave itself failed";
    server.clear_faults();
    // The server answered 500 without applying the leave, so the membership is unchanged and the
    // operation must not claim success.
    EXPECT_EQ(membership(room, me), "join");

    const std::string forget = "/_matrix/client/v3/rooms/" + encoded(chat) + "/forget";
    server.add_fault({.fault = fault::ServerError{500}, .path = forget});
    server.clear_requests();
    // Leaving is two requests, first the leave and then the forget. Once the first has gone
    // through, the user is out of the room, so the failure of the second does not change the
    // result.
    EXPECT_EQ(run(leave_room(*client, account, key(chat))), OperationFailure::done);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, forget) << "the forget was asked for, and failed";
    EXPECT_EQ(membership(chat, me), "leave");
}

TEST_F(RoomOperationsIt, InvitationsAreAcceptedOrDeclined) {
    // The last argument chooses the answer: true joins the room, false turns the invitation down
    // and leaves the membership at "leave".
    EXPECT_EQ(run(join_invited_room(*client, account, key(invited), true)), OperationFailure::done);
    EXPECT_EQ(membership(invited, me), "join");

    std::string second;
    server.with_state([&](testing::HomeserverState& state) {
        // This invitation is made directly on the server after the fixture's sync, so another sync
        // has to bring it to the client before it can be declined.
        second = testing::AccountBuilder(state, me).invite_from(bruno, "Altro");
    });
    sync();
    EXPECT_EQ(run(join_invited_room(*client, account, key(second), false)), OperationFailure::done);
    EXPECT_EQ(membership(second, me), "leave");
}

TEST_F(RoomOperationsIt, CreatingRooms) {
    const std::size_t before = rooms_on_server();
    // The name is made of a space, a tab and an ideographic space. It counts as blank only if
    // trimming knows Unicode white space as well as ASCII.
    const auto blank = run(create_room(*client, account, " \t\u3000", std::nullopt, false));
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), OperationFailure::invalid_input);
    EXPECT_EQ(rooms_on_server(), before) << "nothing was sent";

    // Both texts are trimmed, with different outcomes: "  Segreta " is stored as "Segreta", while
    // the topic " " becomes empty and no topic event is written.
    const auto secret = run(create_room(*client, account, "  Segreta ", " ", false));
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->account_id, account);
    EXPECT_EQ(state_of(secret->room_id, "m.room.name")["name"], "Segreta");
    EXPECT_TRUE(state_of(secret->room_id, "m.room.topic").is_null()) << "a blank topic is left out";
    // With the last argument false the room is encrypted from the start and can be entered by
    // invitation only. The public room below gets no encryption event.
    EXPECT_EQ(state_of(secret->room_id, "m.room.encryption")["rotation_period_msgs"], 100);
    EXPECT_EQ(state_of(secret->room_id, "m.room.join_rules")["join_rule"], "invite");

    const auto open = run(create_room(*client, account, "Piazza", "Tutti", true));
    ASSERT_TRUE(open);
    EXPECT_TRUE(state_of(open->room_id, "m.room.encryption").is_null());
    EXPECT_EQ(state_of(open->room_id, "m.room.topic")["topic"], "Tutti");
    // A blank search term is accepted and lists the directory. The single hit shows that the
    // public room was published there, and that neither "Segreta" nor the fixture's rooms were.
    const auto listed = run(search_room_directory(*client, "  "));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().title, "Piazza");
    EXPECT_EQ(listed->front().room_id, open->room_id);

    server.add_fault(
        {.fault = fault::CannedResponse{{.status = 403, .body = R"({"errcode":"M_FORBIDDEN"})"}},
         .path = "/_matrix/client/v3/createRoom"});
    // The name is valid and the refusal comes from the server. A 403 with M_FORBIDDEN maps to
    // forbidden, unlike the 500 in the leaving test, which maps to other.
    const auto refused = run(create_room(*client, account, "No", std::nullopt, false));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), OperationFailure::forbidden);
}

TEST_F(RoomOperationsIt, DirectChatsAreReusedUnlessTheOtherLeft) {
    // Blanks around the user ID are trimmed before the lookup, which then finds the fixture's
    // direct chat and returns it instead of making a second one.
    const auto reused = run(open_direct_chat(*client, account, "  " + bruno + " "));
    ASSERT_TRUE(reused);
    EXPECT_EQ(reused->room_id, chat);

    server.with_state([&](testing::HomeserverState& state) {
        // ASSERT_TRUE inside the lambda returns from the lambda only; the test goes on after it.
        // The sync that follows tells the client that bruno is gone, which rules the old chat out
        // for reuse.
        ASSERT_TRUE(testing::leave_room(state, chat, bruno));
    });
    sync();
    const std::size_t before = rooms_on_server();
    const auto fresh = run(open_direct_chat(*client, account, bruno));
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->room_id, chat);
    // Exactly one room is added. The other user is merely invited to it, and it is encrypted
    // although the caller gave no option for that.
    EXPECT_EQ(rooms_on_server(), before + 1);
    EXPECT_EQ(membership(fresh->room_id, bruno), "invite");
    EXPECT_EQ(state_of(fresh->room_id, "m.room.encryption")["algorithm"], "m.megolm.v1.aes-sha2");

    struct Case {
        std::string_view name;
        std::string user;
        OperationFailure want;
    };
    // The first address fails on its form. The second is well formed but belongs to nobody on the
    // server, and it must be caught before a room is created for it.
    const Case cases[] = {
        {"not a user ID", "bruno", OperationFailure::invalid_input},
        {"a user without a profile", "@nessuno:localhost", OperationFailure::not_found},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t count = rooms_on_server();
        const auto opened = run(open_direct_chat(*client, account, c.user));
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), c.want);
        EXPECT_EQ(rooms_on_server(), count) << "no room is made";
    }
}

TEST_F(RoomOperationsIt, JoiningByAddress) {
    std::string public_room;
    server.with_state([&](testing::HomeserverState& state) {
        testing::RoomSpec spec{.creator = bruno, .name = "Aperta", .preset = "public_chat"};
        spec.alias_localpart = "aperta";
        // The cases below copy this ID into both address and expected result, so the room has to
        // exist before they are built.
        public_room = *testing::create_room(state, spec);
    });
    // The expected result is either the room ID or the failure code. An empty via means that the
    // request must carry no such parameter at all.
    struct Case {
        std::string_view name;
        std::string address;
        OrCode<std::string> want;
        std::optional<std::string> via;
    };
    // An alias names its own server and needs no via. A room ID gets one taken from the part after
    // the colon, "localhost" here. The alias case joins the room first, so the last case also
    // shows that joining again succeeds.
    const Case cases[] = {
        {"neither ID nor alias", "aperta", std::unexpected(OperationFailure::invalid_input), {}},
        {"an alias without its server",
         "#aperta",
         std::unexpected(OperationFailure::invalid_input),
         {}},
        {"an unknown alias", "#altra:localhost", std::unexpected(OperationFailure::not_found), {}},
        {"an alias", " #aperta:localhost ", public_room, {}},
        {"a room ID through its server", public_room, public_room, "localhost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_requests();
        const auto joined = run(join_room_by_address(*client, account, c.address));
        // Checked first so that the lines below read a value or an error only where both sides
        // hold the same kind.
        ASSERT_EQ(joined.has_value(), c.want.has_value());
        if (!joined) {
            EXPECT_EQ(joined.error(), c.want.error());
            continue;
        }
        EXPECT_EQ(joined->room_id, *c.want);
        const auto requests = server.requests();
        // The join is one request, with no separate lookup that resolves the alias beforehand.
        ASSERT_EQ(requests.size(), 1u);
        if (c.via)
            EXPECT_EQ(requests[0].query.at("via"), *c.via);
        else
            EXPECT_FALSE(requests[0].query.contains("via"));
    }
}

TEST_F(RoomOperationsIt, MembersNameThemselvesByTheirIDWhenTheyHaveNoName) {
    const auto members = run(fetch_members(*client, account, key(room)));
    ASSERT_TRUE(members);
    std::map<std::string, std::optional<std::string>> names;
    for (const auto& member : *members)
        names[member.user_id] = member.display_name;
    EXPECT_EQ(names.at(bruno), "Bruno");
    EXPECT_EQ(names.at(carla), carla) << "an empty name reads as the ID";
    // The account's own user is part of the member list and is not filtered out.
    EXPECT_TRUE(names.contains(me));

    // The same call worked a moment ago, so this failure shows that the members are asked from the
    // server each time and that an earlier list does not stand in for them.
    server.add_fault({.fault = fault::ServerError{502}, .method = "GET"});
    const auto failed = run(fetch_members(*client, account, key(room)));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), OperationFailure::other);
}

TEST_F(RoomOperationsIt, EditingStopsAtTheFirstFailingStepAndKeepsWhatWasDone) {
    const auto image = dir / "avatar.png";
    {
        // Leaving the inner block closes the stream and writes the bytes out before an edit reads
        // the file.
        std::ofstream out(image, std::ios::binary);
        out << "\x89PNG\r\n\x1a\n fake but only the name decides the type";
    }
    const auto pdf = dir / "carta.pdf";
    std::ofstream(pdf) << "%PDF-1.4";
    struct Case {
        std::string_view name;
        command::EditRoom edit;
        OperationFailure want;
    };
    // The cases run in order on one room, and each absent field leaves its part of the room alone.
    // The checks after the loop therefore see the topic of the second case next to the name and
    // avatar of the last.
    const Case cases[] = {
        {"a blank name",
         {key(room), " ", "non arriva", std::nullopt},
         OperationFailure::invalid_input},
        {"only the topic",
         {key(room), std::nullopt, "  Pentole  ", std::nullopt},
         OperationFailure::done},
        {"a document as avatar",
         {key(room), std::nullopt, std::nullopt, pdf.string()},
         OperationFailure::invalid_input},
        {"an avatar that cannot be read",
         {key(room), std::nullopt, std::nullopt, (dir / "assente.png").string()},
         OperationFailure::invalid_input},
        {"a directory named like an image",
         {key(room), std::nullopt, std::nullopt, dir.path().string() + "/"},
         OperationFailure::invalid_input},
        {"name and avatar",
         {key(room), "Dispensa", std::nullopt, image.string()},
         OperationFailure::done},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(edit_room(*client, account, c.edit)), c.want);
    }
    // The topic arrived trimmed from "  Pentole  " and survived the four edits that came after it.
    EXPECT_EQ(state_of(room, "m.room.topic")["topic"], "Pentole");
    EXPECT_EQ(state_of(room, "m.room.name")["name"], "Dispensa");
    // An mxc address in the state shows that the file was uploaded first and that the returned
    // address, not the local path, was put into the avatar event.
    EXPECT_TRUE(state_of(room, "m.room.avatar")["url"].get<std::string>().starts_with("mxc://"));

    // A file over the server's upload limit is refused before it is read.
    server.with_state([](testing::HomeserverState& state) { state.data.upload_size = 8; });
    // This is the image that was accepted in the loop, and it is longer than 8 bytes, so the
    // lowered limit is the only reason for the refusal.
    EXPECT_EQ(
        run(edit_room(*client, account, {key(room), std::nullopt, std::nullopt, image.string()})),
        OperationFailure::invalid_input);
    server.with_state(
        [](testing::HomeserverState& state) { state.data.upload_size = 50 * 1024 * 1024; });

    // A rename that went through stays when the topic after it fails.
    server.add_fault(
        {.fault = fault::CannedResponse{{.status = 403, .body = R"({"errcode":"M_FORBIDDEN"})"}},
         .path = "/_matrix/client/v3/rooms/" + encoded(room) + "/state/m.room.topic/"});
    // The name is sent before the topic. The faulty path ends in the topic event's empty state
    // key, so the rename passes and the topic meets the 403. The result reports that failure,
    // while "Cantina" stays on the server beside the old topic "Pentole".
    EXPECT_EQ(run(edit_room(*client, account, {key(room), "Cantina", "mai", std::nullopt})),
              OperationFailure::forbidden);
    EXPECT_EQ(state_of(room, "m.room.name")["name"], "Cantina");
    EXPECT_EQ(state_of(room, "m.room.topic")["topic"], "Pentole");
}

} // namespace
} // namespace pomeli::engine
