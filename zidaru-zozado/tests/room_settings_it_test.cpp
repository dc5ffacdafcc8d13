// Room tags and notification modes against the fixture homeserver: which tags each form of the
// command leaves on which rooms, the mute rule, and the failure codes.
#include "zidaru-zozado/src/operations/room_settings.hpp"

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
#include <memory>
#include <string>

namespace pomeli::engine {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fault = testing::fault;
namespace tag = command::room_tag;

constexpr domain::AccountId account = 5;

// Seeds three rooms with different tags: the kitchen has low priority and a group, the garden only
// the group with another order, and the cellar none. An operation on the group must therefore
// reach two rooms and leave the third alone. Expected values are read from the server's account
// data.
class RoomSettingsIt : public ::testing::Test {
  protected:
    RoomSettingsIt() {
        client = test::signed_in_client(engine, server, dir.path());
        server.with_state([&](testing::HomeserverState& state) {
            testing::AccountBuilder anna(state, me);
            kitchen = anna.named_room("Cucina");
            garden = anna.named_room("Giardino");
            cellar = anna.named_room("Cantina");
            // Tagged without an order, so tags_of shows it as null. The group tags carry 0.25 and
            // 0.5, which lets the rename test tell the two rooms apart.
            anna.tag(kitchen, "m.lowpriority");
            anna.tag(kitchen, "u.Casa", 0.25);
            anna.tag(garden, "u.Casa", 0.5);
        });
        sync();
    }

    // Also needed in the middle of a test, wherever the next command depends on tags or rules that
    // an earlier command put on the server.
    void sync() {
        auto connection = mx::SlidingSyncConnection::open(client, 0ms, 5s);
        ASSERT_TRUE(connection);
        auto round = engine.run((*connection)->sync_once());
        ASSERT_TRUE(round.has_value());
    }
    OperationFailure set(command::SetRoomTag command) {
        return engine.run(set_room_tag(*client, command));
    }
    // The room's tags on the server: name to order (null without one).
    json tags_of(const std::string& room) {
        // Starts as an empty object, so a room without tag data compares equal to json::object()
        // and not to null.
        json tags = json::object();
        server.with_state([&](testing::HomeserverState& state) {
            const auto& rooms = testing::user_data(state, me).room_account_data;
            if (const auto r = rooms.find(room); r != rooms.end())
                if (const auto t = r->second.find("m.tag"); t != r->second.end())
                    for (const auto& [name, info] : t->second.content["tags"].items())
                        tags[name] = info.value("order", json());
        });
        return tags;
    }
    // A room counts as muted when an override rule bears its ID and has no actions. Both parts are
    // needed: a rule with the room's ID that still notifies does not mute it.
    bool muted_on_server(const std::string& room) {
        bool muted = false;
        server.with_state([&](testing::HomeserverState& state) {
            for (const auto& rule : testing::user_data(state, me).push_rules["override"])
                muted = muted || (rule.value("rule_id", "") == room && rule["actions"].empty());
        });
        return muted;
    }

    testing::FixtureHomeserver server;
    testing::TempDir dir;
    test::EngineRuntime engine;
    std::shared_ptr<mx::Client> client;
    const std::string me = "@anna:localhost";
    std::string kitchen, garden, cellar;
};

TEST(TagNames, OnlyFavouriteLowPriorityAndNamedUserTags) {
    struct Case {
        std::string_view tag;
        bool valid;
    };
    // Of the "m." names only two are accepted. A "u." name needs something other than white space
    // after the prefix, the ideographic space included, but blanks around real text do no harm.
    const Case cases[] = {
        {"m.favourite", true},
        {"m.lowpriority", true},
        {"u.Lavoro", true},
        {"u.  due parole ", true},
        {"u.", false},
        {"u. \t\u3000", false},
        {"m.server_notice", false},
        {"it.esempio.tag", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        EXPECT_EQ(validate_tag_name(c.tag).has_value(), c.valid);
    }
    // The limit is 255 bytes with the prefix counted: 2 + 253 = 255 still passes, and 2 + 254 =
    // 256 does not.
    EXPECT_TRUE(validate_tag_name("u." + std::string(253, 'a')));
    EXPECT_FALSE(validate_tag_name("u." + std::string(254, 'a'))) << "256 bytes";
}

TEST_F(RoomSettingsIt, FavouriteAndLowPriorityExcludeEachOther) {
    // The last field switches the tag on with 1 and off with 0.
    EXPECT_EQ(set({tag::TagRoom{"m.favourite", kitchen, 1}}), OperationFailure::done);
    // Setting the favourite took m.lowpriority away and left the group with its order. The new tag
    // carries no order, hence the null.
    EXPECT_EQ(tags_of(kitchen), (json{{"m.favourite", nullptr}, {"u.Casa", 0.25}}));
    EXPECT_EQ(set({tag::TagRoom{"m.favourite", kitchen, 0}}), OperationFailure::done);
    // Taking the favourite off again does not bring back the low priority it displaced.
    EXPECT_EQ(tags_of(kitchen), (json{{"u.Casa", 0.25}}));
    EXPECT_EQ(set({tag::TagRoom{"u.Vini", cellar, 1}}), OperationFailure::done);
    EXPECT_EQ(tags_of(cellar), (json{{"u.Vini", nullptr}}));
}

TEST_F(RoomSettingsIt, GroupsAreRenamedKeepingOrdersAndDeleted) {
    // One command renames the tag in each room that has it. The orders 0.25 and 0.5 move over to
    // the new name, and the cellar, which was not in the group, gains nothing.
    EXPECT_EQ(set({tag::RenameGroup{"u.Casa", "u.Dimora"}}), OperationFailure::done);
    EXPECT_EQ(tags_of(kitchen), (json{{"m.lowpriority", nullptr}, {"u.Dimora", 0.25}}));
    EXPECT_EQ(tags_of(garden), (json{{"u.Dimora", 0.5}}));
    EXPECT_EQ(tags_of(cellar), json::object());

    // Brings the renamed tags to the client, so that the delete can find the rooms that now carry
    // "u.Dimora".
    sync();
    EXPECT_EQ(set({tag::DeleteGroup{"u.Dimora"}}), OperationFailure::done);
    EXPECT_EQ(tags_of(kitchen), (json{{"m.lowpriority", nullptr}}));
    EXPECT_EQ(tags_of(garden), json::object());
}

TEST_F(RoomSettingsIt, TagFailures) {
    struct Case {
        std::string_view name;
        command::SetRoomTag command;
        OperationFailure want;
    };
    // Each of these is settled on the client's side, including the unknown room and the rename
    // onto the same name, which is refused and not reported as done.
    const Case cases[] = {
        {"a room ID without its sigil",
         {tag::TagRoom{"u.X", "room:localhost", 1}},
         OperationFailure::invalid_input},
        {"an unknown room",
         {tag::TagRoom{"u.X", "!nessuna:localhost", 1}},
         OperationFailure::not_found},
        {"a server notice",
         {tag::TagRoom{"m.server_notice", kitchen, 1}},
         OperationFailure::invalid_input},
        {"a rename to the same name",
         {tag::RenameGroup{"u.Casa", "u.Casa"}},
         OperationFailure::invalid_input},
        {"a blank group", {tag::DeleteGroup{"u. "}}, OperationFailure::invalid_input},
    };
    // Drops the requests of the fixture's sync, so the empty list after the loop speaks for the
    // five commands alone.
    server.clear_requests();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(set(c.command), c.want);
    }
    EXPECT_TRUE(server.requests().empty());

    server.add_fault(
        {.fault = fault::CannedResponse{{.status = 403, .body = R"({"errcode":"M_FORBIDDEN"})"}},
         .method = "PUT"});
    // Setting a tag is a PUT, and a 403 there is told apart as forbidden. Removing one is a
    // DELETE, and its 500 becomes other.
    EXPECT_EQ(set({tag::TagRoom{"u.X", cellar, 1}}), OperationFailure::forbidden);
    server.add_fault({.fault = fault::ServerError{500}, .method = "DELETE"});
    EXPECT_EQ(set({tag::DeleteGroup{"u.Casa"}}), OperationFailure::other);
}

TEST_F(RoomSettingsIt, MutingAndUnmuting) {
    // Builds the key with the same account it passes as the caller, so the mismatch below has to
    // be written out by hand.
    const auto mode = [&](const std::string& room, std::uint8_t mute) {
        return engine.run(set_room_notification_mode(account, *client, {{room, account}, mute}));
    };
    EXPECT_EQ(mode(kitchen, 1), OperationFailure::done);
    EXPECT_TRUE(muted_on_server(kitchen));
    // The client must learn of the new rule before the unmute. A room it takes for unmuted gets
    // done without any request, as the garden shows below, and the rule could then stay on the
    // server.
    sync();
    EXPECT_EQ(mode(kitchen, 0), OperationFailure::done);
    EXPECT_FALSE(muted_on_server(kitchen));

    server.clear_requests();
    EXPECT_EQ(mode(garden, 0), OperationFailure::done);
    EXPECT_TRUE(server.requests().empty()) << "a room that is not muted stays as it is";

    // The key belongs to account 5 and the call is made for 6. The room exists, so nothing but the
    // account can be at fault.
    EXPECT_EQ(engine.run(set_room_notification_mode(account + 1, *client, {{kitchen, account}, 1})),
              OperationFailure::wrong_account);
    EXPECT_EQ(mode("!nessuna:localhost", 1), OperationFailure::not_found);
    server.add_fault(
        {.fault = fault::CannedResponse{{.status = 403, .body = R"({"errcode":"M_FORBIDDEN"})"}},
         .method = "PUT"});
    // The same 403 gives forbidden for a tag but only other here, so callers of this operation
    // cannot learn the reason from the code.
    EXPECT_EQ(mode(garden, 1), OperationFailure::other) << "no distinction by status";
}

} // namespace
} // namespace pomeli::engine
