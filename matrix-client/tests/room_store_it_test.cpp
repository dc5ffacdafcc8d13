// The rooms store fed by the fixture homeserver's real sliding sync answers: a first answer lists
// every room of an account with what its room list shows, and a later answer brings only what
// changed.
#include "matrix-client/src/rooms/room_store.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/http/http_client.hpp"
#include "matrix-client/src/http/matrix_request.hpp"
#include "matrix-client/src/store/state_store.hpp"
#include "matrix-client/src/sync/sliding_sync_response.hpp"

#include "testing/homeserver/account_builder.hpp"
#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <initializer_list>
#include <map>
#include <string>

namespace pomeli::mx {
namespace {

using Json = nlohmann::json;
using testing::AccountBuilder;
using testing::FixtureHomeserver;
using testing::HomeserverState;

class RoomStoreIt : public ::testing::Test {
  protected:
    // The client has to trust the certificate authority of the fixture server, or its TLS
    // connections would fail. The name kept in alice is the full user ID, which sign_in() parses.
    RoomStoreIt() {
        auto made = HttpClientBuilder().trust_root_pem(server.ca_pem()).build();
        EXPECT_TRUE(made);
        http = *made;
        alice = server.register_user("alice", "correct horse");
    }
    // Runs before the members are destroyed, so work still on the pool ends while the client, its
    // stores and the server exist.
    ~RoomStoreIt() override { pool.join(); }

    // Void because ASSERT_TRUE returns from the function it stands in. It has to run before
    // sync_once(), which uses the client and its access token.
    void sign_in() {
        ClientBuilder builder;
        builder.homeserver(*parse_url(server.base_url() + "/"))
            .http_client(http)
            .sqlite_stores(dir.path(), SecretBuffer::copy_of(std::string_view("store secret")))
            .blocking_executor(pool.get_executor());
        auto built = testing::run_awaitable(io, builder.build());
        ASSERT_TRUE(built) << built.error().detail;
        client = *built;
        const auto password = SecretBuffer::copy_of(std::string_view("correct horse"));
        ASSERT_TRUE(testing::run_awaitable(
            io, client->login_password(*UserId::parse(alice), password, "test")));
    }

    // One sync request as the room list asks it, and its answer applied in one transaction.
    RoomChanges sync_once() {
        // Each element built as an array: a two-string braced list would be taken for an object.
        Json required_state = Json::array();
        // In sliding sync "*" stands for whatever state key, $ME for the account's own member
        // event and $LAZY for the members that the returned timeline needs, so a big room does not
        // send its whole member list.
        for (const auto& [type, key] : std::initializer_list<std::pair<const char*, const char*>>{
                 {"m.room.name", ""},
                 {"m.room.avatar", ""},
                 {"m.room.topic", ""},
                 {"m.room.create", ""},
                 {"m.room.encryption", ""},
                 {"m.room.canonical_alias", ""},
                 {"m.space.parent", "*"},
                 {"m.space.child", "*"},
                 {"m.room.member", "$ME"},
                 {"m.room.member", "$LAZY"},
             })
            required_state.push_back(Json::array({type, key}));
        // Range ends are inclusive, so 0 to 99 asks for the first hundred rooms, well above the
        // eight of the test. The two extensions have to be enabled for tags, unread flags, push
        // rules and read receipts to come along.
        Json body = {{"lists",
                      {{"all",
                        {{"ranges", {{0, 99}}},
                         {"timeline_limit", 10},
                         {"required_state", required_state}}}}},
                     {"extensions",
                      {{"account_data", {{"enabled", true}}}, {"receipts", {{"enabled", true}}}}}};
        MatrixRequest request;
        request.method = "POST";
        request.path = {"_matrix", "client", "unstable", "org.matrix.simplified_msc3575", "sync"};
        // The first call has no position and so gets the full list; a later call sends the one
        // from the last answer and gets what changed since.
        if (!pos.empty())
            request.query.emplace_back("pos", pos);
        // With no wait the server answers at once even if nothing is new, instead of holding the
        // request open.
        request.query.emplace_back("timeout", "0");
        request.body = std::move(body);
        auto answer = testing::run_awaitable(io, matrix_call(*http, client->homeserver(),
                                                             &client->session()->access_token,
                                                             std::move(request)));
        EXPECT_TRUE(answer) << answer.error().detail;
        auto response = read_sliding_sync_response(*answer);
        EXPECT_TRUE(response);
        pos = response->pos;
        // The changes are written through the transaction and the room handles show them after the
        // commit, so the test may read rooms once this function returns.
        auto transaction = client->stores().state->begin_transaction();
        EXPECT_TRUE(transaction);
        auto changes = client->rooms()->apply(*client->stores().state, *transaction, *response);
        EXPECT_TRUE(changes) << changes.error().detail;
        EXPECT_TRUE(transaction->commit());
        return *changes;
    }

    // Destroyed in reverse order: the client goes before the directory that holds its files, and
    // the server outlives them both.
    FixtureHomeserver server;
    boost::asio::io_context io;
    boost::asio::thread_pool pool{2};
    std::shared_ptr<HttpClient> http;
    std::string alice;
    testing::TempDir dir;
    std::shared_ptr<Client> client;
    std::string pos;
};

TEST_F(RoomStoreIt, AFirstSyncListsEveryRoomShapeAndALaterOneOnlyWhatChanged) {
    std::map<std::string, std::string> ids;
    // The rooms are made before the account signs in, so the first answer has all eight to list.
    server.with_state([&](HomeserverState& state) {
        AccountBuilder account(state, alice);
        const auto bob = account.other_user("bob", "Roberto");
        const auto carla = account.other_user("carla", "Carla");
        ids["named"] = account.named_room("Giardino", {bob});
        ids["unnamed"] = account.unnamed_room({bob, carla});
        ids["direct"] = account.direct_room(bob);
        ids["encrypted"] = account.encrypted_room("Segreti", {carla});
        // The named room has to exist by now, since the space takes its ID as a child. The checks
        // below find the link from both sides: one parent on the room, one child on the space.
        ids["space"] = account.space("Casa", {ids["named"]});
        ids["invite"] = account.invite_from(carla, "Festa");
        ids["muted"] = account.named_room("Rumore");
        account.mute(ids["muted"]);
        ids["unread"] = account.named_room("Da leggere");
        account.mark_unread(ids["unread"]);
        account.tag(ids["named"], "m.favourite", 0.5);
        account.read_to_end(ids["named"]);
    });
    sign_in();
    const auto first = sync_once();
    EXPECT_EQ(first.rooms.size(), ids.size());

    // Shapes have to be spelled as above: operator[] on the map would add a mistyped one with an
    // empty room ID. The store is asked again at each call, so the result follows later syncs.
    const auto info = [&](const std::string& shape) {
        auto room = client->rooms()->room(ids[shape]);
        EXPECT_TRUE(room) << shape;
        return room ? room->info() : RoomInfo{};
    };
    EXPECT_EQ(info("named").display_name,
              (RoomDisplayName{RoomDisplayName::Kind::named, "Giardino"}));
    EXPECT_EQ(info("named").parents.size(), 1u);
    EXPECT_TRUE(info("named").tags.contains("m.favourite"));
    EXPECT_TRUE(client->rooms()
                    ->room(ids["named"])
                    ->own_receipt(ReceiptType::read, ReceiptThread::unthreaded()));
    // The order of the two names is left open, so each is looked for on its own.
    EXPECT_EQ(info("unnamed").display_name.kind, RoomDisplayName::Kind::calculated);
    EXPECT_NE(info("unnamed").display_name.text.find("Roberto"), std::string::npos);
    EXPECT_NE(info("unnamed").display_name.text.find("Carla"), std::string::npos);
    EXPECT_TRUE(info("direct").is_direct);
    EXPECT_EQ(info("direct").display_name.text, "Roberto");
    EXPECT_EQ(info("encrypted").encryption, EncryptionState::encrypted);
    EXPECT_EQ(info("named").encryption, EncryptionState::not_encrypted);
    EXPECT_TRUE(info("space").is_space());
    EXPECT_EQ(info("space").children.size(), 1u);
    EXPECT_EQ(info("invite").membership, Membership::invited);
    EXPECT_TRUE(info("unread").marked_unread);
    EXPECT_TRUE(client->rooms()->account_data("m.push_rules").has_value());
    EXPECT_TRUE(info("named").latest_event.has_value());

    server.with_state([&](HomeserverState& state) {
        AccountBuilder account(state, alice);
        account.message(ids["named"], alice, "di nuovo");
    });
    // Alice's own message is the one thing that happened since the first answer, so the seven
    // other rooms must be absent.
    const auto second = sync_once();
    ASSERT_EQ(second.rooms.size(), 1u);
    const auto& change = second.rooms.at(ids["named"]);
    ASSERT_EQ(change.new_events.size(), 1u);
    EXPECT_EQ(change.new_events[0].content.value("body", ""), "di nuovo");
    EXPECT_EQ(info("named").latest_event->event_id, change.new_events[0].event_id);
}

} // namespace
} // namespace pomeli::mx
