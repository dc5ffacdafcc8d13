// The sync supervisor's judgement as plain state: when the sync counts as failing (a grace
// period cut short by repeated failures), when it counts as ready, how often a change may reach
// the window, and how long to wait before restarting a failed sync service. Time comes in as an
// argument, so every rule here can be checked without waiting.
#pragma once

#include "zidaru-zozado/src/channel/session_events.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pomeli::engine {

using SyncClock = std::chrono::steady_clock;

// Short interruptions that one or two restarts heal never reach the window...
inline constexpr std::chrono::seconds sync_failure_grace{20};
// ...but this many failures without the room list coming back are reported at once.
inline constexpr std::uint32_t sync_failures_without_grace = 3;
// A flapping connection changes the shown state at most this often.
inline constexpr std::chrono::seconds sync_report_spacing{5};
inline constexpr std::uint64_t restart_delay_first_ms = 500;
inline constexpr std::uint64_t restart_delay_max_ms = 30000;

namespace sync_status_text {
inline constexpr std::string_view connecting = "connecting";
inline constexpr std::string_view ready = "ready";
inline constexpr std::string_view sync_failed = "sync_failed";
} // namespace sync_status_text

namespace sync_cause {
inline constexpr std::string_view start_error = "start_error";
inline constexpr std::string_view terminated = "sync_service_terminated";
inline constexpr std::string_view error = "sync_service_error";
inline constexpr std::string_view offline = "sync_service_offline";
inline constexpr std::string_view first_ready = "first_ready";
inline constexpr std::string_view recovered = "recovered";
} // namespace sync_cause

// The supervisor's last reported state and when it was entered.
struct SyncStatus {
    std::string_view state = sync_status_text::connecting;
    SyncClock::time_point since;
};

// One transition as the `pomeli::sync_status` log event carries it.
struct SyncStatusRecord {
    std::string_view previous;
    std::string_view next;
    std::string_view cause;
    std::uint64_t elapsed_ms = 0;

    friend bool operator==(const SyncStatusRecord&, const SyncStatusRecord&) = default;
};

// Logs the transition at info level (when logging is on) and moves the status to it.
SyncStatusRecord sync_status_event(SyncStatus& status, std::string_view next,
                                   std::string_view cause, SyncClock::time_point now);

// Restarts of a failed sync service back off exponentially, jittered so that many clients
// cut off together do not come back together.
struct RestartBackoff {
    std::uint64_t delay_ms = restart_delay_first_ms;
    std::uint64_t jitter = 1; // never 0: xorshift stays at 0 for ever
};

// A backoff whose jitter is seeded from `seed_text` (a fresh random identifier).
RestartBackoff seeded_backoff(std::string_view seed_text);

// The wait before the next restart, between half the current delay and the delay; the delay
// then doubles, up to 30 s.
std::chrono::milliseconds next_restart_delay(RestartBackoff& backoff);

// SipHash-1-3 with both keys 0 over `bytes` followed by one byte 0xFF.
std::uint64_t siphash13_text(std::string_view bytes);

enum class SyncServiceState : std::uint8_t { idle, running, terminated, error, offline };
enum class RoomListServiceState : std::uint8_t {
    initial,
    setting_up,
    recovering,
    running,
    error,
    terminated
};

struct SyncJudgement {
    SyncStatus status;
    bool failing = false;
    std::optional<SyncClock::time_point> last_failing_change;
    std::uint32_t failure_count = 0;
    std::optional<SyncClock::time_point> first_failure;
    std::string_view cause;
    std::optional<SyncClock::time_point> restart_at;
    RestartBackoff backoff;
    bool running = false;
    // The sync service's state as last judged.
    SyncServiceState service = SyncServiceState::idle;
    bool loaded = false;
    bool ready_reported = false;
    bool warm_up_started = false;
};

SyncJudgement new_sync_judgement(SyncClock::time_point now, RestartBackoff backoff);

// A new state of the sync service: running, or a failure counted (and, unless it is offline,
// a restart scheduled). Running again after offline means an answer came, which clears the
// failure record as the room list's recovery does.
void judge_sync_service_state(SyncJudgement& judgement, SyncServiceState state,
                              SyncClock::time_point now);
// The room list service coming back clears the failure record and the backoff.
void judge_room_list_service_state(SyncJudgement& judgement, RoomListServiceState state);

// What one evaluation asks the supervisor to do.
struct SyncVerdict {
    std::optional<SyncState> report;
    std::optional<SyncStatusRecord> log;
    bool start_warm_up = false;

    friend bool operator==(const SyncVerdict&, const SyncVerdict&) = default;
};

SyncVerdict evaluate_sync(SyncJudgement& judgement, SyncClock::time_point now);

// When the failing judgement should be evaluated again even if nothing happens, or none.
std::optional<SyncClock::time_point> next_status_check(const SyncJudgement& judgement,
                                                       SyncClock::time_point now);

} // namespace pomeli::engine
