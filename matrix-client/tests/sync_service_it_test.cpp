// The sync service against the fixture homeserver over real TLS, with real SQLite stores: a
// first sync of many rooms through growing ranges, updates that wake a long poll, a restart
// that resumes from the stored position, a lost connection, a refused token, a server that
// cannot be reached, and the extensions' data reaching the client's readers.
#include "matrix-client/src/sync/sync_service.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/http/http_client.hpp"
#include "matrix-client/src/store/state_store.hpp"
#include "matrix-client/src/sync/sliding_sync_connection.hpp"
#include "matrix-client/src/sync/sliding_sync_request.hpp"

#include "testing/homeserver/account_builder.hpp"
#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/homeserver/homeserver_rooms.hpp"
#include "testing/homeserver/homeserver_state.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace pomeli::mx {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AccountBuilder;
using testing::FixtureHomeserver;
using testing::HomeserverState;
namespace fault = testing::fault;

// Used both to pick sync requests out of the server's log and to aim faults, so that logins and
// key queries are neither counted nor made to fail.
constexpr std::string_view sync_path =
    "/_matrix/client/unstable/org.matrix.simplified_msc3575/sync";

// One sync request as the server received it. An empty pos means the query had none, which is how
// a request that opens a new connection is told from one that continues; timeout stays the raw
// text of the query, so tests compare it with "0", "1000" or "30000".
struct SentSync {
    std::optional<std::string> pos;
    std::optional<std::string> timeout;
    json body;

    // The range is inclusive at both ends, so 19 stands for 20 rooms. The body must hold the list
    // with at least one range: operator[] on a const json does not add a missing key.
    std::uint64_t range_end() const {
        return body["lists"][std::string(all_rooms_list_name)]["ranges"][0][1].get<std::uint64_t>();
    }
};

// Keeps the order of the rooms, so comparing the result with a list of ids also checks the
// sorting.
std::vector<std::string> ids_of(const std::vector<Room>& rooms) {
    std::vector<std::string> out;
    for (const auto& room : rooms)
        out.push_back(room.room_id());
    return out;
}

// Shares one server, one account and one store directory within a test. Nothing here runs io in
// the background: the service makes progress only while a helper such as run_until or
// run_awaitable drives it from the test's own thread. Between two waits a test can therefore set
// up faults or read queues without the service's handlers on io running in the middle.
class SyncIt : public ::testing::Test {
  protected:
    // The server's certificate comes from the fixture's own authority, so the client needs that
    // root to accept the TLS connection. The user is registered here because both the login and
    // the account builder need the id.
    SyncIt() {
        auto built = HttpClientBuilder().trust_root_pem(server.ca_pem()).build();
        EXPECT_TRUE(built);
        http = *built;
        alice = server.register_user("alice", "correct horse");
    }
    // Services are stopped while io and the pool still exist, since stopping is a coroutine that
    // must be run to its end. Joining the pool afterwards waits for blocking work still under way
    // before the members it may use are destroyed.
    ~SyncIt() override {
        for (auto& service : services)
            stop(*service);
        pool.join();
    }

    // The wrapper coroutine returns a bool so that run_awaitable has a value to hand back. The
    // service is a parameter and not a capture: a coroutine keeps its parameters in its own frame,
    // whereas captures live in the lambda object.
    void stop(SyncService& service) {
        auto stopped = [](SyncService& s) -> boost::asio::awaitable<bool> {
            co_await s.stop();
            co_return true;
        };
        testing::run_awaitable(io, stopped(service));
    }

    // Opens the stores in the test's directory with a fixed secret and does not log in. A second
    // call in the same test therefore finds what the first client left, session included, which
    // the restart test builds on.
    std::shared_ptr<Client> open_client() {
        ClientBuilder b;
        b.homeserver(*parse_url(server.base_url() + "/"))
            .http_client(http)
            .request_timeout(5s)
            .sqlite_stores(dir.path(), SecretBuffer::copy_of(std::string_view("store secret")))
            .blocking_executor(pool.get_executor());
        auto client = testing::run_awaitable(io, b.build());
        // The text after << is evaluated only when the expectation fails, so error() is read only
        // when there is an error.
        EXPECT_TRUE(client) << client.error().detail;
        return client ? *client : nullptr;
    }
    // The password has to match the one the constructor registered alice with.
    std::shared_ptr<Client> signed_in_client() {
        auto client = open_client();
        const auto password = SecretBuffer::copy_of(std::string_view("correct horse"));
        auto login = testing::run_awaitable(
            io, client->login_password(*UserId::parse(alice), password, "test device"));
        EXPECT_TRUE(login) << login.error().detail;
        return client;
    }
    // Builds a service without starting it, so that a test can subscribe to states and lists first
    // and miss nothing.
    std::shared_ptr<SyncService> sync_service(std::shared_ptr<Client> client,
                                              SyncServiceOptions options = {}) {
        auto service = testing::run_awaitable(
            io, SyncServiceBuilder(std::move(client)).options(options).build());
        EXPECT_TRUE(service) << service.error().detail;
        if (!service)
            return nullptr;
        // This second owner lets the destructor stop the service even when a failed assertion
        // leaves the test early. It also means that a test which wants the service gone must clear
        // this vector as well as drop its own pointer.
        services.push_back(*service);
        return *service;
    }
    // Drives io until done returns true or the bound passes; false means the time ran out. An
    // io_context that has run out of work stays stopped, and later runs return at once, hence the
    // restart before each wait.
    template <class Done> bool run_until(Done done, std::chrono::milliseconds bound = 15s) {
        io.restart();
        return testing::run_until(io, done, std::chrono::steady_clock::now() + bound);
    }
    // Waits until the service's request is a long poll the server holds: how long the requests
    // before it take depends on the machine's load, not on the service.
    bool run_until_long_poll() {
        // The timeout is in milliseconds: "30000" is a poll of 30 seconds, "0" asks for an answer
        // at once. The log shows a request while the server still holds it. A service with another
        // poll_timeout never matches here and needs its own wait.
        return run_until([&] {
            const auto sent = sent_syncs();
            return !sent.empty() && sent.back().timeout == "30000";
        });
    }
    // Looks at the current value, so a state reached before the call counts, while one passed
    // through between two looks can be missed. Tests that care about the sequence subscribe
    // instead.
    bool run_until_list_is(SyncService& service, RoomListServiceState state) {
        return run_until([&] { return service.room_list_service().state().get() == state; });
    }
    // Rebuilds the list from the server's log on each call, in the log's order and from the last
    // clear_requests onwards. Called inside a wait, it thus sees requests that arrived since the
    // previous look.
    std::vector<SentSync> sent_syncs() const {
        std::vector<SentSync> out;
        for (const auto& request : server.requests()) {
            if (request.path != sync_path)
                continue;
            SentSync sent;
            // A parameter missing from the query leaves its field empty, which keeps "not sent"
            // apart from any value sent.
            if (auto it = request.query.find("pos"); it != request.query.end())
                sent.pos = it->second;
            if (auto it = request.query.find("timeout"); it != request.query.end())
                sent.timeout = it->second;
            sent.body = json::parse(request.body);
            out.push_back(std::move(sent));
        }
        return out;
    }
    // Builds the account's rooms inside the fixture.
    template <class Build> void account(Build build) {
        // May be called again during a test to change the account while a sync is running. The
        // builder lives only for the call, so ids needed later are copied out by the callback.
        server.with_state([&](HomeserverState& state) {
            AccountBuilder builder(state, alice);
            build(builder, state);
        });
    }

    // Declared first and so destroyed last: the clients and services below may hold connections to
    // it until they are gone themselves.
    FixtureHomeserver server;
    boost::asio::io_context io;
    // Handed to the client as its executor for blocking work, apart from io, which the test thread
    // drives.
    boost::asio::thread_pool pool{2};
    std::shared_ptr<HttpClient> http;
    // The full user id returned by the registration, not the bare name, as the login parses it as
    // a UserId.
    std::string alice;
    testing::TempDir dir;
    // The services built through sync_service, which the destructor stops. Tests about restarting
    // or dropping a service clear it.
    std::vector<std::shared_ptr<SyncService>> services;
};

TEST_F(SyncIt, FirstSyncShowsTheFirstRoomsThenGrowsInStepsToEveryRoomInServerOrder) {
    // Filled from oldest to newest. With 344 named rooms and the encrypted one there are 345, so
    // the last index of the whole list is 344.
    std::vector<std::string> created;
    std::string bob;
    account([&](AccountBuilder& a, HomeserverState&) {
        bob = a.other_user("bob");
        created = a.named_rooms(344);
        // The newest room comes in the first answer, and its member's devices are asked for.
        created.push_back(a.encrypted_room("Cifrata", {bob}));
    });
    auto client = signed_in_client();
    // Drops the login's requests from the log, so the count of syncs before the key query starts
    // at the first sync.
    server.clear_requests();
    auto service = sync_service(client);
    auto all_rooms = service->room_list_service().all_rooms();
    // Subscribed before the start, so the queue holds each change from the empty list on; start is
    // the snapshot those changes apply to.
    auto [start, diffs] = all_rooms->entries().subscribe(io.get_executor());
    EXPECT_TRUE(start.empty());
    EXPECT_EQ(all_rooms->loading_state().get(), RoomListLoadingState{});

    service->start();
    ASSERT_TRUE(run_until_list_is(*service, RoomListServiceState::running));
    EXPECT_EQ(service->state().get(), SyncServiceState::running);
    EXPECT_EQ(all_rooms->loading_state().get(), (RoomListLoadingState{true, 345}));

    // The 20 most recent rooms first, then 100, then steps of 100 rooms up to half of those
    // listed (fewer when the server is slow), none held by the server.
    const auto sent = sent_syncs();
    // Collects the growth only. It stops at the first range that reaches index 344, because the
    // requests after that cover the same rooms and may be long polls.
    std::vector<std::uint64_t> ends;
    for (const auto& s : sent) {
        ends.push_back(s.range_end());
        if (ends.back() == 344)
            break;
    }
    ASSERT_GE(ends.size(), 4u);
    ASSERT_EQ(ends.back(), 344u);
    EXPECT_EQ(ends[0], 19u);
    EXPECT_EQ(ends[1], 99u);
    // Turns range ends into numbers of new rooms. Ends of 19, 99, 199, 299 and 344 give 20, 80,
    // 100, 100 and 45, which add up to 345.
    std::vector<std::size_t> steps = {20};
    for (std::size_t i = 1; i < ends.size(); ++i) {
        steps.push_back(ends[i] - ends[i - 1]);
        // Two steps are exempt: the one from 20 to 100 rooms, which is 80, and the last, which
        // takes whatever remains. For the others the upper limit follows the rooms already listed:
        // at 300 rooms it is 150, at 200 or fewer it is 100.
        if (i >= 2 && ends[i] != 344) {
            EXPECT_GE(steps.back(), range_step_rooms);
            EXPECT_LE(steps.back(),
                      std::max<std::uint64_t>(range_step_rooms, (ends[i - 1] + 1) / 2));
        }
    }
    // Only the request that opens the connection goes without a position; those after it continue
    // from an earlier answer.
    EXPECT_FALSE(sent[0].pos);
    for (std::size_t i = 1; i < ends.size(); ++i) {
        EXPECT_TRUE(sent[i].pos);
        EXPECT_EQ(sent[i].timeout, "0") << "a growing list must not be held by the server";
    }

    // Each answer's new rooms come in one diff.
    std::vector<Room> mirror = start;
    // Records the size of each Append while the diffs are replayed. An answer split into several
    // diffs, or two answers joined in one, would make this differ from steps.
    std::vector<std::size_t> appended;
    while (auto diff = diffs.try_next()) {
        if (auto* append = std::get_if<list_diff::Append<Room>>(&*diff))
            appended.push_back(append->values.size());
        // Diffs refer to positions in the list as it stood before them, so they must be applied in
        // order and without gaps; one that does not fit ends the test.
        ASSERT_TRUE(apply_list_diff(mirror, *diff));
    }
    EXPECT_EQ(appended, steps);
    // Most recent first: the rooms were made one after the other, the last the newest.
    std::vector<std::string> newest_first(created.rbegin(), created.rend());
    EXPECT_EQ(ids_of(mirror), newest_first);
    // Checks the service's own list apart from the replayed one: a wrong diff could leave the
    // first right and the second wrong.
    EXPECT_EQ(ids_of(all_rooms->entries().items()), newest_first);

    // The crypto round comes once the list is whole, not between its answers.
    constexpr std::string_view keys_query = "/_matrix/client/v3/keys/query";
    const auto queried = [&] {
        return std::ranges::any_of(server.requests(),
                                   [&](const auto& r) { return r.path == keys_query; });
    };
    // The list may show running before the key query has gone out, so the query is waited for
    // instead of being looked for once.
    ASSERT_TRUE(run_until(queried));
    // One copy of the log serves both searches below: the iterators must point into the same
    // container, and later requests must not shift the count.
    const auto requests = server.requests();
    const auto first_query =
        std::ranges::find_if(requests, [&](const auto& r) { return r.path == keys_query; });
    const auto syncs_before = std::count_if(requests.begin(), first_query,
                                            [](const auto& r) { return r.path == sync_path; });
    // As many syncs before the query as growth requests means two things: the query did not cut
    // into the growth, and it did not wait behind a long poll either.
    EXPECT_EQ(syncs_before, static_cast<std::ptrdiff_t>(ends.size()));
}

// Drives the connection by hand, without a service, so that each step is exactly one call of
// sync_once and the state between two answers can be examined.
TEST_F(SyncIt, RowsInViewComeWithTheirLastMessageAndTheRestOnlyOnceTheListIsWhole) {
    std::vector<std::string> created; // oldest first
    std::string bob;
    account([&](AccountBuilder& a, HomeserverState&) {
        bob = a.other_user("bob");
        created = a.named_rooms(150);
    });
    auto client = signed_in_client();
    auto opened = SlidingSyncConnection::open(client, 0ms, 10s);
    ASSERT_TRUE(opened);
    auto& connection = **opened;
    // The lambda returns nothing because ASSERT macros need a void function. A failure in it
    // leaves the lambda, not the test, so the checks after the call still run.
    const auto round = [&] {
        auto done = testing::run_awaitable(io, connection.sync_once());
        ASSERT_TRUE(done) << done.error().detail;
    };
    // The rooms whose last message is known, and that message's text for one of them.
    const auto with_preview = [&] {
        // Reads the client's rooms rather than the answers, so it shows what was kept. The ids are
        // sorted because the order of rooms does not matter to the comparison.
        std::vector<std::string> out;
        for (const auto& room : client->rooms()->rooms())
            if (room.info().latest_event)
                out.push_back(room.room_id());
        std::ranges::sort(out);
        return out;
    };
    // The expected ids: the last n of created, which runs from oldest to newest, plus any extra,
    // sorted like with_preview. With 150 rooms, newest(20) is created[130] to created[149].
    const auto newest = [&](std::size_t n, std::vector<std::string> extra = {}) {
        extra.insert(extra.end(), created.end() - static_cast<std::ptrdiff_t>(n), created.end());
        std::ranges::sort(extra);
        return extra;
    };

    // The list grows to every room; only the first rows, those in view, carry their event.
    for (int i = 0; i < 3; ++i)
        round();
    // Three rounds are enough for 150 rooms: the range covers 20, then 100, then the remaining 50
    // as well.
    ASSERT_TRUE(connection.covers_all_rooms());
    EXPECT_EQ(client->rooms()->rooms().size(), 150u);
    EXPECT_EQ(with_preview(), newest(20));
    EXPECT_FALSE(connection.covers_all_previews());

    // A room far down gets a message: it enters the view at the top with that message, while
    // the previews grow over the rows below.
    account([&](AccountBuilder& a, HomeserverState&) { a.message(created[0], bob, "risalita"); });
    round();
    // One hundred rows have their message now. The risen room takes the first, so only 99 of the
    // others fit, created[51] to created[149]; created[50], which would have been the hundredth
    // before the message, is still without.
    EXPECT_EQ(with_preview(), newest(99, {created[0]}));
    const auto risen = client->rooms()->room(created[0])->info().latest_event;
    ASSERT_TRUE(risen);
    EXPECT_EQ(risen->content.value("body", ""), "risalita");

    // One more round takes the previews from 100 rows to all 150.
    round();
    EXPECT_TRUE(connection.covers_all_previews());
    EXPECT_EQ(with_preview().size(), 150u);
}

TEST_F(SyncIt, NewMessageWakesTheLongPollMovesItsRoomToTheTopAndIsAnnounced) {
    std::vector<std::string> rooms;
    std::string bob;
    account([&](AccountBuilder& a, HomeserverState&) {
        bob = a.other_user("bob");
        // Made in this order, "Nuova" is the more recent and starts at the top. The message later
        // goes to the lower room, so that the move can be seen.
        rooms = {a.named_room("Vecchia", {bob}), a.named_room("Nuova", {bob})};
    });
    auto client = signed_in_client();
    auto updates = client->notifications().room_updates.subscribe(io.get_executor());
    auto service = sync_service(client);
    service->start();
    ASSERT_TRUE(run_until_list_is(*service, RoomListServiceState::running));
    EXPECT_EQ(ids_of(service->room_list_service().all_rooms()->entries().items()),
              (std::vector<std::string>{rooms[1], rooms[0]}));
    // Throws away what the first sync announced, so that the next update taken from the queue was
    // caused by something later.
    while (updates.try_next())
        ;
    // Let the connection settle into a long poll before anything happens.
    ASSERT_TRUE(run_until_long_poll());

    const auto started = std::chrono::steady_clock::now();
    account([&](AccountBuilder& a, HomeserverState&) { a.message(rooms[0], bob, "ciao Alice"); });
    // Keeps the first update that arrives and takes no more, so a second one could not overwrite
    // it before the checks.
    std::optional<RoomUpdates> update;
    ASSERT_TRUE(run_until([&] {
        if (!update)
            update = updates.try_next();
        return update.has_value();
    }));
    // The poll lasts 30 seconds, so an answer within 10 cannot come from its running out; it must
    // be the message that ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the poll was not woken";
    ASSERT_TRUE(update->joined.contains(rooms[0]));
    const auto text = newest_event_text(update->joined.at(rooms[0]));
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("ciao Alice"), std::string::npos);
    // The list is waited for on its own, since the update and the reordering reach their readers
    // through different paths and need not arrive together.
    ASSERT_TRUE(run_until([&] {
        auto items = service->room_list_service().all_rooms()->entries().items();
        return !items.empty() && items.front().room_id() == rooms[0];
    }));
}

// A room that arrives once the list is whole goes to its place by recency, the top for the
// newest, not after the rooms already listed.
TEST_F(SyncIt, ARoomNewToTheListTakesItsPlaceByRecency) {
    std::vector<std::string> rooms;
    account([&](AccountBuilder& a, HomeserverState&) {
        rooms = {a.named_room("Prima"), a.named_room("Seconda")};
    });
    auto client = signed_in_client();
    auto service = sync_service(client);
    service->start();
    ASSERT_TRUE(run_until_list_is(*service, RoomListServiceState::running));
    auto all_rooms = service->room_list_service().all_rooms();
    EXPECT_EQ(ids_of(all_rooms->entries().items()), (std::vector<std::string>{rooms[1], rooms[0]}));
    ASSERT_TRUE(run_until_long_poll());

    // Created only once the poll is held, so it reaches the client as a change to a complete list
    // and not as part of the growth.
    std::string newest;
    account([&](AccountBuilder& a, HomeserverState&) { newest = a.named_room("Nuovissima"); });
    ASSERT_TRUE(run_until([&] { return all_rooms->entries().size() == 3; }));
    EXPECT_EQ(ids_of(all_rooms->entries().items()),
              (std::vector<std::string>{newest, rooms[1], rooms[0]}));
}

TEST_F(SyncIt, FilteredListDropsALeftRoomAndKeepsInvites) {
    std::string kept, left, invite;
    account([&](AccountBuilder& a, HomeserverState&) {
        const auto carol = a.other_user("carol");
        kept = a.named_room("Resta");
        left = a.named_room("Esce");
        invite = a.invite_from(carol, "Invito");
    });
    auto client = signed_in_client();
    auto service = sync_service(client);
    auto all_rooms = service->room_list_service().all_rooms();
    // Set before the start, so the list is filtered from the first answer on. An invitation counts
    // as belonging to the list; a room that was left does not.
    all_rooms->set_filter(
        [](const Room& room) {
            const auto membership = room.membership();
            return membership == Membership::joined || membership == Membership::invited ||
                   membership == Membership::knocked;
        },
        *client->rooms());
    service->start();
    ASSERT_TRUE(run_until_list_is(*service, RoomListServiceState::running));
    // Subscribed once the list is complete, so start holds the three rooms and the queue brings
    // only what follows from leaving.
    auto [start, diffs] = all_rooms->entries().subscribe(io.get_executor());
    EXPECT_EQ(ids_of(start), (std::vector<std::string>{invite, left, kept}));

    server.with_state(
        [&](HomeserverState& state) { ASSERT_TRUE(testing::leave_room(state, left, alice)); });
    std::vector<Room> mirror = start;
    // The size alone would not tell how the room went, because a reset to two rooms also ends at
    // two. The flag remembers whether a Remove was among the diffs.
    bool removed = false;
    ASSERT_TRUE(run_until([&] {
        while (auto diff = diffs.try_next()) {
            removed = removed || std::holds_alternative<list_diff::Remove>(*diff);
            EXPECT_TRUE(apply_list_diff(mirror, *diff));
        }
        return mirror.size() == 2;
    }));
    EXPECT_TRUE(removed) << "a room that leaves the list is removed, not the list reset";
    EXPECT_EQ(ids_of(mirror), (std::vector<std::string>{invite, kept}));
    // The room leaves the filtered list but not the client: it is still found there, with its new
    // membership.
    EXPECT_EQ(client->rooms()->room(left)->membership(), Membership::left);
}

TEST_F(SyncIt, RestartResumesFromTheStoredPositionWithoutFetchingAgain) {
    std::vector<std::string> rooms;
    account([&](AccountBuilder& a, HomeserverState&) { rooms = a.named_rooms(30); });
    {
        // The block ends the life of the first client and service before the same stores are
        // opened again below.
        auto client = signed_in_client();
        auto service = sync_service(client);
        service->start();
        ASSERT_TRUE(run_until_list_is(*service, RoomListServiceState::running));
        stop(*service);
        // The two states end differently: a stopped service is idle and can be started, while its
        // room list reports terminated.
        EXPECT_EQ(service->state().get(), SyncServiceState::idle);
        EXPECT_EQ(service->room_list_service().state().get(), RoomListServiceState::terminated);
        // Without this the fixture's own pointer would keep the service, and through it the
        // client, alive beyond the block.
        services.clear();
        client->shut_down();
    }
    // Read before the log is cleared. It is checked for presence only: a request carries the
    // position of an earlier answer, so the one stored at the end may be newer.
    const auto last_pos = sent_syncs().back().pos;
    ASSERT_TRUE(last_pos);
    server.clear_requests();

    // Opened without a login, so the session has to come from the stores, just as the rooms and
    // the position do.
    auto client = open_client();
    auto service = sync_service(client);
    auto all_rooms = service->room_list_service().all_rooms();
    EXPECT_EQ(all_rooms->entries().size(), 30u) << "the stored rooms are listed before any sync";
    // Subscribed before the start, so an empty queue at the end really means that no room update
    // was announced during this run.
    auto updates = client->notifications().room_updates.subscribe(io.get_executor());
    service->start();
    ASSERT_TRUE(run_until([&] { return !sent_syncs().empty(); }));
    const auto first = sent_syncs().front();
    EXPECT_TRUE(first.pos) << "a restart must not start a new connection";
    EXPECT_EQ(first.timeout, "0") << "the first answer after a start is wanted at once";
    ASSERT_TRUE(run_until([&] { return all_rooms->loading_state().get().loaded; }));
    EXPECT_FALSE(updates.try_next()) << "nothing changed, so nothing came again";
    EXPECT_EQ(all_rooms->entries().size(), 30u);
}

TEST_F(SyncIt, UnknownPositionStartsANewConnectionAndTheListRecovers) {
    account([&](AccountBuilder& a, HomeserverState&) { a.named_rooms(25); });
    auto client = signed_in_client();
    auto service = sync_service(client);
    // Recovering may last only a moment, so the changes are queued by a subscription; polling the
    // current state could miss it.
    auto states = service->room_list_service().state().subscribe(io.get_executor());
    service->start();
    ASSERT_TRUE(run_until_list_is(*service, RoomListServiceState::running));
    while (states.try_next())
        ;
    // The first sync of this test also went without a position. Clearing the log makes sure that
    // such a request found below belongs to the recovery.
    server.clear_requests();

    server.with_state(
        [&](HomeserverState& state) { testing::expire_sync_positions(state, alice); });
    // The poll that is out still holds its position; a change makes it answer and the next
    // request meets the expired position.
    account([&](AccountBuilder& a, HomeserverState&) { a.named_room("Dopo"); });
    std::vector<RoomListServiceState> seen;
    // Running is waited for as the last state seen. The earlier running was drained above, so this
    // one comes after the position expired.
    ASSERT_TRUE(run_until([&] {
        while (auto s = states.try_next())
            seen.push_back(*s);
        return !seen.empty() && seen.back() == RoomListServiceState::running;
    }));
    EXPECT_NE(std::find(seen.begin(), seen.end(), RoomListServiceState::recovering), seen.end());
    const auto sent = sent_syncs();
    // A new connection shows in two ways at once: no position, and a range that starts small
    // again, ending at first_range_rooms - 1, because ranges are inclusive.
    const bool started_again = std::any_of(sent.begin(), sent.end(), [](const SentSync& s) {
        return !s.pos && s.range_end() == first_range_rooms - 1;
    });
    EXPECT_TRUE(started_again);
    // The 25 rooms from the start and "Dopo", each listed once although the new connection brought
    // the old ones again.
    EXPECT_EQ(service->room_list_service().all_rooms()->entries().size(), 26u);
    EXPECT_EQ(service->state().get(), SyncServiceState::running);
}

TEST_F(SyncIt, AnAnswerThatIsNoSyncAnswerFailsAndOnlyAGoodAnswerBringsTheListBack) {
    struct Case {
        std::string_view name;
        std::string body;
    };
    // Each body is valid JSON sent with status 200, so neither the HTTP layer nor the JSON parser
    // rejects it; what fails is the shape of the sync answer.
    const Case cases[] = {
        {"rooms is a number", R"({"pos":"p9","rooms":5})"},
        {"null everywhere", R"({"pos":null,"lists":null,"rooms":null,"extensions":null})"},
        {"a count of the wrong type", R"({"pos":"p9","lists":{"all_rooms":{"count":"many"}}})"},
        {"no pos", R"({"lists":{},"rooms":{}})"},
    };
    std::string room;
    std::string bob;
    account([&](AccountBuilder& a, HomeserverState&) {
        bob = a.other_user("bob");
        room = a.named_room("Orto", {bob});
    });
    auto client = signed_in_client();
    auto service = sync_service(client);
    auto list_states = service->room_list_service().state().subscribe(io.get_executor());
    auto service_states = service->state().subscribe(io.get_executor());
    service->start();
    ASSERT_TRUE(run_until_list_is(*service, RoomListServiceState::running));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(run_until_long_poll());
        // Empties both queues: the second is read only when the first has nothing, and the loop
        // ends when neither has. Changes from the previous case are gone before this one is
        // measured.
        while (list_states.try_next() || service_states.try_next())
            ;
        testing::HttpResponse garbage;
        garbage.status = 200;
        garbage.body = c.body;
        garbage.with_header("Content-Type", "application/json");
        // Two answers are spoiled: the one after the held poll, and the one after the first
        // restart. The second restart then meets the real server.
        server.add_fault(
            {.fault = fault::CannedResponse{garbage}, .path = std::string(sync_path), .times = 2});
        // The message ends the held poll; the requests after it meet the garbage.
        account([&](AccountBuilder& a, HomeserverState&) { a.message(room, bob, "prima"); });
        std::vector<SyncServiceState> seen;
        std::vector<RoomListServiceState> list_seen;
        // Both queues are read on every look, so the two sequences are complete whichever
        // condition the current wait is checking.
        auto follow = [&] {
            while (auto s = service_states.try_next())
                seen.push_back(*s);
            while (auto s = list_states.try_next())
                list_seen.push_back(*s);
        };
        // Started again after each failure, as its owner does.
        for (std::ptrdiff_t failures = 1; failures <= 2; ++failures) {
            // The vector keeps growing within a case, so the total number of errors is compared:
            // one in the first pass, two in the second.
            ASSERT_TRUE(run_until([&] {
                follow();
                return std::count(seen.begin(), seen.end(), SyncServiceState::error) == failures;
            }));
            service->start();
        }
        ASSERT_TRUE(run_until([&] {
            follow();
            return !list_seen.empty() && list_seen.back() == RoomListServiceState::running;
        }));
        // The service reports running as soon as it is started, before any answer, hence a running
        // between the two errors.
        EXPECT_EQ(seen, (std::vector<SyncServiceState>{
                            SyncServiceState::error, SyncServiceState::running,
                            SyncServiceState::error, SyncServiceState::running}));
        // Two failures show as a single error: the restart alone does not take the list out of
        // that state, so the second failure changes nothing that could be announced.
        EXPECT_EQ(list_seen, (std::vector<RoomListServiceState>{RoomListServiceState::error,
                                                                RoomListServiceState::running}))
            << "asked again, the list is not back until an answer is";
    }
}

TEST_F(SyncIt, RefusedTokenIsReportedAsASessionChangeAndEndsTheSync) {
    struct Case {
        std::string_view name;
        std::string body;
        bool soft_logout;
    };
    // Both answers carry the same error code and differ only in soft_logout; a missing field has
    // to be read as false.
    const Case cases[] = {
        {"hard logout", R"({"errcode":"M_UNKNOWN_TOKEN","error":"gone"})", false},
        {"soft logout", R"({"errcode":"M_UNKNOWN_TOKEN","error":"gone","soft_logout":true})", true},
    };
    auto client = signed_in_client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Subscribed anew in each case, so the change read below cannot be the one left from the
        // case before.
        auto changes = client->notifications().session_changes.subscribe(io.get_executor());
        auto service = sync_service(client);
        testing::HttpResponse refused;
        refused.status = 401;
        refused.body = c.body;
        server.add_fault({.fault = fault::CannedResponse{refused}, .path = std::string(sync_path)});
        service->start();
        ASSERT_TRUE(run_until([&] { return service->state().get() == SyncServiceState::error; }));
        // Taken without waiting: the change must already be queued when the error state is
        // visible, so whoever reacts to the error can also find its reason.
        auto change = changes.try_next();
        ASSERT_TRUE(change);
        EXPECT_EQ(change->kind, SessionChange::Kind::unknown_token);
        EXPECT_EQ(change->soft_logout, c.soft_logout);
        EXPECT_EQ(service->room_list_service().state().get(), RoomListServiceState::error);
    }
}

TEST_F(SyncIt, UnreachableServerIsOfflineInOfflineModeAndAnErrorOtherwise) {
    account([&](AccountBuilder& a, HomeserverState&) { a.named_rooms(3); });
    auto client = signed_in_client();

    // The default options apply here, without offline mode, so one failed request is enough to end
    // the run with an error.
    server.add_fault({.fault = fault::ServerError{503}, .path = std::string(sync_path)});
    auto plain = sync_service(client);
    plain->start();
    ASSERT_TRUE(run_until([&] { return plain->state().get() == SyncServiceState::error; }));

    SyncServiceOptions options;
    options.offline_mode = true;
    // A short first pause, so that the three failures below and the retries between them fit
    // easily into the wait.
    options.offline_retry_first = 50ms;
    auto offline = sync_service(client, options);
    auto states = offline->state().subscribe(io.get_executor());
    server.add_fault(
        {.fault = fault::ServerError{503}, .path = std::string(sync_path), .times = 3});
    offline->start();
    std::vector<SyncServiceState> seen;
    ASSERT_TRUE(run_until([&] {
        while (auto s = states.try_next())
            seen.push_back(*s);
        return offline->room_list_service().state().get() == RoomListServiceState::running;
    }));
    // Three failed requests in a row give one offline, not three: the retries happen inside that
    // state until an answer arrives.
    EXPECT_EQ(seen,
              (std::vector<SyncServiceState>{SyncServiceState::running, SyncServiceState::offline,
                                             SyncServiceState::running}));
    EXPECT_EQ(offline->room_list_service().all_rooms()->entries().size(), 3u);
}

TEST_F(SyncIt, EachServerFaultShowsInTheStateAndTheNextGoodAnswerIsTaken) {
    using S = SyncServiceState;
    // One fault and the state changes it may cause. An empty want says that the owner must notice
    // nothing, neither offline nor error.
    struct Case {
        std::string_view name;
        std::optional<testing::Fault> fault; // none: the connections are reset instead
        std::vector<S> want;                 // the service's states from the fault to recovery
        std::chrono::milliseconds at_least{0};
        // What a machine too slow to read up to the cap within the request's deadline shows:
        // the deadline's failure in place of the cap's, followed by the same recovery.
        std::vector<S> or_when_slow{};
    };
    // The oversized bodies are 300u << 20 bytes, which is 314,572,800, once with the length
    // announced and once without, so the cap has to hold both when the size is known beforehand
    // and while reading.
    const Case cases[] = {
        {"answer cut off mid-body", fault::TruncatedBody{4000, 1000}, {S::offline, S::running}},
        // A reused connection that dies before any byte of the answer is tried again on a new
        // one at once: nothing failed that the server would have answered.
        {"connection reset in the long poll", std::nullopt, {}},
        {"a byte a second, until the request's deadline",
         fault::SlowBody{1, 1s},
         {S::offline, S::running}},
        // Read no further than the cap: the answer fails, and its owner starts it again.
        {"hundreds of megabytes, unannounced",
         fault::OversizedBody{300u << 20, false},
         {S::error, S::running},
         0ms,
         {S::offline, S::running}},
        {"hundreds of megabytes, announced",
         fault::OversizedBody{300u << 20, true},
         {S::error, S::running},
         0ms,
         {S::offline, S::running}},
        // Waited out without a word: the server is there and said when to come back.
        {"rate limited", fault::RateLimit{400ms}, {}, 400ms},
        {"server error", fault::ServerError{502}, {S::offline, S::running}},
    };
    std::string room;
    std::string bob;
    account([&](AccountBuilder& a, HomeserverState&) {
        bob = a.other_user("bob");
        room = a.named_room("Orto", {bob});
    });
    auto client = signed_in_client();
    // Offline mode decides the expectations in the table: failures of the connection or the server
    // show as offline and are retried by the service, while an answer beyond the cap still ends in
    // error.
    SyncServiceOptions options;
    options.offline_mode = true;
    options.offline_retry_first = 50ms;
    // Short polls and deadlines, so a trickle runs into its deadline within seconds.
    options.poll_timeout = 1s;
    options.network_margin = 2s;
    auto service = sync_service(client, options);
    auto states = service->state().subscribe(io.get_executor());
    auto updates = client->notifications().room_updates.subscribe(io.get_executor());
    service->start();
    ASSERT_TRUE(run_until_list_is(*service, RoomListServiceState::running));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The poll lasts one second in this test, so the request to wait for carries "1000" and
        // run_until_long_poll would not recognise it.
        ASSERT_TRUE(run_until([&] {
            const auto sent = sent_syncs();
            return !sent.empty() && sent.back().timeout == "1000";
        }));
        while (states.try_next() || updates.try_next())
            ;
        const auto started = std::chrono::steady_clock::now();
        // Both counts are taken while the poll is held, so what is added afterwards comes from the
        // fault and the recovery.
        const std::size_t before = sent_syncs().size();
        const std::size_t connections_before = server.accepted_connections();
        // A fault meets the next request, not the one already held, so it is put in place first
        // and the message then ends the held poll. The reset needs no message, because it strikes
        // the held connection itself.
        if (c.fault) {
            server.add_fault({.fault = *c.fault, .path = std::string(sync_path)});
            account([&](AccountBuilder& a, HomeserverState&) { a.message(room, bob, "prima"); });
        } else {
            server.reset_connections();
        }
        // Past the faulted request: the next one is out, or the run ended for its owner to see.
        ASSERT_TRUE(run_until(
            [&] { return sent_syncs().size() > before + 1 || service->state().get() == S::error; },
            30s));
        // The case's name makes the text unique, so neither "prima" nor a message from an earlier
        // case can pass for the one sent after the fault.
        const std::string text = "dopo: " + std::string(c.name);
        account([&](AccountBuilder& a, HomeserverState&) { a.message(room, bob, text); });
        std::vector<S> seen;
        bool taken = false;
        ASSERT_TRUE(run_until(
            [&] {
                // An error ends the service's run, so the test starts it again as the owner would.
                // Offline needs nothing, since the service retries by itself.
                while (auto s = states.try_next()) {
                    seen.push_back(*s);
                    if (*s == S::error)
                        service->start();
                }
                // Goes through all queued updates and remembers a match: the message may come in
                // any of them, and a later update must not undo the finding.
                while (auto update = updates.try_next())
                    if (update->joined.contains(room))
                        if (auto newest = newest_event_text(update->joined.at(room)))
                            taken = taken || newest->find(text) != std::string::npos;
                return taken;
            },
            30s));
        // When the slow sequence is allowed and was seen, there is nothing to compare; otherwise a
        // mismatch is reported against the normal expectation.
        if (c.or_when_slow.empty() || seen != c.or_when_slow) {
            EXPECT_EQ(seen, c.want);
        }
        // With no state change to look at, a new connection on the server is the proof that the
        // reset took place and was recovered from.
        if (!c.fault) {
            EXPECT_GT(server.accepted_connections(), connections_before) << "it was reset";
        }
        // Matters for the rate limit: a service that came back before the 400 ms were over would
        // be too early. The other cases ask for zero.
        EXPECT_GE(std::chrono::steady_clock::now() - started, c.at_least);
        EXPECT_EQ(service->state().get(), S::running);
    }
}

TEST_F(SyncIt, AnswerBrokenOffStoresNothingAndTheNextOneArrivesWhole) {
    account([&](AccountBuilder& a, HomeserverState&) { a.named_rooms(5); });
    auto client = signed_in_client();
    server.add_fault({.fault = fault::TruncatedBody{4000, 1000}, .path = std::string(sync_path)});
    auto service = sync_service(client);
    service->start();
    ASSERT_TRUE(run_until([&] { return service->state().get() == SyncServiceState::error; }));
    // Rooms and position must be missing together. A position kept without its rooms would make
    // the next request continue after data the client never got.
    EXPECT_TRUE(client->rooms()->rooms().empty());
    EXPECT_FALSE(client->stores().state->get("sliding_sync.pos").value());

    service->start();
    ASSERT_TRUE(run_until_list_is(*service, RoomListServiceState::running));
    EXPECT_EQ(client->rooms()->rooms().size(), 5u);
    // value() opens the store's result; what is left tells whether the key is there. After the
    // good answer the position is stored along with the five rooms.
    EXPECT_TRUE(client->stores().state->get("sliding_sync.pos").value());
}

TEST_F(SyncIt, ExtensionDataReachesItsReadersAndToDeviceMessagesAreTakenOnceRead) {
    std::string room, bob;
    account([&](AccountBuilder& a, HomeserverState&) {
        bob = a.other_user("bob");
        room = a.named_room("Orto", {bob});
        a.tag(room, "m.favourite", 0.5);
    });
    auto client = signed_in_client();
    // The device exists only after the login, so the to-device message is queued here and not
    // while the account is built, but still before the first sync.
    const std::string device = client->session()->device_id;
    server.with_state([&](HomeserverState& state) {
        testing::send_to_device(state, bob, alice, device, "m.dummy", json::object());
    });
    auto service = sync_service(client);
    service->start();
    ASSERT_TRUE(run_until_list_is(*service, RoomListServiceState::running));
    auto stored = client->rooms()->room(room);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->tags().contains("m.favourite")) << "account data reached the rooms";

    // Subscribed after the first sync, as only the typing notice set below is of interest.
    auto updates = client->notifications().room_updates.subscribe(io.get_executor());
    server.with_state([&](HomeserverState& state) {
        testing::set_typing(state, state.data.rooms.at(room), {bob});
    });
    std::optional<RoomUpdates> typing;
    ASSERT_TRUE(run_until([&] {
        // Updates without typing in this room are skipped, so other changes arriving first do not
        // end the wait.
        while (auto u = updates.try_next())
            if (u->joined.contains(room) && !u->joined.at(room).typing.empty())
                typing = *u;
        return typing.has_value();
    }));
    EXPECT_EQ(typing->joined.at(room).typing, (std::vector<std::string>{bob}));

    // The crypto machine reads to-device messages inside each answer's transaction, so every
    // request asks for them, and the next one acknowledges what the last one brought.
    for (const auto& sent : sent_syncs())
        EXPECT_TRUE(sent.body["extensions"].contains("to_device"));
    // The server empties the device's queue only after a later request acknowledges the message,
    // so this is looked at repeatedly; gone starts as false on each look.
    EXPECT_TRUE(run_until([&] {
        bool gone = false;
        server.with_state([&](HomeserverState& state) {
            gone = state.data.users.at(alice).to_device[device].empty();
        });
        return gone;
    }));
}

TEST_F(SyncIt, DroppedServiceStopsSyncingAndLetsGoOfTheClient) {
    account([&](AccountBuilder& a, HomeserverState&) { a.named_rooms(2); });
    auto client = signed_in_client();
    auto service = sync_service(client);
    service->start();
    ASSERT_TRUE(run_until_list_is(*service, RoomListServiceState::running));
    ASSERT_TRUE(run_until_long_poll());
    // Taken while the service is polling, so the count includes the references that the service
    // and its running work hold.
    const long client_uses = client.use_count();

    // Both owners have to go, the fixture's and the test's; with either left, the service would
    // live on and keep polling.
    services.clear();
    service.reset();
    // The work under way can end only while io runs, so the references fall during this wait and
    // not at the reset itself.
    ASSERT_TRUE(run_until([&] { return client.use_count() < client_uses; }));
    const auto requests = sent_syncs().size();
    // The new room gives the server something to answer with. A service still polling would get
    // that answer and send its next request, which the count below would show.
    account([&](AccountBuilder& a, HomeserverState&) { a.named_room("Dopo"); });
    // A condition that is never true turns the wait into 300 ms of running io; its result is
    // expected to be false and is not looked at.
    run_until([] { return false; }, 300ms);
    EXPECT_EQ(sent_syncs().size(), requests) << "a dropped service went on syncing";
    // One reference means the test's own pointer is the last. Earlier it was enough that the count
    // fell; here nothing of the service may remain.
    EXPECT_TRUE(run_until([&] { return client.use_count() == 1; }))
        << "the dropped service still holds the client";
}

TEST_F(SyncIt, SubscribingToARoomResendsTheHeldRequestAtOnce) {
    std::string room;
    account([&](AccountBuilder& a, HomeserverState&) { room = a.named_room("Aperta"); });
    auto client = signed_in_client();
    auto service = sync_service(client);
    service->start();
    ASSERT_TRUE(run_until_list_is(*service, RoomListServiceState::running));
    ASSERT_TRUE(run_until_long_poll());
    // Removes the held request from the log, so whatever is found below was sent after the
    // subscription.
    server.clear_requests();

    const auto started = std::chrono::steady_clock::now();
    service->subscribe_to_rooms({room});
    ASSERT_TRUE(run_until([&] {
        auto sent = sent_syncs();
        return !sent.empty() && sent.back().body.contains("room_subscriptions");
    }));
    // Well under the 30 seconds of the poll, so the held request was given up for a new one and
    // did not simply run out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(sent_syncs().back().body["room_subscriptions"].contains(room));
    // Giving up the held request on purpose must not count as a failed one, or the service would
    // show an error here.
    EXPECT_EQ(service->state().get(), SyncServiceState::running);
}

} // namespace
} // namespace pomeli::mx
