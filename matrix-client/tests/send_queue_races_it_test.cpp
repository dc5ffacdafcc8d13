// Aborts and edits of the send queue's entries against the fixture homeserver: before the first
// attempt they take effect; racing an attempt that is out, the abort waits for its answer, so the
// server holds the message once or not at all and the outcome says which.
#include "matrix-client/src/send/send_queue.hpp"

#include "matrix-client/tests/support/queue_harness.hpp"
#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pomeli::mx {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::events_under;
using testing::FaultRule;
using testing::QueueHarness;
using testing::text;
namespace fault = testing::fault;

class SendQueueRacesIt : public ::testing::Test {
  protected:
    SendQueueRacesIt() {
        alice_id = server.register_user("alice", "alice password");
        server.with_state([&](testing::HomeserverState& state) {
            room_id = *testing::create_room(state, testing::RoomSpec{.creator = alice_id});
        });
        alice.emplace(server, io, pool, dir.path(), alice_id, "alice password");
        alice->synced.subscribe(room_id);
        alice->synced.sync();
    }
    ~SendQueueRacesIt() override {
        alice.reset();
        pool.join();
    }

    std::string send_path(const std::string& txn) const {
        return "/_matrix/client/v3/rooms/" + testing::segment(room_id) + "/send/m.room.message/" +
               txn;
    }

    // Starts the abort and runs until it returns.
    std::optional<AbortResult> abort(const std::string& txn) {
        std::optional<AbortResult> result;
        boost::asio::co_spawn(io, alice->queue->abort(room_id, txn),
                              [&](std::exception_ptr, AbortResult r) { result = std::move(r); });
        EXPECT_TRUE(alice->run_until([&] { return result.has_value(); }));
        return result;
    }

    bool in_flight(const std::string& txn) {
        return alice->run_until([&] {
            const auto echo = alice->echo(txn);
            return echo && echo->state == SendState::sending;
        });
    }

    testing::FixtureHomeserver server;
    boost::asio::io_context io;
    boost::asio::thread_pool pool{2};
    testing::TempDir dir;
    std::string alice_id;
    std::string room_id;
    std::optional<QueueHarness> alice;
};

TEST_F(SendQueueRacesIt, BeforeTheFirstAttemptAbortAndEditTakeEffect) {
    auto& q = *alice->queue;
    ASSERT_TRUE(q.queue_event(room_id, "m.room.message", text("bozza"), "kept"));
    ASSERT_TRUE(q.queue_event(room_id, "m.room.message", text("via"), "dropped"));
    EXPECT_EQ(q.edit(room_id, "kept", text("finale")), EditOutcome::edited);
    EXPECT_EQ(abort("dropped"), (AbortResult{AbortOutcome::cancelled, std::nullopt}));
    EXPECT_EQ(abort("dropped"), AbortResult{}) << "gone already";
    EXPECT_EQ(q.edit(room_id, "nothing", text("x")), EditOutcome::unknown);

    ASSERT_TRUE(q.restore());
    ASSERT_TRUE(alice->settled("kept"));
    EXPECT_EQ(alice->whats("kept"), (std::vector<std::string>{"new", "edited", "sent"}));
    EXPECT_EQ(alice->whats("dropped"), (std::vector<std::string>{"new", "cancelled"}));
    const auto held = events_under(server, room_id, "kept");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0]["content"]["body"], "finale") << "the edit was what went out";
    EXPECT_TRUE(events_under(server, room_id, "dropped").empty());
    EXPECT_EQ(q.edit(room_id, "kept", text("tardi")), EditOutcome::unknown) << "sent already";
}

TEST_F(SendQueueRacesIt, AnAbortRacingAnAttemptEndsAsTheServerDecided) {
    testing::HttpResponse refusal{403, {}, R"({"errcode":"M_FORBIDDEN","error":"no"})"};
    refusal.with_header("Content-Type", "application/json");
    struct Case {
        const char* name;
        testing::Fault fault;
        std::optional<std::size_t> times;
        AbortOutcome want;
        std::size_t held; // events the server ends up holding
    };
    // Whether the abort starts before or after a quick answer came, the outcome is the same; the
    // delay makes sure one abort meets an attempt that is out and then succeeds.
    const Case cases[] = {
        {"the attempt lands", fault::Delay{300ms}, 1, AbortOutcome::sent, 1},
        {"the server refuses it", fault::CannedResponse{refusal}, 1, AbortOutcome::cancelled, 0},
        // Stored but unanswered: it stays queued and its retry finds the stored event.
        {"its answer is lost", fault::DropAfterHandling{}, 2, AbortOutcome::kept, 1},
    };
    ASSERT_TRUE(alice->queue->restore());
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto txn = "race" + std::to_string(n++);
        server.add_fault(FaultRule{c.fault, send_path(txn), "PUT", c.times});
        ASSERT_TRUE(alice->queue->queue_event(room_id, "m.room.message", text(c.name), txn));
        ASSERT_TRUE(in_flight(txn));
        EXPECT_EQ(alice->queue->edit(room_id, txn, text("late")), EditOutcome::too_late);
        const auto result = abort(txn);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->outcome, c.want);
        if (c.want == AbortOutcome::kept) {
            ASSERT_TRUE(alice->settled(txn));
        }
        const auto held = events_under(server, room_id, txn);
        ASSERT_EQ(held.size(), c.held);
        const auto whats = alice->whats(txn);
        if (c.held == 1) {
            EXPECT_EQ(whats.back(), "sent");
            const auto& sent = std::get<send_queue_update::Sent>(alice->last(txn, "sent")->update);
            EXPECT_EQ(sent.event_id, held[0]["event_id"]);
            if (result->event_id) {
                EXPECT_EQ(*result->event_id, held[0]["event_id"]);
            }
        } else {
            EXPECT_EQ(whats.back(), "cancelled");
        }
        EXPECT_FALSE(alice->echo(txn)) << "settled either way";
        server.clear_faults();
    }
}

} // namespace
} // namespace pomeli::mx
