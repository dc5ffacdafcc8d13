// The sync supervisor's judgement, backoff and status log.
#include "zidaru-zozado/src/sync/sync_judgement.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <utility>

namespace pomeli::engine {
namespace {

constexpr std::string_view status_log_target = "pomeli::sync_status";

// Its own logger, so a filter can switch the sync status on without the rest of the engine.
spdlog::logger& status_logger() {
    // Built once, on the first status event; later calls return the same logger.
    static const std::shared_ptr<spdlog::logger> logger = [] {
        // A logger already registered under this name is used as it is, with its own sinks and
        // level.
        if (auto existing = spdlog::get(std::string(status_log_target)))
            return existing;
        // Copies the default logger's sinks as they are at this moment; sinks added to it later do
        // not reach this logger.
        const auto& sinks = spdlog::default_logger()->sinks();
        auto made = std::make_shared<spdlog::logger>(std::string(status_log_target), sinks.begin(),
                                                     sinks.end());
        // Applies spdlog's global formatter and levels, including a level set for this name, and
        // registers the logger so that spdlog::get finds it.
        spdlog::initialize_logger(made);
        return made;
    }();
    return *logger;
}

// One or two failures leave 20 s of grace, three or more leave none. With failures at 0 s, 4 s and
// 9 s, the sync counts as failing at 9 s instead of 20 s.
std::chrono::seconds failure_grace(std::uint32_t failure_count) {
    return failure_count >= sync_failures_without_grace ? std::chrono::seconds{0}
                                                        : sync_failure_grace;
}

void count_failure(SyncJudgement& j, std::string_view cause, SyncClock::time_point now) {
    j.running = false;
    j.cause = cause;
    ++j.failure_count;
    // Keeps the start of the streak, so repeated failures cannot push the end of the grace period
    // further away. The cause, in contrast, is that of the newest failure.
    if (!j.first_failure)
        j.first_failure = now;
}

struct SipState {
    std::uint64_t v0 = 0x736f6d6570736575ULL;
    std::uint64_t v1 = 0x646f72616e646f6dULL;
    std::uint64_t v2 = 0x6c7967656e657261ULL;
    std::uint64_t v3 = 0x7465646279746573ULL;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
    // Takes in one 64-bit word with a single round between the two XORs, the 1 in SipHash-1-3.
    void block(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

} // namespace

SyncStatusRecord sync_status_event(SyncStatus& status, std::string_view next,
                                   std::string_view cause, SyncClock::time_point now) {
    // A `now` before `since` gives 0; a negative difference would turn into a huge number in the
    // unsigned field.
    const auto elapsed =
        now < status.since
            ? 0
            : std::chrono::duration_cast<std::chrono::milliseconds>(now - status.since).count();
    // Filled before the status moves on, so `previous` and the elapsed time describe the state
    // being left. The status keeps only a view of `next`, so that text must outlive it, as the
    // constants in sync_status_text do.
    SyncStatusRecord record{status.state, next, cause, static_cast<std::uint64_t>(elapsed)};
    status_logger().info("sync status previous={} new={} cause={} elapsed_ms={}", record.previous,
                         record.next, record.cause, record.elapsed_ms);
    status.state = next;
    status.since = now;
    return record;
}

std::uint64_t siphash13_text(std::string_view text) {
    SipState s;
    std::uint64_t length = 0;
    std::uint64_t tail = 0;
    unsigned tail_bytes = 0;
    auto feed = [&](unsigned char byte) {
        // Packs bytes with the first one lowest; the eighth completes a word, which is mixed in at
        // once.
        tail |= std::uint64_t{byte} << (8 * tail_bytes);
        ++length;
        if (++tail_bytes == 8) {
            s.block(tail);
            tail = 0;
            tail_bytes = 0;
        }
    };
    for (char c : text)
        feed(static_cast<unsigned char>(c));
    feed(0xFF);
    // The last word holds the 0 to 7 leftover bytes, with the length modulo 256 in its top byte.
    // For "abc" the added 0xFF makes the length 4, and the word is 0x04000000FF636261.
    s.block(tail | (length << 56));
    s.v2 ^= 0xFF;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

RestartBackoff seeded_backoff(std::string_view seed_text) {
    RestartBackoff backoff;
    backoff.jitter = siphash13_text(seed_text);
    // With a jitter of 0, each wait would be exactly half the delay, the same for every client.
    if (backoff.jitter == 0)
        backoff.jitter = 1;
    return backoff;
}

// With a delay of 500 and a jitter of 1, the three shifts give 1082269761; modulo 251 that is 180,
// so the wait is 430 ms and the next delay 1000. The advanced jitter is stored, so the following
// wait draws a new number. Doubling goes on to 16000 and then stops at 30000.
std::chrono::milliseconds next_restart_delay(RestartBackoff& backoff) {
    const std::uint64_t d = backoff.delay_ms;
    const std::uint64_t half = d / 2;
    std::uint64_t x = backoff.jitter;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    backoff.jitter = x;
    const std::uint64_t wait = half + x % (half + 1);
    backoff.delay_ms = std::min<std::uint64_t>(2 * d, restart_delay_max_ms);
    return std::chrono::milliseconds{wait};
}

SyncJudgement new_sync_judgement(SyncClock::time_point now, RestartBackoff backoff) {
    SyncJudgement j;
    j.status = SyncStatus{sync_status_text::connecting, now};
    j.backoff = backoff;
    return j;
}

namespace {

// Leaves `failing` alone: evaluate_sync turns it off, once the report spacing allows. The jitter
// also carries on from where it was.
void clear_failures(SyncJudgement& j) {
    j.failure_count = 0;
    j.first_failure.reset();
    j.backoff.delay_ms = restart_delay_first_ms;
}

} // namespace

void judge_sync_service_state(SyncJudgement& j, SyncServiceState state, SyncClock::time_point now) {
    const SyncServiceState previous = std::exchange(j.service, state);
    switch (state) {
    case SyncServiceState::idle:
        return;
    case SyncServiceState::running:
        j.running = true;
        // The room list, whole before the network went, stays running through an offline spell
        // and tells nobody; the service leaves offline only on an answer. A restart after an
        // error is running before any answer, so that return proves nothing: the room list's
        // recovery speaks for it.
        if (previous == SyncServiceState::offline)
            clear_failures(j);
        return;
    case SyncServiceState::terminated:
    case SyncServiceState::error:
        count_failure(
            j, state == SyncServiceState::terminated ? sync_cause::terminated : sync_cause::error,
            now);
        // Each such failure advances the backoff: the first restart is due 250 to 500 ms later,
        // the second 500 to 1000 ms, until clear_failures sets the delay back.
        j.restart_at = now + next_restart_delay(j.backoff);
        return;
    case SyncServiceState::offline:
        // The service comes back by itself once the network does; restarting it would not help.
        count_failure(j, sync_cause::offline, now);
        return;
    }
}

// Setting up or recovering already counts as coming back, not only running. The list's own error
// and terminated states change nothing here; failures are counted from the sync service's states
// alone.
void judge_room_list_service_state(SyncJudgement& j, RoomListServiceState state) {
    switch (state) {
    case RoomListServiceState::setting_up:
    case RoomListServiceState::recovering:
    case RoomListServiceState::running:
        clear_failures(j);
        return;
    case RoomListServiceState::initial:
    case RoomListServiceState::error:
    case RoomListServiceState::terminated:
        return;
    }
}

SyncVerdict evaluate_sync(SyncJudgement& j, SyncClock::time_point now) {
    SyncVerdict verdict;
    const bool failing_now =
        j.first_failure && now >= *j.first_failure + failure_grace(j.failure_count);
    // The first change passes at once, later ones only 5 s after the one before. A change held
    // back is not stored but worked out afresh at the next evaluation, so one that reverses in the
    // meantime is never reported.
    if (failing_now != j.failing &&
        (!j.last_failing_change || now >= *j.last_failing_change + sync_report_spacing)) {
        j.failing = failing_now;
        j.last_failing_change = now;
        if (failing_now) {
            // Lets the ready branch below report once more after the recovery. A failure that
            // heals within its grace never gets here, so it causes no second ready report.
            j.ready_reported = false;
            verdict.log = sync_status_event(j.status, sync_status_text::sync_failed, j.cause, now);
            verdict.report = SyncState::interrupted;
            return verdict;
        }
    }
    // Also runs in the evaluation that just cleared `failing`, so a recovery is reported in that
    // same call if the service is running and the list loaded.
    if (j.running && j.loaded && !j.ready_reported && !j.failing) {
        j.ready_reported = true;
        const std::string_view cause = j.status.state == sync_status_text::sync_failed
                                           ? sync_cause::recovered
                                           : sync_cause::first_ready;
        verdict.log = sync_status_event(j.status, sync_status_text::ready, cause, now);
        verdict.report = SyncState::connected;
        if (!j.warm_up_started) {
            j.warm_up_started = true;
            verdict.start_warm_up = true;
        }
    }
    return verdict;
}

std::optional<SyncClock::time_point> next_status_check(const SyncJudgement& j,
                                                       SyncClock::time_point now) {
    // The moment the spacing lets the next change through, or none if it has passed already.
    auto spaced_change = [&]() -> std::optional<SyncClock::time_point> {
        if (j.last_failing_change && *j.last_failing_change + sync_report_spacing > now)
            return *j.last_failing_change + sync_report_spacing;
        return std::nullopt;
    };
    // No failure on record but still shown as failing: the recovery is only waiting for the
    // spacing.
    if (!j.first_failure)
        return j.failing ? spaced_change() : std::nullopt;
    const auto threshold = *j.first_failure + failure_grace(j.failure_count);
    const bool failing_now = threshold <= now;
    // What is shown agrees with the record. Failing does not end by time alone, so it needs no
    // check; otherwise the check falls at the end of the grace, for example at 120 s for a first
    // failure at 100 s.
    if (failing_now == j.failing) {
        if (j.failing)
            return std::nullopt;
        return threshold > now ? std::optional{threshold} : std::nullopt;
    }
    // The record says otherwise than what is shown, so the spacing is what holds the change back:
    // with the last change at 118 s and now at 120 s, the check is due at 123 s.
    return spaced_change();
}

} // namespace pomeli::engine
