// The sync supervisor's loop fed through its inbox: what reaches the window for each input, in
// which order, and when the run ends.
#include "zidaru-zozado/src/sync/supervisor_loop.hpp"

#include "zidaru-zozado/src/sync/room_summaries.hpp"
#include "zidaru-zozado/src/worker/session_state.hpp"
#include "zidaru-zozado/tests/support/run_coroutine.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace pomeli::engine {
namespace {

namespace asio = boost::asio;
namespace in = supervisor_input;
namespace se = session_event;
using namespace std::chrono_literals;

constexpr domain::AccountId account = 6;

RoomSummaryRecord room(std::string id, std::uint64_t unread = 0) {
    RoomSummaryRecord r;
    r.room_id = std::move(id);
    r.account_id = account;
    r.name = r.room_id;
    r.unread_count = unread;
    return r;
}

// The rooms as the client would summarize them now, and the loop under test.
struct Harness {
    SessionState state = new_session_state(AccountSession{}, account);
    SummaryMap client_rooms;
    std::pair<ChannelSender<SessionEvent>, ChannelReceiver<SessionEvent>> channel =
        make_channel<SessionEvent>(64);
    // What each room-list pass was told had changed.
    std::vector<std::optional<std::set<std::string>>> passes;
    int restarts = 0;
    int warm_ups = 0;
    std::function<void(SupervisorInbox&)> on_restart;
    // Runs on the worker's thread as each room-list pass starts, given its number from 1.
    std::function<void(std::size_t)> on_pass;
    std::optional<asio::any_io_executor> executor;

    SupervisorHooks hooks(SupervisorInbox& inbox) {
        SupervisorHooks h;
        h.summarize_rooms = [this](const std::vector<std::string>& ids,
                                   std::optional<std::set<std::string>> changed)
            -> asio::awaitable<std::optional<std::vector<SessionEvent>>> {
            passes.push_back(std::move(changed));
            if (on_pass)
                on_pass(passes.size());
            SummaryMap fresh;
            for (const auto& id : ids)
                if (auto it = client_rooms.find(id); it != client_rooms.end())
                    fresh[id] = it->second;
            co_return detect_summary_changes(std::move(fresh), state.last_summaries);
        };
        h.summarize_all_rooms =
            [this]() -> asio::awaitable<std::optional<std::vector<SessionEvent>>> {
            co_return detect_summary_changes(client_rooms, state.last_summaries);
        };
        h.restart_sync = [this, &inbox] {
            ++restarts;
            if (on_restart)
                on_restart(inbox);
        };
        h.start_warm_up = [this] { ++warm_ups; };
        return h;
    }

    // Runs the loop over `inputs` (queued before it starts) until it returns.
    void run(std::vector<SupervisorInput> inputs, SyncJudgement& judgement, RoomListRun& run) {
        test::run_coroutine([&]() -> asio::awaitable<void> {
            executor = co_await asio::this_coro::executor;
            SupervisorInbox inbox(*executor);
            for (auto& input : inputs)
                inbox.push(std::move(input));
            const SupervisorHooks h = hooks(inbox);
            auto supervising = supervise(state, channel.first, inbox, judgement, run, h);
            co_await std::move(supervising);
        }());
    }

    std::vector<std::string> received() {
        std::vector<std::string> out;
        while (auto event = channel.second.try_recv()) {
            std::visit(domain_shape{out}, *event);
        }
        return out;
    }

    struct domain_shape {
        std::vector<std::string>& out;
        void operator()(const se::RoomUpdated& e) { out.push_back("U " + e.summary.room_id); }
        void operator()(const se::RoomRemoved& e) { out.push_back("R " + e.room_id); }
        void operator()(const se::SyncState& e) {
            out.push_back("S " + std::to_string(static_cast<int>(e.state)));
        }
        void operator()(const se::RoomActivity& e) { out.push_back("A " + e.room_id); }
        void operator()(const se::RoomOrder& e) {
            std::string text = "O";
            for (const auto& key : e.rooms)
                text += " " + key.room_id;
            out.push_back(text);
        }
        void operator()(const se::NotifyRoom& e) { out.push_back("N " + e.room_id); }
    };
};

using Shape = std::vector<std::string>;

mx::ListDiff<std::string> append(std::vector<std::string> ids) {
    return mx::list_diff::Append<std::string>{std::move(ids)};
}

TEST(SupervisorLoopTest, TheLoadedListIsPublishedThenReadyStartsOneWarmUp) {
    Harness h;
    h.client_rooms = {{"!b", room("!b")}, {"!a", room("!a")}};
    SyncJudgement judgement = new_sync_judgement(SyncClock::now(), seeded_backoff("x"));
    RoomListRun run;
    h.run({in::Entries{{append({"!b", "!a"})}}, in::SyncService{SyncServiceState::running},
           in::Loading{true}, in::Loading{true}, in::RoomUpdatesClosed{}},
          judgement, run);
    EXPECT_EQ(h.received(), (Shape{"U !a", "U !b", "O !b !a", "S 1"}));
    EXPECT_EQ(h.warm_ups, 1);
}

TEST(SupervisorLoopTest, OrderAndActivityAreSentOnlyWhenTheyChange) {
    Harness h;
    h.client_rooms = {{"!a", room("!a")}, {"!b", room("!b")}};
    SyncJudgement judgement = new_sync_judgement(SyncClock::now(), seeded_backoff("x"));
    RoomListRun run;
    h.run({in::Entries{{append({"!a", "!b"})}},
           // A batch that leaves the order as it was.
           in::Entries{{mx::list_diff::Set<std::string>{0, "!a"}}},
           in::RoomUpdates{{{"!b", "e1"}, {"!unknown", "e9"}}}, in::RoomUpdates{{{"!b", "e1"}}},
           in::Entries{{mx::list_diff::Remove{0}, append({"!a"})}}, in::RoomUpdates{{{"!b", "e2"}}},
           in::RoomUpdatesClosed{}},
          judgement, run);
    EXPECT_EQ(h.received(), (Shape{"U !a", "U !b", "O !a !b", "A !b", "O !b !a", "A !b"}));
}

TEST(SupervisorLoopTest, EachPassIsToldTheRoomsTheListSetAgainSinceThePassBefore) {
    Harness h;
    h.client_rooms = {{"!a", room("!a")}, {"!b", room("!b")}, {"!c", room("!c")}};
    SyncJudgement judgement = new_sync_judgement(SyncClock::now(), seeded_backoff("x"));
    RoomListRun run;
    using Changed = std::optional<std::set<std::string>>;
    h.run({in::Entries{{append({"!a", "!b", "!c"})}}, in::RoomUpdates{{{"!b", "e1"}}},
           in::Loading{true},
           // The list sets a room again when only its receipts or account data changed.
           in::Entries{{mx::list_diff::Set<std::string>{0, "!a"}}}, in::EventsDecrypted{"!c"},
           in::MissedRoomUpdates{}, in::RoomUpdatesClosed{}},
          judgement, run);
    // The first pass takes every room; a lost update leaves nothing to take afterwards, as the
    // whole store was summarized again.
    EXPECT_EQ(h.passes,
              (std::vector<Changed>{std::nullopt, std::set<std::string>{}, std::set<std::string>{},
                                    std::set<std::string>{"!a"}, std::set<std::string>{"!c"},
                                    std::set<std::string>{}}));
}

TEST(SupervisorLoopTest, ChangesFoundAfterMissedUpdatesReachTheWindow) {
    Harness h;
    h.client_rooms = {{"!a", room("!a")}};
    SyncJudgement judgement = new_sync_judgement(SyncClock::now(), seeded_backoff("x"));
    RoomListRun run;
    h.run({in::Entries{{append({"!a"})}}, in::RoomUpdatesClosed{}}, judgement, run);
    (void)h.received();
    // The room changes while the updates that carried it are lost.
    h.client_rooms["!a"] = room("!a", 5);
    h.run({in::MissedRoomUpdates{}, in::RoomUpdatesClosed{}}, judgement, run);
    EXPECT_EQ(h.received(), (Shape{"U !a"}));
    ASSERT_TRUE(h.state.last_summaries.contains("!a"));
    EXPECT_EQ(h.state.last_summaries.at("!a").unread_count, 5u);
}

TEST(SupervisorLoopTest, EventsALateKeyOpenedAreNewActivityOfTheirRoomAfterItsSummary) {
    Harness h;
    h.client_rooms = {{"!a", room("!a")}, {"!b", room("!b")}};
    SyncJudgement judgement = new_sync_judgement(SyncClock::now(), seeded_backoff("x"));
    RoomListRun run;
    h.run({in::Entries{{append({"!a", "!b"})}}, in::RoomUpdatesClosed{}}, judgement, run);
    (void)h.received();
    // The key opened the room's newest message, which its summary shows.
    h.client_rooms["!b"] = room("!b", 1);
    h.run({in::EventsDecrypted{"!b"}, in::EventsDecrypted{"!a"}, in::EventsDecrypted{"!gone"},
           in::EventsDecrypted{"!b"}, in::RoomUpdatesClosed{}},
          judgement, run);
    EXPECT_EQ(h.received(), (Shape{"U !b", "A !b", "A !a", "A !b"}))
        << "every notice is activity, unlike a sync's same newest event; an unlisted room none";
}

TEST(SupervisorLoopTest, NotificationsAreForwardedInOrder) {
    Harness h;
    SyncJudgement judgement = new_sync_judgement(SyncClock::now(), seeded_backoff("x"));
    RoomListRun run;
    h.run({in::Notify{{"!x", account}}, in::Notify{{"!y", account}}, in::RoomUpdatesClosed{}},
          judgement, run);
    EXPECT_EQ(h.received(), (Shape{"N !x", "N !y"}));
}

TEST(SupervisorLoopTest, AnUnknownTokenReportsUnlockFailedAndEndsTheRun) {
    Harness h;
    SyncJudgement judgement = new_sync_judgement(SyncClock::now(), seeded_backoff("x"));
    RoomListRun run;
    h.run({in::SessionChange{false}, in::SessionChange{true}, in::Notify{{"!x", account}}},
          judgement, run);
    EXPECT_EQ(h.received(), (Shape{"S 2"}));
}

TEST(SupervisorLoopTest, TheRunEndsWhenTheWindowIsGone) {
    Harness h;
    h.channel.second = {};
    SyncJudgement judgement = new_sync_judgement(SyncClock::now(), seeded_backoff("x"));
    RoomListRun run;
    // Without the end of the window's receiver this run would wait a day for more input.
    h.run({in::Notify{{"!x", account}}}, judgement, run);
    SUCCEED();
}

// The worker's thread also reads and stores the sync's answers and may be held by one for a long
// while. A pass's events do not wait for the window to take them, and they keep reaching the
// window, in order, while that thread is held.
TEST(SupervisorLoopTest, APassKeepsReachingTheWindowWhileTheWorkersThreadIsHeld) {
    Harness h;
    constexpr std::size_t rooms = 300; // well beyond the window's channel
    std::vector<std::string> ids;
    Shape expected;
    for (std::size_t i = 0; i < rooms; ++i) {
        std::string id = "!r" + std::to_string(1000 + i);
        h.client_rooms[id] = room(id);
        expected.push_back("U " + id);
        ids.push_back(std::move(id));
    }
    std::promise<void> first_pass_done;
    std::promise<void> window_took;
    auto took = window_took.get_future();
    // The second pass starts only once the first one has handed over all its events; it then
    // holds the worker's thread until the window has taken them.
    h.on_pass = [&](std::size_t pass) {
        if (pass != 2)
            return;
        first_pass_done.set_value();
        took.wait();
    };
    bool handed_over = false;
    Shape taken;
    std::thread window([&, done = first_pass_done.get_future()] {
        // The bounds only end a failing run; nothing is taken before the first pass is over.
        handed_over = done.wait_for(30s) == std::future_status::ready;
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while (taken.size() < rooms && std::chrono::steady_clock::now() < give_up) {
            if (auto event = h.channel.second.try_recv())
                std::visit(Harness::domain_shape{taken}, *event);
            else
                std::this_thread::yield();
        }
        window_took.set_value();
    });
    SyncJudgement judgement = new_sync_judgement(SyncClock::now(), seeded_backoff("x"));
    RoomListRun run;
    h.run({in::Entries{{append(ids)}}, in::RoomUpdates{{}}, in::RoomUpdatesClosed{}}, judgement,
          run);
    window.join();
    EXPECT_TRUE(handed_over) << "the pass waited for the window to take its events";
    EXPECT_EQ(taken, expected);
    const Shape rest = h.received();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest.front().substr(0, 2), "O ");
}

TEST(SupervisorLoopTest, ThreeFailuresReportAtOnceAndTheServiceRestartsAfterTheBackoff) {
    Harness h;
    SyncJudgement judgement = new_sync_judgement(SyncClock::now(), seeded_backoff("x"));
    RoomListRun run;
    h.on_restart = [&](SupervisorInbox& inbox) {
        inbox.push(in::RoomListService{RoomListServiceState::running});
        inbox.push(in::SyncService{SyncServiceState::running});
        inbox.push(in::Loading{true});
        // The run ends once the recovery had time to show.
        auto timer = std::make_shared<asio::steady_timer>(*h.executor, 7s);
        timer->async_wait([timer, &inbox](auto) { inbox.push(in::RoomUpdatesClosed{}); });
    };
    const auto start = SyncClock::now();
    h.run({in::SyncService{SyncServiceState::running}, in::Loading{true},
           in::SyncService{SyncServiceState::error}, in::SyncService{SyncServiceState::error},
           in::SyncService{SyncServiceState::terminated}},
          judgement, run);
    const auto took = SyncClock::now() - start;
    // Ready, then the failure at once; a restart scheduled by the third failure (1 to 2 s of
    // backoff); the list coming back recovers 5 s after the failure was shown.
    EXPECT_EQ(h.received(), (Shape{"S 1", "S 3", "S 1"}));
    EXPECT_EQ(h.restarts, 1);
    EXPECT_GE(took, 5s);
    EXPECT_EQ(h.warm_ups, 1);
}

} // namespace
} // namespace pomeli::engine
