// The sync supervisor against the fixture homeserver over real TLS with real stores: the first
// sync's room list with every summary field, updates as changes only, notifications of new
// messages, previews that follow edits and redactions of the latest message, the failing and ready
// judgements with the restart backoff against a failing server, and a session the server no longer
// knows.
#include "zidaru-zozado/src/sync/sync_supervisor.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/http/http_client.hpp"
#include "zidaru-zozado/src/worker/session_state.hpp"
#include "zidaru-zozado/src/worker/until_stopped.hpp"

#include "testing/homeserver/account_builder.hpp"
#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/homeserver/history_builder.hpp"
#include "testing/homeserver/homeserver_state.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace pomeli::engine {
namespace {

namespace asio = boost::asio;
namespace se = session_event;
using namespace std::chrono_literals;
using testing::AccountBuilder;
using testing::FixtureHomeserver;
using testing::HomeserverState;
namespace fault = testing::fault;

// Runs the real supervisor on the test's io_context and checks the events it sends. A test shapes
// the server through account_rooms and faults, calls start() to log in and spawn the supervisor,
// then uses receive_until to drive the context and drain the channel. Drained events go into
// received, the raw log, and into window_rooms, the list as the window would hold it. The
// supervisor makes no progress between those calls, so a test has to keep receiving to see
// anything happen. Faults aimed at this path hit the sync but leave the login alone.
constexpr std::string_view sync_path =
    "/_matrix/client/unstable/org.matrix.simplified_msc3575/sync";
constexpr domain::AccountId account = 3;

class SupervisorIt : public ::testing::Test {
  protected:
    // The client is given the fixture's own root certificate, without which its TLS connection
    // would not verify. EXPECT is used because fatal assertions cannot be used in a constructor.
    SupervisorIt() {
        auto built = mx::HttpClientBuilder().trust_root_pem(server.ca_pem()).build();
        EXPECT_TRUE(built);
        http = *built;
        alice = server.register_user("alice", "correct horse");
    }
    // The supervisor refers to state, channel and stop, so it has to finish before they go.
    // Setting the flag is not enough: the context must be driven for the coroutine to notice it,
    // and restarted first because it may have run out of work. The wait is bounded at 5 s.
    ~SupervisorIt() override {
        stop.set();
        io.restart();
        testing::run_until(
            io, [&] { return ended; }, std::chrono::steady_clock::now() + 5s);
        // The state with its client goes before the pool is joined; join() then waits for work
        // already handed to the pool.
        state.reset();
        pool.join();
    }

    // Usable before start(), to shape what the first sync finds, and after it, to make changes
    // while the supervisor is connected.
    template <class Build> void account_rooms(Build build) {
        server.with_state([&](HomeserverState& s) {
            AccountBuilder builder(s, alice);
            build(builder);
        });
    }

    // Builds the client, logs in and spawns the supervisor, in that order, since run()
    // dereferences state. A failed ASSERT here returns from start() only, not from the test, so
    // the test goes on to its own wait and fails there as well.
    void start() {
        mx::ClientBuilder b;
        b.homeserver(*mx::parse_url(server.base_url() + "/"))
            .http_client(http)
            .request_timeout(5s)
            .sqlite_stores(dir.path(), mx::SecretBuffer::copy_of(std::string_view("secret")))
            .blocking_executor(pool.get_executor());
        auto client = testing::run_awaitable(io, b.build());
        ASSERT_TRUE(client);
        const auto password = mx::SecretBuffer::copy_of(std::string_view("correct horse"));
        ASSERT_TRUE(testing::run_awaitable(
            io, (*client)->login_password(*mx::UserId::parse(alice), password, "test")));
        state.emplace(new_session_state(AccountSession{}, account));
        state->account.client = *client;
        // An exception skips the last line of run(), so the handler sets ended too. Waiting tests
        // then stop at once and do not sit out their bound.
        asio::co_spawn(io, run(), [this](std::exception_ptr e) {
            ended = true;
            if (e)
                ADD_FAILURE() << "the supervisor ended with an exception";
        });
    }

    // The stop flag is passed twice: the supervisor can look at it itself, and until_stopped ends
    // the wait for the supervisor when the flag is set.
    asio::awaitable<void> run() {
        auto supervising = until_stopped(stop, run_sync_supervisor(*state, channel.first, stop));
        (void)co_await std::move(supervising);
        ended = true;
    }

    // Takes what the supervisor sent until `done` holds for the last event; the room list as
    // the window would hold it is kept up to date.
    bool receive_until(std::function<bool(const SessionEvent&)> done,
                       std::chrono::milliseconds bound = 15s) {
        // Adds a second condition that never holds, so only an event, the supervisor's end or the
        // bound finishes the wait.
        return receive_until(
            std::move(done), [] { return false; }, bound);
    }
    // The same, also ending when `also` holds.
    bool receive_until(std::function<bool(const SessionEvent&)> done, std::function<bool()> also,
                       std::chrono::milliseconds bound = 15s) {
        // Returns true only if one of the conditions held; the bound running out and the
        // supervisor ending both give false. Only events drained during this call are offered to
        // done, so a matching event from an earlier call does not count.
        bool seen = false;
        io.restart();
        testing::run_until(
            io,
            [&] {
                // Drains the channel completely, past a match as well, so received may hold events
                // that came after the one waited for. Each event is applied first, so done can
                // already rely on window_rooms.
                while (auto event = channel.second.try_recv()) {
                    apply(*event);
                    received.push_back(*event);
                    if (done(*event))
                        seen = true;
                }
                // Asked after the drain and also when no event came, so it may test window_rooms
                // or the server's request log.
                if (also())
                    seen = true;
                // Looked at only after the drain, so an event sent just before the supervisor
                // ended is still seen.
                return seen || ended;
            },
            std::chrono::steady_clock::now() + bound);
        return seen;
    }

    // Counts all sync requests since the server started, so a caller compares two readings to
    // learn whether a new one came.
    std::size_t sync_requests() const {
        std::size_t count = 0;
        for (const auto& request : server.requests())
            count += request.path == sync_path;
        return count;
    }
    // Until the server holds the sync's request as a long poll.
    bool receive_until_long_poll() {
        // No event can satisfy this wait; it looks only at the server's request log.
        return receive_until([](const SessionEvent&) { return false; },
                             [&] {
                                 const auto requests = server.requests();
                                 // Goes from the newest request backwards and decides on the first
                                 // sync request it meets. An older long poll says nothing about
                                 // now, and a sync request with another timeout, or with none,
                                 // means the client has not settled yet. With no sync request at
                                 // all the answer is false.
                                 for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
                                     if (it->path != sync_path)
                                         continue;
                                     const auto timeout = it->query.find("timeout");
                                     return timeout != it->query.end() &&
                                            timeout->second == "30000";
                                 }
                                 return false;
                             });
    }

    // Updates replace the whole summary and removals erase it; other events leave the map alone.
    // Because the supervisor sends changes only, the map must be kept when received is cleared.
    void apply(const SessionEvent& event) {
        if (auto* e = std::get_if<se::RoomUpdated>(&event))
            window_rooms[e->summary.room_id] = e->summary;
        else if (auto* e = std::get_if<se::RoomRemoved>(&event))
            window_rooms.erase(e->room_id);
    }

    static bool is_state(const SessionEvent& event, SyncState want) {
        auto* e = std::get_if<se::SyncState>(&event);
        return e && e->state == want;
    }

    // Keeps the order and any repeats, so comparing the whole list also proves that no extra state
    // was reported in between. It covers only what came since received was last cleared.
    std::vector<SyncState> sync_states() const {
        std::vector<SyncState> out;
        for (const auto& event : received)
            if (auto* e = std::get_if<se::SyncState>(&event))
                out.push_back(e->state);
        return out;
    }

    FixtureHomeserver server;
    asio::io_context io;
    asio::thread_pool pool{2};
    std::shared_ptr<mx::HttpClient> http;
    std::string alice;
    testing::TempDir dir;
    WorkerFlag stop;
    std::optional<SessionState> state;
    std::pair<ChannelSender<SessionEvent>, ChannelReceiver<SessionEvent>> channel =
        make_channel<SessionEvent>(64);
    bool ended = false;
    std::vector<SessionEvent> received;
    std::map<std::string, RoomSummaryRecord> window_rooms;
};

// Creates one room per shape and keeps its id under the same key the case table uses, so a summary
// is checked against the room made for it. Reaching connected is the signal that the list is
// complete.
TEST_F(SupervisorIt, FirstSyncListsEveryRoomWithItsSummaryThenReady) {
    std::map<std::string, std::string> ids;
    account_rooms([&](AccountBuilder& a) {
        const auto bob = a.other_user("bob", "Roberto");
        const auto carla = a.other_user("carla", "Carla");
        ids["named"] = a.named_room("Cucina", {bob});
        ids["unnamed"] = a.unnamed_room({bob, carla});
        ids["direct"] = a.direct_room(bob);
        ids["child"] = a.named_room("Figlia", {});
        ids["space"] = a.space("Casa", {ids["child"]});
        ids["invite"] = a.invite_from(bob, std::string("Festa"));
        ids["muted"] = a.named_room("Rumore", {bob});
        a.mute(ids["muted"]);
        ids["unread"] = a.named_room("Da leggere", {});
        a.mark_unread(ids["unread"]);
        ids["encrypted"] = a.encrypted_room("Segreti", {bob});
        a.tag(ids["named"], "m.favourite");
    });
    start();
    ASSERT_TRUE(
        receive_until([](const SessionEvent& e) { return is_state(e, SyncState::connected); }));

    struct Case {
        std::string shape;
        std::function<void(const RoomSummaryRecord&)> check;
    };
    const Case cases[] = {
        {"named",
         [](const RoomSummaryRecord& r) {
             EXPECT_EQ(r.name, "Cucina");
             EXPECT_EQ(r.tags, (std::vector<std::string>{"m.favourite"}));
             EXPECT_TRUE(r.preview.has_value());
             EXPECT_EQ(r.encrypted, false);
         }},
        {"unnamed", [](const RoomSummaryRecord& r) { EXPECT_EQ(r.name, "Roberto e Carla"); }},
        {"direct", [](const RoomSummaryRecord& r) { EXPECT_EQ(r.name, "Roberto"); }},
        {"space",
         [&](const RoomSummaryRecord& r) {
             EXPECT_TRUE(r.is_space);
             EXPECT_EQ(r.space_children, (std::vector<std::string>{ids["child"]}));
         }},
        {"child", [](const RoomSummaryRecord& r) { EXPECT_FALSE(r.is_space); }},
        {"invite",
         [](const RoomSummaryRecord& r) {
             EXPECT_TRUE(r.is_invite);
             EXPECT_EQ(r.name, "Festa");
         }},
        {"muted", [](const RoomSummaryRecord& r) { EXPECT_TRUE(r.muted); }},
        {"unread", [](const RoomSummaryRecord& r) { EXPECT_TRUE(r.marked_unread); }},
        {"encrypted", [](const RoomSummaryRecord& r) { EXPECT_EQ(r.encrypted, true); }},
    };
    // Nine rooms were made, and the space, its child and the invite each count as one. Equal sizes
    // rule out rooms nobody asked for, while the loop finds the missing ones.
    EXPECT_EQ(window_rooms.size(), ids.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shape);
        ASSERT_TRUE(window_rooms.contains(ids[c.shape]));
        const auto& summary = window_rooms.at(ids[c.shape]);
        EXPECT_EQ(summary.account_id, account);
        c.check(summary);
    }
    // The order came after the summaries and names every listed room.
    const se::RoomOrder* order = nullptr;
    // Overwritten on each match, so the last order is kept, which is the one the window would end
    // up with. It points into received, which must not change while it is used.
    for (const auto& event : received)
        if (auto* e = std::get_if<se::RoomOrder>(&event))
            order = e;
    ASSERT_NE(order, nullptr);
    EXPECT_EQ(order->rooms.size(), ids.size());
    EXPECT_EQ(sync_states(), (std::vector<SyncState>{SyncState::connected}));
}

TEST_F(SupervisorIt, ANewMessageSendsItsRoomOnlyWithActivityAndANotification) {
    std::vector<std::string> rooms;
    std::string bob;
    account_rooms([&](AccountBuilder& a) {
        bob = a.other_user("bob", "Roberto");
        rooms = {a.named_room("Prima", {bob}), a.named_room("Seconda", {bob}),
                 a.named_room("Terza", {bob})};
    });
    start();
    ASSERT_TRUE(
        receive_until([](const SessionEvent& e) { return is_state(e, SyncState::connected); }));
    // Let the connection settle into its long poll.
    receive_until([](const SessionEvent&) { return false; }, 500ms);
    // Only the event log is emptied. window_rooms keeps the first sync's summaries, on top of
    // which later changes are applied.
    received.clear();

    account_rooms([&](AccountBuilder& a) { a.message(rooms[0], bob, "ciao Alice"); });
    ASSERT_TRUE(receive_until(
        [](const SessionEvent& e) { return std::holds_alternative<se::RoomActivity>(e); }));
    // The condition never holds, so this simply gathers for 300 ms whatever else the message
    // causes, such as a late notification or an update that should not be there. Its result is
    // false by design and is ignored.
    receive_until([](const SessionEvent&) { return false; }, 300ms);
    std::vector<std::string> updated;
    bool notified = false;
    for (const auto& event : received) {
        if (auto* e = std::get_if<se::RoomUpdated>(&event))
            updated.push_back(e->summary.room_id);
        if (auto* e = std::get_if<se::NotifyRoom>(&event)) {
            EXPECT_EQ(e->room_id, rooms[0]);
            EXPECT_EQ(e->account_id, account);
            notified = true;
        }
    }
    // A list rather than a set: updates for the other two rooms fail this, and so does a second
    // update for the same room.
    EXPECT_EQ(updated, (std::vector<std::string>{rooms[0]})) << "changes only";
    EXPECT_TRUE(notified);
    EXPECT_EQ(window_rooms.at(rooms[0]).preview, "ciao Alice");

    // The account's own message from another device changes the room but notifies nobody.
    received.clear();
    // The sender is alice herself, the account under test. The activity event proves the message
    // arrived, so the missing notification is not just a late one.
    account_rooms(
        [&](AccountBuilder& a) { a.message(rooms[1], alice, "da un altro dispositivo"); });
    ASSERT_TRUE(receive_until(
        [](const SessionEvent& e) { return std::holds_alternative<se::RoomActivity>(e); }));
    receive_until([](const SessionEvent&) { return false; }, 300ms);
    for (const auto& event : received)
        EXPECT_FALSE(std::holds_alternative<se::NotifyRoom>(event));
}

// Changes an answer carries outside the rooms' own entries: a tag in room account data, a mute
// in the push rules, a flag set by another device. Each reaches the window, and only there.
TEST_F(SupervisorIt, ChangesOutsideARoomsEntryStillReachItsSummary) {
    std::vector<std::string> rooms;
    account_rooms([&](AccountBuilder& a) {
        const auto bob = a.other_user("bob", "Roberto");
        rooms = {a.named_room("Prima", {bob}), a.named_room("Seconda", {bob}),
                 a.named_room("Terza", {bob}), a.named_room("Quarta", {bob})};
    });
    start();
    ASSERT_TRUE(
        receive_until([](const SessionEvent& e) { return is_state(e, SyncState::connected); }));
    // With the long poll held, the first sync's answers are done, so the changes below have to
    // arrive as updates and cannot slip into the initial list.
    ASSERT_TRUE(receive_until_long_poll());
    received.clear();

    account_rooms([&](AccountBuilder& a) {
        a.tag(rooms[0], "m.favourite");
        a.mute(rooms[1]);
        a.mark_unread(rooms[2]);
    });
    // Waits for the resulting state and not for a certain event, because the three changes may
    // come in any order and in separate updates.
    ASSERT_TRUE(receive_until([](const SessionEvent&) { return false; },
                              [&] {
                                  return window_rooms.at(rooms[0]).tags ==
                                             std::vector<std::string>{"m.favourite"} &&
                                         window_rooms.at(rooms[1]).muted &&
                                         window_rooms.at(rooms[2]).marked_unread;
                              }));
    // A set, since the changed rooms may be sent more than once; what matters is that the fourth
    // room is not among them.
    std::set<std::string> updated;
    for (const auto& event : received)
        if (auto* e = std::get_if<se::RoomUpdated>(&event))
            updated.insert(e->summary.room_id);
    EXPECT_FALSE(updated.contains(rooms[3])) << "an untouched room is not sent again";
}

TEST_F(SupervisorIt, ThePreviewFollowsEditsAndRedactionsOfTheLatestMessage) {
    std::string room;
    std::string bob;
    std::string latest;
    account_rooms([&](AccountBuilder& a) {
        bob = a.other_user("bob", "Roberto");
        room = a.named_room("Cucina", {bob}, 0);
        latest = a.message(room, bob, "a che ora?");
    });
    start();
    ASSERT_TRUE(
        receive_until([](const SessionEvent& e) { return is_state(e, SyncState::connected); }));
    ASSERT_EQ(window_rooms.at(room).preview, "a che ora?");

    struct Step {
        std::string name;
        std::function<void(testing::HistoryBuilder&)> act;
        std::optional<std::string> want;
    };
    // The steps build on each other and act on the same message: an edit by somebody other than
    // the sender leaves the preview as it was, the sender's own edit replaces it, and the
    // redaction leaves none. The last step writes and redacts a message within a single state
    // change, so its text must not turn up as the preview.
    const Step steps[] = {
        {"edited by someone else", [&](auto& h) { h.edit(alice, latest, "alle otto"); },
         "a che ora?"},
        {"edited by its sender", [&](auto& h) { h.edit(bob, latest, "a che ora domani?"); },
         "a che ora domani?"},
        {"redacted", [&](auto& h) { h.redact(bob, latest); }, std::nullopt},
        {"a new message, redacted at once",
         [&](auto& h) { h.redact(bob, h.text(bob, "sbagliato")); }, std::nullopt},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        server.with_state([&](HomeserverState& s) {
            testing::HistoryBuilder history(s, room);
            step.act(history);
        });
        // received is not cleared between steps, but only newly drained events are tested, so the
        // activity of an earlier step cannot end this wait. The pause that follows lets a summary
        // sent after the activity arrive.
        ASSERT_TRUE(receive_until(
            [](const SessionEvent& e) { return std::holds_alternative<se::RoomActivity>(e); }));
        receive_until([](const SessionEvent&) { return false; }, 300ms);
        EXPECT_EQ(window_rooms.at(room).preview, step.want);
    }
}

TEST_F(SupervisorIt, AFailureARestartHealsWithinTheGraceNeverShows) {
    account_rooms([&](AccountBuilder& a) { a.named_rooms(3); });
    testing::HttpResponse refused;
    refused.status = 400;
    refused.body = R"({"errcode":"M_FORBIDDEN","error":"no"})";
    // Two refusals stay below the three failures that show at once, and the restarts after them
    // take far less than the 20 s grace.
    server.add_fault(
        {.fault = fault::CannedResponse{refused}, .path = std::string(sync_path), .times = 2});
    start();
    ASSERT_TRUE(
        receive_until([](const SessionEvent& e) { return is_state(e, SyncState::connected); }));
    EXPECT_EQ(sync_states(), (std::vector<SyncState>{SyncState::connected}));
    std::size_t syncs = 0;
    for (const auto& request : server.requests())
        syncs += request.path == sync_path;
    // Two refused requests plus at least one that was answered. Fewer would mean the fault was
    // never met and the test proved nothing.
    EXPECT_GE(syncs, 3u) << "the failed service was started again";
    EXPECT_EQ(window_rooms.size(), 3u);
}

TEST_F(SupervisorIt, AServerAwayForTheGraceShowsInterruptedThenRecovers) {
    account_rooms([&](AccountBuilder& a) { a.named_rooms(3); });
    // Without a count the fault lasts until clear_faults(), so the server stays away for as long
    // as the test wants.
    server.add_fault(
        {.fault = fault::ServerError{503}, .path = std::string(sync_path), .times = std::nullopt});
    // Taken before start(), so the login is included and the measured time can only be longer than
    // the grace itself. The 40 s bound leaves room for the 20 s grace and the retries.
    const auto started = std::chrono::steady_clock::now();
    start();
    ASSERT_TRUE(receive_until(
        [](const SessionEvent& e) { return is_state(e, SyncState::interrupted); }, 40s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 20s) << "the grace was kept";
    const auto failed = std::chrono::steady_clock::now();
    server.clear_faults();
    ASSERT_TRUE(receive_until(
        [](const SessionEvent& e) { return is_state(e, SyncState::connected); }, 40s));
    EXPECT_GE(std::chrono::steady_clock::now() - failed, 5s) << "changes are 5 s apart";
    EXPECT_EQ(sync_states(),
              (std::vector<SyncState>{SyncState::interrupted, SyncState::connected}));
    EXPECT_EQ(window_rooms.size(), 3u);
}

// Each round cuts the connection, lets one retry fail, then heals the server and checks that a new
// message gets through. Only the first connected may ever be reported.
TEST_F(SupervisorIt, NetworkBlipsAfterTheListRunsHealUnseenAndEachTakesTheNextAnswer) {
    std::string room;
    std::string bob;
    account_rooms([&](AccountBuilder& a) {
        bob = a.other_user("bob", "Roberto");
        room = a.named_room("Cucina", {bob});
    });
    start();
    ASSERT_TRUE(
        receive_until([](const SessionEvent& e) { return is_state(e, SyncState::connected); }));
    // More blips than the failures that would show at once if a healed one were still counted.
    for (int blip = 0; blip < 4; ++blip) {
        SCOPED_TRACE(blip);
        // Starts each round from a settled connection, so the cut hits a held request and the
        // count read next is not moved by requests of the round before.
        ASSERT_TRUE(receive_until_long_poll());
        const std::size_t before = sync_requests();
        // The fault has to be in place before the connections are reset; otherwise the retry could
        // succeed at once and the blip would not be a failed request.
        server.add_fault({.fault = fault::DropConnection{},
                          .path = std::string(sync_path),
                          .times = std::nullopt});
        server.reset_connections();
        ASSERT_TRUE(receive_until([&](const SessionEvent&) { return false; },
                                  [&] { return sync_requests() > before; }))
            << "the retry met the fault";
        server.clear_faults();
        // The number makes the text differ in each round, so a preview left over from the round
        // before cannot pass the check.
        const std::string text = "dopo l'interruzione " + std::to_string(blip);
        account_rooms([&](AccountBuilder& a) { a.message(room, bob, text); });
        ASSERT_TRUE(receive_until(
            [](const SessionEvent& e) { return std::holds_alternative<se::RoomActivity>(e); }));
        EXPECT_EQ(window_rooms.at(room).preview, text);
    }
    EXPECT_EQ(sync_states(), (std::vector<SyncState>{SyncState::connected}));
}

TEST_F(SupervisorIt, AServerAnsweringGarbageIsFailingUntilItsFirstGoodAnswer) {
    std::string room;
    std::string bob;
    account_rooms([&](AccountBuilder& a) {
        bob = a.other_user("bob", "Roberto");
        room = a.named_room("Cucina", {bob});
    });
    start();
    ASSERT_TRUE(
        receive_until([](const SessionEvent& e) { return is_state(e, SyncState::connected); }));
    ASSERT_TRUE(receive_until_long_poll());
    testing::HttpResponse garbage;
    garbage.status = 200;
    // Well-formed JSON with status 200, but rooms is a number where the sync expects an object.
    // The failure therefore comes from reading the answer, not from HTTP or the connection.
    garbage.body = R"({"pos":"p1","rooms":5})";
    garbage.with_header("Content-Type", "application/json");
    server.add_fault({.fault = fault::CannedResponse{garbage},
                      .path = std::string(sync_path),
                      .times = std::nullopt});
    // Gives the server news, so the held long poll need not run out its 30 s before the sync goes
    // on to the garbled answers.
    account_rooms([&](AccountBuilder& a) { a.message(room, bob, "prima"); });
    // Restarted after each garbled answer, the third failure shows without waiting for the
    // grace; without counting them it never would.
    ASSERT_TRUE(receive_until(
        [](const SessionEvent& e) { return is_state(e, SyncState::interrupted); }, 40s));

    server.clear_faults();
    account_rooms([&](AccountBuilder& a) { a.message(room, bob, "dopo"); });
    ASSERT_TRUE(receive_until(
        [](const SessionEvent& e) { return is_state(e, SyncState::connected); }, 40s));
    EXPECT_EQ(sync_states(), (std::vector<SyncState>{SyncState::connected, SyncState::interrupted,
                                                     SyncState::connected}));
    // The connected report may come before the room's update, so the preview is waited for
    // separately. If the update was already drained, the condition holds on the first look.
    ASSERT_TRUE(receive_until([&](const SessionEvent&) { return false; },
                              [&] { return window_rooms.at(room).preview == "dopo"; }));
}

// An unknown token is final: the supervisor reports unlock_failed and returns by itself, while
// other refusals only make it restart.
TEST_F(SupervisorIt, ASessionTheServerNoLongerKnowsEndsWithUnlockFailed) {
    account_rooms([&](AccountBuilder& a) { a.named_rooms(2); });
    testing::HttpResponse refused;
    refused.status = 401;
    refused.body = R"({"errcode":"M_UNKNOWN_TOKEN","error":"gone","soft_logout":true})";
    server.add_fault({.fault = fault::CannedResponse{refused}, .path = std::string(sync_path)});
    start();
    ASSERT_TRUE(
        receive_until([](const SessionEvent& e) { return is_state(e, SyncState::unlock_failed); }));
    // Drives the context directly, because receive_until returns false when the supervisor ends
    // without a matching event. The stop flag has not been set, so ended can only come from the
    // supervisor finishing by its own decision.
    ASSERT_TRUE(testing::run_until(
        io, [&] { return ended; }, std::chrono::steady_clock::now() + 5s))
        << "the supervisor returns";
}

} // namespace
} // namespace pomeli::engine
