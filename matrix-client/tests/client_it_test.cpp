// The Client against the fixture homeserver over real TLS, with its four stores in a scratch
// directory: building, login kept in the state store, restore, whoami, logout and shut-down.
#include "matrix-client/src/client/client.hpp"

#include "matrix-client/src/http/http_client.hpp"
#include "matrix-client/src/rooms/room_store.hpp"
#include "matrix-client/src/store/state_store.hpp"
#include "matrix-client/src/store/store_set.hpp"
#include "matrix-client/src/sync/sliding_sync_response.hpp"

#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pomeli::mx {
namespace {

using namespace std::chrono_literals;
using testing::FixtureHomeserver;
namespace fault = testing::fault;

constexpr auto display_name = "Pomeli (Linux)";
constexpr auto whoami_path = "/_matrix/client/v3/account/whoami";

SecretBuffer secret(std::string_view text) {
    return SecretBuffer::copy_of(text);
}

// Each test gets its own server, event loop, pool and empty directory. The helpers run one client
// call to its end on `io` and hand back its result, so the tests read as straight-line code.
class ClientIt : public ::testing::Test {
  protected:
    // The HTTP client is told to trust the fixture's own certificate authority, as the TLS
    // handshake with it would fail otherwise. `alice` keeps the full user id that registration
    // returns, not the short name.
    ClientIt() {
        auto client = HttpClientBuilder().trust_root_pem(server.ca_pem()).build();
        EXPECT_TRUE(client);
        http = *client;
        alice = server.register_user("alice", "correct horse");
    }
    // Waits for blocking work still on the pool before any member goes. `dir` is declared last and
    // so destroyed first; without the join a running job could lose its directory.
    ~ClientIt() override { pool.join(); }

    // Gives a builder with every required setting, so a test can change one of them and know which
    // one made the difference. The slash is added because a homeserver URL whose path doesn't end
    // in one is refused.
    ClientBuilder builder(const std::filesystem::path& dir,
                          std::string_view passphrase = "a store passphrase") {
        ClientBuilder b;
        b.homeserver(*parse_url(server.base_url() + "/"))
            .http_client(http)
            .sqlite_stores(dir, secret(passphrase))
            .blocking_executor(pool.get_executor());
        return b;
    }
    std::expected<std::shared_ptr<Client>, Error> build(ClientBuilder b) {
        return testing::run_awaitable(io, b.build());
    }
    // Returns null after recording the failure, since an EXPECT doesn't stop the test; the caller
    // has to assert on the pointer before using it.
    std::shared_ptr<Client> built(const std::filesystem::path& dir) {
        auto client = build(builder(dir));
        EXPECT_TRUE(client) << client.error().detail;
        return client ? *client : nullptr;
    }
    std::expected<void, Error> login(Client& client, std::string_view password = "correct horse") {
        // The password is a named local so that it outlives the coroutine, which run_awaitable
        // finishes before this function returns.
        const auto pw = secret(password);
        return testing::run_awaitable(
            io, client.login_password(*UserId::parse(alice), pw, display_name));
    }
    std::expected<WhoAmI, Error> whoami(Client& client) {
        return testing::run_awaitable(io, client.whoami());
    }
    std::expected<void, Error> logout(Client& client) {
        return testing::run_awaitable(io, client.logout());
    }

    FixtureHomeserver server;
    boost::asio::io_context io;
    boost::asio::thread_pool pool{2};
    std::shared_ptr<HttpClient> http;
    std::string alice;
    testing::TempDir dir;
};

// Duplicates the tokens byte by byte into buffers of their own, so the copy stays usable after the
// client it came from has dropped its session. A missing refresh token stays missing.
MatrixSession copy_of(const MatrixSession& session) {
    MatrixSession copy{session.user_id, session.device_id,
                       SecretBuffer::copy_of(session.access_token.bytes()), std::nullopt};
    if (session.refresh_token)
        copy.refresh_token = SecretBuffer::copy_of(session.refresh_token->bytes());
    return copy;
}

TEST_F(ClientIt, TheBuilderWantsEverySetting) {
    struct Case {
        std::string_view name;
        std::function<void(ClientBuilder&)> change;
    };
    // Each change is applied to a complete builder. The first one replaces the builder as a whole,
    // so there the homeserver isn't the only setting gone.
    const Case cases[] = {
        {"no homeserver", [](ClientBuilder& b) { b = ClientBuilder(); }},
        {"plain http", [&](ClientBuilder& b) { b.homeserver(*parse_url("http://127.0.0.1:1/")); }},
        {"path not ending in a slash",
         [&](ClientBuilder& b) { b.homeserver(*parse_url(server.base_url() + "/base")); }},
        {"no HTTP client", [](ClientBuilder& b) { b.http_client(nullptr); }},
        {"zero time-out", [](ClientBuilder& b) { b.request_timeout(0ms); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = builder(dir.path());
        c.change(b);
        auto refused = build(std::move(b));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, ErrorKind::invalid_input);
    }
    // Stores and executor are left out by building from scratch, each time with the other settings
    // in place.
    ClientBuilder without_stores;
    without_stores.homeserver(*parse_url(server.base_url() + "/"))
        .http_client(http)
        .blocking_executor(pool.get_executor());
    auto refused = build(std::move(without_stores));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::invalid_input);
    ClientBuilder without_pool;
    without_pool.homeserver(*parse_url(server.base_url() + "/"))
        .http_client(http)
        .sqlite_stores(dir.path(), secret("a store passphrase"));
    refused = build(std::move(without_pool));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::invalid_input);
    // The settings must be checked before anything is opened or sent: after all the refusals the
    // directory is still empty and the server has seen no request.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "nothing opened for a refused build";
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ClientIt, ABuiltClientHasItsSettingsAndStoresAndNoSession) {
    auto b = builder(dir.path());
    b.request_timeout(2500ms);
    auto client = build(std::move(b));
    ASSERT_TRUE(client) << client.error().detail;
    EXPECT_EQ((*client)->homeserver().serialize(), server.base_url() + "/");
    EXPECT_EQ((*client)->request_timeout(), 2500ms);
    // A new client on an empty directory finds no stored session, and null is how session() says
    // so.
    EXPECT_EQ((*client)->session(), nullptr);
    EXPECT_TRUE((*client)->stores().state);
    EXPECT_TRUE((*client)->stores().crypto);
    EXPECT_TRUE((*client)->stores().event_cache);
    EXPECT_TRUE((*client)->stores().media);
    EXPECT_TRUE(std::filesystem::exists(dir / std::string(state_store_file)));
    // Building doesn't subscribe the event cache; that takes a call of its own.
    EXPECT_FALSE((*client)->event_cache_subscribed());
    ASSERT_TRUE((*client)->subscribe_event_cache());
    EXPECT_TRUE((*client)->event_cache_subscribed());

    // Asking for the login flows works without a session, as a client needs the answer before it
    // can log in.
    auto flows = testing::run_awaitable(io, (*client)->login_flows());
    ASSERT_TRUE(flows) << flows.error().detail;
    EXPECT_EQ(flows->types, std::vector<std::string>{"m.login.password"});
}

TEST_F(ClientIt, LoginKeepsTheSessionInTheStateStoreForTheNextClient) {
    auto first = built(dir.path());
    ASSERT_TRUE(first);
    ASSERT_TRUE(login(*first));
    const MatrixSession* session = first->session();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->user_id.str(), alice);
    EXPECT_TRUE(server.device(alice, session->device_id));
    // The result has two layers: the outer one says whether the store could be read, the inner one
    // whether a session is in it. Both are checked before the session is used.
    auto stored = first->stores().state->load_session();
    ASSERT_TRUE(stored);
    ASSERT_TRUE(*stored);
    EXPECT_EQ((*stored)->device_id, session->device_id);
    EXPECT_TRUE((*stored)->access_token.equals(session->access_token));
    // `session` points into the client and is no good after the shut-down, so the id is copied out
    // first.
    const auto device_id = session->device_id;
    // The first client lets go of its stores before the second one opens the same directory.
    first->shut_down();
    first.reset();

    auto second = built(dir.path());
    ASSERT_TRUE(second);
    ASSERT_NE(second->session(), nullptr);
    EXPECT_EQ(second->session()->device_id, device_id);
    // The server's answer shows that the access token came back from the store intact, not just
    // the ids.
    auto who = whoami(*second);
    ASSERT_TRUE(who) << who.error().detail;
    EXPECT_EQ(who->user_id, alice);
    EXPECT_EQ(who->device_id, device_id);
}

TEST_F(ClientIt, AWrongSecretOpensNothing) {
    // The stores have to exist under the first passphrase before another one can be wrong for
    // them.
    auto first = built(dir.path());
    ASSERT_TRUE(first);
    ASSERT_TRUE(login(*first));
    first->shut_down();
    auto wrong = build(builder(dir.path(), "another passphrase"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, ErrorKind::wrong_secret);
}

TEST_F(ClientIt, LoginFailuresLeaveNoSessionAndASecondLoginIsRefused) {
    auto client = built(dir.path());
    ASSERT_TRUE(client);
    auto refused = login(*client, "wrong horse");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().errcode, "M_FORBIDDEN");
    EXPECT_EQ(client->session(), nullptr);
    auto stored = client->stores().state->load_session();
    // The read itself succeeds and the inner optional is empty: a refused login must write
    // nothing.
    ASSERT_TRUE(stored);
    EXPECT_FALSE(*stored);

    // The earlier failure doesn't use up the client; the same one can still log in with the right
    // password.
    ASSERT_TRUE(login(*client));
    // Forgets the requests of the successful login, so that the empty list below speaks for the
    // second attempt alone.
    server.clear_requests();
    auto again = login(*client);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ErrorKind::invalid_input);
    EXPECT_TRUE(server.requests().empty()) << "a second login would strand the first device";
    EXPECT_EQ(server.devices(alice).size(), 1u);
}

TEST_F(ClientIt, RequestsRunUnderTheClientsTimeOut) {
    auto b = builder(dir.path());
    // Short enough to keep the test quick; the server holds the login request without answering,
    // so only this limit can end the call.
    b.request_timeout(300ms);
    auto client = build(std::move(b));
    ASSERT_TRUE(client);
    server.add_fault({.fault = fault::HangRequest{}, .path = "/_matrix/client/v3/login"});
    auto hung = login(**client);
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().kind, ErrorKind::timeout);
    EXPECT_EQ((*client)->session(), nullptr);
}

TEST_F(ClientIt, ARestoredSessionIsTheClientsAndIsStored) {
    // The session is made by a client in another directory, so `client` can only have it through
    // restore_session.
    testing::TempDir other;
    auto first = built(other.path());
    ASSERT_TRUE(first);
    ASSERT_TRUE(login(*first));

    auto client = built(dir.path());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->restore_session(copy_of(*first->session())));
    ASSERT_NE(client->session(), nullptr);
    EXPECT_EQ(client->session()->device_id, first->session()->device_id);
    auto who = whoami(*client);
    ASSERT_TRUE(who) << who.error().detail;
    EXPECT_EQ(who->device_id, first->session()->device_id);
    client->shut_down();
    // The next client on the same directory starts with a session, so the restored one was written
    // to the store and not just kept in memory.
    EXPECT_NE(built(dir.path())->session(), nullptr);

    // A session without a device or a token is nothing to take over.
    auto no_device = copy_of(*first->session());
    no_device.device_id.clear();
    auto no_token = copy_of(*first->session());
    no_token.access_token.clear();
    // Pointers are used because each session is moved into the call; a list of the sessions
    // themselves would hold constant elements that can't be moved from.
    for (auto* broken : {&no_device, &no_token}) {
        auto refused = first->restore_session(std::move(*broken));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, ErrorKind::invalid_input);
    }
    // The refused sessions must not replace or clear the one `first` already had.
    EXPECT_FALSE(first->session()->device_id.empty()) << "the client keeps what it had";
}

TEST_F(ClientIt, WhoamiReportsWhatTheServerSays) {
    auto client = built(dir.path());
    ASSERT_TRUE(client);
    auto none = whoami(*client);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, ErrorKind::invalid_input) << "no session, nothing sent";
    EXPECT_TRUE(server.requests().empty());

    ASSERT_TRUE(login(*client));
    // The device id is optional in the answer: leaving it out gives an empty optional and not an
    // error.
    server.script_whoami(testing::WhoamiScript{.omit_device_id = true});
    auto who = whoami(*client);
    ASSERT_TRUE(who);
    EXPECT_FALSE(who->device_id);
    server.script_whoami(std::nullopt);

    // The token is revoked on the server only. The client still holds it and sends it, and so gets
    // the server's own error code back.
    ASSERT_TRUE(server.revoke_access_token(client->session()->access_token.view()));
    auto revoked = whoami(*client);
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error().errcode, "M_UNKNOWN_TOKEN");
}

TEST_F(ClientIt, AnAnswerNestedPastSixtyFourLevelsIsRefused) {
    auto client = built(dir.path());
    ASSERT_TRUE(client);
    ASSERT_TRUE(login(*client));
    // Everything but the nesting is a valid whoami answer, so the depth is the only thing that can
    // get it refused.
    auto nested = [](int depth) {
        return R"({"user_id":"@alice:localhost","device_id":"D","x":)" + std::string(depth, '[') +
               std::string(depth, ']') + "}";
    };
    testing::HttpResponse deep;
    deep.body = nested(64); // the object itself is one more level
    server.add_fault({.fault = fault::CannedResponse{deep}, .path = whoami_path});
    auto refused = whoami(*client);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::bad_response);

    // 63 arrays inside the object make 64 levels, which is the most that is accepted; the 64
    // arrays above made 65.
    deep.body = nested(63);
    server.add_fault({.fault = fault::CannedResponse{deep}, .path = whoami_path});
    auto accepted = whoami(*client);
    ASSERT_TRUE(accepted) << accepted.error().detail;
}

TEST_F(ClientIt, LogoutEndsTheDeviceAndForgetsTheStoredSession) {
    auto client = built(dir.path());
    ASSERT_TRUE(client);
    auto none = logout(*client);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, ErrorKind::invalid_input);

    ASSERT_TRUE(login(*client));
    // Copied before the logout, which leaves session() null.
    const auto device_id = client->session()->device_id;
    auto done = logout(*client);
    ASSERT_TRUE(done) << done.error().detail;
    EXPECT_EQ(client->session(), nullptr);
    EXPECT_FALSE(server.device(alice, device_id));
    ASSERT_EQ(server.logged_out_devices().size(), 1u);
    EXPECT_EQ(server.logged_out_devices()[0].device_id, device_id);
    client->shut_down();
    // A new client on the same directory finds nothing to restore, so the logout removed the
    // stored session as well as the one in memory.
    EXPECT_EQ(built(dir.path())->session(), nullptr);
}

TEST_F(ClientIt, ALogoutOfARevokedTokenIsReturnedAndKeepsTheSession) {
    auto client = built(dir.path());
    ASSERT_TRUE(client);
    ASSERT_TRUE(login(*client));
    // With the token gone on the server, the logout request itself is answered with 401.
    ASSERT_TRUE(server.revoke_access_token(client->session()->access_token.view()));
    auto refused = logout(*client);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().http_status, 401);
    EXPECT_EQ(refused.error().errcode, "M_UNKNOWN_TOKEN");
    EXPECT_NE(client->session(), nullptr) << "the caller decides what an unknown token means";
    // The stored session has to survive too; otherwise the client and its store would disagree
    // after a failed logout.
    auto stored = client->stores().state->load_session();
    ASSERT_TRUE(stored);
    EXPECT_TRUE(*stored);
}

TEST_F(ClientIt, AfterShutDownEveryCallFails) {
    auto client = built(dir.path());
    ASSERT_TRUE(client);
    ASSERT_TRUE(login(*client));
    // Taken before the shut-down, since session() is null afterwards. It is a complete session, so
    // restoring it below can only be refused because the client is shut down.
    auto session = copy_of(*client->session());
    ASSERT_TRUE(client->subscribe_event_cache());
    client->shut_down();
    server.clear_requests();

    EXPECT_EQ(client->session(), nullptr);
    EXPECT_FALSE(client->event_cache_subscribed());
    EXPECT_FALSE(client->stores().state);
    EXPECT_FALSE(client->stores().crypto);
    // The calls return different value types, hence the generic lambda. A failed ASSERT leaves
    // only the lambda, so the remaining calls are still checked.
    auto expect_refused = [](const auto& result) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, ErrorKind::invalid_input);
    };
    expect_refused(testing::run_awaitable(io, client->login_flows()));
    expect_refused(login(*client));
    expect_refused(whoami(*client));
    expect_refused(logout(*client));
    expect_refused(client->restore_session(std::move(session)));
    expect_refused(client->subscribe_event_cache());
    // Each call has to be refused locally, before anything is sent.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ClientIt, AShutDownWhileAnAnswerIsOutFailsThatCall) {
    auto client = built(dir.path());
    ASSERT_TRUE(client);
    ASSERT_TRUE(login(*client));
    // Holds the answer back long enough for the shut-down to fall between request and answer.
    server.add_fault({.fault = fault::Delay{200ms}, .path = whoami_path});
    std::optional<std::expected<WhoAmI, Error>> result;
    io.restart(); // the last run ran out of work, which stops an io_context
    // Started without waiting for its end, unlike the whoami helper, because the test has to act
    // while the call is under way. `result` stays empty until the call has finished.
    boost::asio::co_spawn(io, client->whoami(),
                          [&](std::exception_ptr, auto value) { result = std::move(value); });
    // The shut-down has to wait until the server has seen the request. Any earlier, the call could
    // be refused before sending, which is the case the previous test covers.
    ASSERT_TRUE(testing::run_until(
        io,
        [&] {
            return !server.requests().empty() && server.requests().back().target == whoami_path;
        },
        std::chrono::steady_clock::now() + 10s));
    client->shut_down();
    ASSERT_TRUE(testing::run_until(
        io, [&] { return result.has_value(); }, std::chrono::steady_clock::now() + 10s));
    // The call ends with an error even though the server does answer: a reply that arrives after
    // the shut-down isn't handed out as a success.
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().kind, ErrorKind::invalid_input);
}

TEST_F(ClientIt, TheNextClientKnowsTheRoomsBeforeAnySync) {
    auto first = built(dir.path());
    ASSERT_TRUE(first);
    ASSERT_TRUE(login(*first));
    // A sync response made by hand: one joined room with a name, and a read receipt by alice on
    // event "$e". The library turns nested lists of key and value pairs into objects.
    const nlohmann::json body = {
        {"pos", "1"},
        {"rooms", {{"!r:x", {{"initial", true}, {"membership", "join"}, {"name", "Sala"}}}}},
        {"extensions",
         {{"receipts",
           {{"rooms",
             {{"!r:x",
               {{"type", "m.receipt"},
                {"content", {{"$e", {{"m.read", {{alice, {{"ts", 1}}}}}}}}}}}}}}}}}};
    auto response = read_sliding_sync_response(body);
    ASSERT_TRUE(response);
    // Applying the response writes the rooms to the state store within this transaction. Without
    // the commit the next client would find nothing there.
    auto transaction = first->stores().state->begin_transaction();
    ASSERT_TRUE(transaction);
    ASSERT_TRUE(first->rooms()->apply(*first->stores().state, *transaction, *response));
    ASSERT_TRUE(transaction->commit());
    first->shut_down();
    first.reset();

    auto second = built(dir.path());
    ASSERT_TRUE(second);
    // The second client has applied no response, so whatever it lists here was loaded from the
    // store while it was being built.
    const auto rooms = second->rooms()->rooms();
    ASSERT_EQ(rooms.size(), 1u);
    EXPECT_EQ(rooms[0].display_name().text, "Sala");
    // The stored session's user is the one whose receipts are the account's own.
    const auto own = rooms[0].own_receipt(ReceiptType::read, ReceiptThread::unthreaded());
    ASSERT_TRUE(own);
    EXPECT_EQ(own->event_id, "$e");
}

} // namespace
} // namespace pomeli::mx
