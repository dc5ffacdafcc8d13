// The sync supervisor's judgement: the grace before a failure shows, its cut-off after three
// failures, the 5 s spacing of changes, ready and recovered, and the restart backoff.
#include "zidaru-zozado/src/sync/sync_judgement.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pomeli::engine {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// Drives the judgement with made-up time points, so no test sleeps or reads a clock. Service and
// room list states go in through the judge functions, evaluate_sync turns them into a verdict at a
// given moment, and next_status_check tells when to look again. An empty SyncVerdict means there
// is nothing to report. Evaluating changes the judgement, so the order of calls within a test
// matters. The start lies 1000 hours after the clock's epoch, which leaves room for times before
// it.
const SyncClock::time_point t0 = SyncClock::time_point{} + 1000h;

// The fixed seed gives the same jitter on each run, so restart times are repeatable.
SyncJudgement judgement() {
    return new_sync_judgement(t0, seeded_backoff("seed"));
}

// The service running and the list loaded: the first evaluation says ready.
SyncJudgement ready_judgement() {
    SyncJudgement j = judgement();
    judge_sync_service_state(j, SyncServiceState::running, t0);
    // The service running is not enough for ready; the list must be loaded as well. The evaluation
    // that follows uses up the first_ready verdict and sets the status to ready as of t0, so
    // elapsed times in later logs count from t0.
    j.loaded = true;
    (void)evaluate_sync(j, t0);
    return j;
}

// Ready needs two things, and each is added in turn to show that one alone reports nothing. The
// logged 1500 ms runs from the judgement's creation at t0 to the evaluation that first finds both.
TEST(SyncJudgementTest, FirstReadyReportsConnectedOnceAndStartsOneWarmUp) {
    SyncJudgement j = judgement();
    EXPECT_EQ(evaluate_sync(j, t0), SyncVerdict{});
    judge_sync_service_state(j, SyncServiceState::running, t0);
    EXPECT_EQ(evaluate_sync(j, t0), SyncVerdict{}) << "not loaded yet";
    j.loaded = true;
    const SyncVerdict ready = evaluate_sync(j, t0 + 1500ms);
    EXPECT_EQ(ready.report, SyncState::connected);
    EXPECT_EQ(ready.log, (SyncStatusRecord{"connecting", "ready", "first_ready", 1500}));
    EXPECT_TRUE(ready.start_warm_up);
    EXPECT_EQ(evaluate_sync(j, t0 + 2s), SyncVerdict{}) << "ready is reported once";
}

// The failure at 1 s would show at 21 s if it were still pending. Evaluating at 30 s, well past
// that, proves it was cleared and not merely waiting.
TEST(SyncJudgementTest, OneFailureHealedWithinTheGraceNeverShows) {
    SyncJudgement j = ready_judgement();
    judge_sync_service_state(j, SyncServiceState::terminated, t0 + 1s);
    EXPECT_EQ(evaluate_sync(j, t0 + 1s), SyncVerdict{});
    ASSERT_TRUE(j.restart_at.has_value());
    judge_sync_service_state(j, SyncServiceState::running, t0 + 2s);
    judge_room_list_service_state(j, RoomListServiceState::running);
    EXPECT_EQ(evaluate_sync(j, t0 + 2s), SyncVerdict{});
    EXPECT_EQ(evaluate_sync(j, t0 + 30s), SyncVerdict{});
    EXPECT_EQ(next_status_check(j, t0 + 30s), std::nullopt) << "an idle supervisor waits a day";
}

// The grace is 20 s from the first failure: 1 s + 20 s = 21 s, with the last millisecond before it
// still quiet. The 21000 ms in the log is the time spent in ready since t0, not the time since the
// failure.
TEST(SyncJudgementTest, AFailureLastingTheGraceShowsWithItsCause) {
    SyncJudgement j = ready_judgement();
    judge_sync_service_state(j, SyncServiceState::offline, t0 + 1s);
    EXPECT_EQ(evaluate_sync(j, t0 + 1s), SyncVerdict{});
    EXPECT_FALSE(j.restart_at.has_value()) << "offline waits for the service to come back";
    EXPECT_EQ(next_status_check(j, t0 + 1s), t0 + 21s);
    EXPECT_EQ(evaluate_sync(j, t0 + 21s - 1ms), SyncVerdict{});
    const SyncVerdict failed = evaluate_sync(j, t0 + 21s);
    EXPECT_EQ(failed.report, SyncState::interrupted);
    EXPECT_EQ(failed.log,
              (SyncStatusRecord{"ready", "sync_failed", "sync_service_offline", 21000}));
    EXPECT_FALSE(failed.start_warm_up);
}

// Two failures at 1 s stay hidden. The third, at 2 s, shows immediately, although the grace would
// have lasted until 21 s.
TEST(SyncJudgementTest, TheThirdFailureShowsAtOnce) {
    SyncJudgement j = ready_judgement();
    for (auto state : {SyncServiceState::terminated, SyncServiceState::error}) {
        judge_sync_service_state(j, state, t0 + 1s);
        EXPECT_EQ(evaluate_sync(j, t0 + 1s), SyncVerdict{});
    }
    judge_sync_service_state(j, SyncServiceState::error, t0 + 2s);
    const SyncVerdict failed = evaluate_sync(j, t0 + 2s);
    EXPECT_EQ(failed.report, SyncState::interrupted);
    EXPECT_EQ(failed.log->cause, "sync_service_error");
}

TEST(SyncJudgementTest, RecoveryWaitsFiveSecondsAfterTheFailureAndStartsNoSecondWarmUp) {
    SyncJudgement j = ready_judgement();
    // Three failures at the same moment reach the cut-off, so the failing state begins at exactly
    // 10 s and the spacing can be counted from there.
    for (int i = 0; i < 3; ++i)
        judge_sync_service_state(j, SyncServiceState::terminated, t0 + 10s);
    ASSERT_EQ(evaluate_sync(j, t0 + 10s).report, SyncState::interrupted);

    // Two seconds later the list comes back: the change waits for the spacing.
    judge_room_list_service_state(j, RoomListServiceState::running);
    judge_sync_service_state(j, SyncServiceState::running, t0 + 12s);
    EXPECT_EQ(evaluate_sync(j, t0 + 12s), SyncVerdict{});
    EXPECT_EQ(next_status_check(j, t0 + 12s), t0 + 15s);
    // 10 s + 5 s spacing = 15 s, and the log's 5000 ms is the time spent failing. The warm-up
    // belongs to the first ready only, so a recovery does not ask for it.
    const SyncVerdict back = evaluate_sync(j, t0 + 15s);
    EXPECT_EQ(back.report, SyncState::connected);
    EXPECT_EQ(back.log, (SyncStatusRecord{"sync_failed", "ready", "recovered", 5000}));
    EXPECT_FALSE(back.start_warm_up);
}

// After a terminated service, running alone does not clear the failure. The room list's error
// neither clears it nor adds to it, so the count stays 1 and the grace that began at t0 runs out
// at 20 s.
TEST(SyncJudgementTest, ARunningServiceWithoutTheListComingBackKeepsItsFailures) {
    SyncJudgement j = ready_judgement();
    judge_sync_service_state(j, SyncServiceState::terminated, t0);
    judge_sync_service_state(j, SyncServiceState::running, t0 + 1s);
    judge_room_list_service_state(j, RoomListServiceState::error);
    EXPECT_EQ(j.failure_count, 1u);
    EXPECT_EQ(evaluate_sync(j, t0 + 20s).report, SyncState::interrupted);
}

// Offline ends only when an answer came, and the room list, whole all along, stays running: the
// service's return is then the only sign that the sync works again.
TEST(SyncJudgementTest, TheServiceBackFromOfflineClearsTheFailuresOfEveryLaterBlip) {
    SyncJudgement j = ready_judgement();
    judge_sync_service_state(j, SyncServiceState::offline, t0 + 1s);
    ASSERT_EQ(evaluate_sync(j, t0 + 21s).report, SyncState::interrupted);
    judge_sync_service_state(j, SyncServiceState::running, t0 + 30s);
    // The room list is not told anything here; running after offline is enough to clear the count
    // and bring the backoff to its first delay.
    EXPECT_EQ(j.failure_count, 0u);
    EXPECT_EQ(j.backoff.delay_ms, restart_delay_first_ms);
    // The failure showed at 21 s, so the 5 s spacing is long over at 30 s and the recovery is
    // reported at once, with 30 - 21 = 9 s elapsed.
    const SyncVerdict back = evaluate_sync(j, t0 + 30s);
    EXPECT_EQ(back.report, SyncState::connected);
    EXPECT_EQ(back.log, (SyncStatusRecord{"sync_failed", "ready", "recovered", 9000}));

    // Three more blips, each healed: none shows, and a fourth gets the whole grace again.
    auto at = t0 + 40s;
    // Blips come at 40, 50 and 60 s, each healed 2 s later. Were their failures added up, the
    // third would show at once.
    for (int blip = 0; blip < 3; ++blip, at += 10s) {
        SCOPED_TRACE(blip);
        judge_sync_service_state(j, SyncServiceState::offline, at);
        EXPECT_EQ(evaluate_sync(j, at), SyncVerdict{});
        judge_sync_service_state(j, SyncServiceState::running, at + 2s);
        EXPECT_EQ(evaluate_sync(j, at + 2s), SyncVerdict{});
    }
    // The loop leaves the time at 70 s, so this blip shows at 90 s and not earlier: it counts as a
    // first failure.
    judge_sync_service_state(j, SyncServiceState::offline, at);
    EXPECT_EQ(next_status_check(j, at), at + 20s);
    EXPECT_EQ(evaluate_sync(j, at + 20s).report, SyncState::interrupted);
}

// Sets the fields directly instead of going through the judge functions, so each row isolates one
// combination. The answer is the later of the grace's end and the end of the 5 s spacing, or
// nothing when no change lies ahead.
TEST(SyncJudgementTest, NextStatusCheckFollowsThePendingChange) {
    struct Case {
        std::string name;
        std::function<void(SyncJudgement&)> setup;
        SyncClock::time_point now;
        std::optional<SyncClock::time_point> want;
    };
    const Case cases[] = {
        {"nothing pending", [](SyncJudgement&) {}, t0, std::nullopt},
        {"grace running",
         [](SyncJudgement& j) {
             j.first_failure = t0;
             j.failure_count = 1;
         },
         t0 + 3s, t0 + 20s},
        {"grace over, change not yet allowed",
         [](SyncJudgement& j) {
             j.first_failure = t0;
             j.failure_count = 1;
             // The grace ends at 20 s, but the last change at 18 s holds the next one back until
             // 23 s, so the spacing decides.
             j.last_failing_change = t0 + 18s;
         },
         t0 + 20s, t0 + 23s},
        {"already failing",
         [](SyncJudgement& j) {
             j.first_failure = t0;
             j.failing = true;
         },
         t0 + 30s, std::nullopt},
        {"failing cleared, spacing pending",
         [](SyncJudgement& j) {
             // No first failure is set while failing is still true, which means a recovery is
             // waiting; it may show 5 s after the last change.
             j.failing = true;
             j.last_failing_change = t0;
         },
         t0 + 1s, t0 + 5s},
        {"failing cleared, spacing over",
         [](SyncJudgement& j) {
             j.failing = true;
             j.last_failing_change = t0;
         },
         t0 + 6s, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SyncJudgement j = judgement();
        c.setup(j);
        EXPECT_EQ(next_status_check(j, c.now), c.want);
    }
}

// Each wait lies between half the current delay and the whole of it, and the delay then doubles:
// 500, 1000, up to 16000. The next doubling would give 32000 and is capped at 30000, so from the
// seventh wait on the range stays 15000 to 30000.
TEST(RestartBackoffTest, WaitsDoubleWithJitterUpToThirtySeconds) {
    struct Range {
        std::uint64_t low, high;
    };
    const Range ranges[] = {{250, 500},     {500, 1000},   {1000, 2000},   {2000, 4000},
                            {4000, 8000},   {8000, 16000}, {15000, 30000}, {15000, 30000},
                            {15000, 30000}, {15000, 30000}};
    for (const std::string seed : {"a", "b", "0123456789abcdef", ""}) {
        SCOPED_TRACE(seed);
        RestartBackoff backoff = seeded_backoff(seed);
        EXPECT_NE(backoff.jitter, 0u);
        for (const auto& range : ranges) {
            const auto wait = static_cast<std::uint64_t>(next_restart_delay(backoff).count());
            EXPECT_GE(wait, range.low);
            EXPECT_LE(wait, range.high);
        }
        EXPECT_EQ(backoff.delay_ms, 30000u);
    }
}

TEST(RestartBackoffTest, TheListComingBackResetsTheDelay) {
    SyncJudgement j = judgement();
    for (int i = 0; i < 5; ++i)
        judge_sync_service_state(j, SyncServiceState::error, t0);
    EXPECT_GT(j.backoff.delay_ms, 500u);
    // setting_up is enough for the reset; the list need not be running yet. Count, first failure
    // and delay are cleared together, so the next error restarts within the first 500 ms.
    judge_room_list_service_state(j, RoomListServiceState::setting_up);
    EXPECT_EQ(j.backoff.delay_ms, 500u);
    EXPECT_EQ(j.failure_count, 0u);
    EXPECT_FALSE(j.first_failure.has_value());
    judge_sync_service_state(j, SyncServiceState::error, t0 + 1s);
    EXPECT_LE(*j.restart_at, t0 + 1s + 500ms);
}

// The same text has to hash alike, or a seeded backoff would not be repeatable.
TEST(RestartBackoffTest, DifferentSeedsJitterDifferently) {
    EXPECT_NE(siphash13_text("one"), siphash13_text("two"));
    EXPECT_EQ(siphash13_text("one"), siphash13_text("one"));
}

// A time before the status began is logged as 0 ms instead of wrapping round, yet the status still
// takes the new state and the earlier time.
TEST(SyncStatusTest, ElapsedTimeNeverGoesNegative) {
    SyncStatus status{sync_status_text::connecting, t0};
    EXPECT_EQ(sync_status_event(status, "ready", "first_ready", t0 - 1s).elapsed_ms, 0u);
    EXPECT_EQ(status.state, "ready");
    EXPECT_EQ(status.since, t0 - 1s);
}

} // namespace
} // namespace pomeli::engine
