// The sync supervisor's loop and its room-list pass.
#include "zidaru-zozado/src/sync/supervisor_loop.hpp"

#include "matrix-domain/src/overloaded.hpp"
#include "zidaru-zozado/src/channel/channel_await.hpp"
#include "zidaru-zozado/src/sync/session_event_relay.hpp"
#include "zidaru-zozado/src/worker/session_state.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <iterator>
#include <utility>

namespace pomeli::engine {

namespace asio = boost::asio;

namespace {

namespace in = supervisor_input;

// An idle supervisor still wakes once a day; nothing else keeps it busy.
constexpr std::chrono::hours idle_check{24};

// Sends the supervisor may have queued beyond the window's channel, each one event or the events
// of one room-list pass: the pass after the one being handed on is summarized meanwhile, and the
// memory held stays within that of a few passes.
constexpr std::size_t relay_capacity = 2;

asio::awaitable<bool> send_event(SessionEventRelay& events, SessionEvent event) {
    return events.send(std::move(event));
}

// The rooms a change of the list puts in place: the list sets again each room whose data
// changed, so these name every listed room an answer touched, also those it named only in its
// receipts or account data.
void note_changed_rooms(const mx::ListDiff<std::string>& diff, std::set<std::string>& changed) {
    namespace d = mx::list_diff;
    std::visit(
        [&](const auto& change) {
            using D = std::decay_t<decltype(change)>;
            if constexpr (std::is_same_v<D, d::Append<std::string>> ||
                          std::is_same_v<D, d::Reset<std::string>>)
                changed.insert(change.values.begin(), change.values.end());
            else if constexpr (std::is_same_v<D, d::PushFront<std::string>> ||
                               std::is_same_v<D, d::Insert<std::string>> ||
                               std::is_same_v<D, d::Set<std::string>>)
                changed.insert(change.value);
        },
        diff);
}

enum class Next : std::uint8_t { go_on, end };

asio::awaitable<Next> handle_input(SupervisorInput input, SessionState& state,
                                   SessionEventRelay& events, SyncJudgement& judgement,
                                   RoomListRun& run, const SupervisorHooks& hooks) {
    // Every awaited call is named first: GCC 12 destroys temporaries inside a co_await twice.
    auto publish = [&](std::vector<ActivityHint> hints) {
        return publish_room_list(std::move(hints), state, events, run, hooks);
    };
    auto published = [](bool sent) { return sent ? Next::go_on : Next::end; };
    const auto now = SyncClock::now();
    if (auto* e = std::get_if<in::SyncService>(&input)) {
        judge_sync_service_state(judgement, e->state, now);
    } else if (auto* e = std::get_if<in::RoomListService>(&input)) {
        judge_room_list_service_state(judgement, e->state);
    } else if (auto* e = std::get_if<in::Loading>(&input)) {
        judgement.loaded = e->loaded;
        if (e->loaded) {
            auto publishing = publish({});
            co_return published(co_await std::move(publishing));
        }
    } else if (auto* e = std::get_if<in::Entries>(&input)) {
        for (const auto& diff : e->diffs) {
            (void)mx::apply_list_diff(run.room_list, diff);
            if (run.changed)
                note_changed_rooms(diff, *run.changed);
        }
        auto publishing = publish({});
        co_return published(co_await std::move(publishing));
    } else if (auto* e = std::get_if<in::RoomUpdates>(&input)) {
        auto publishing = publish(std::move(e->hints));
        co_return published(co_await std::move(publishing));
    } else if (std::holds_alternative<in::MissedRoomUpdates>(input)) {
        // Updates were lost, so every room is summarized again. Its changes go to the window:
        // the remembered summaries now say the window has them, and a pass that only compared
        // against them would never send them.
        auto summarizing = hooks.summarize_all_rooms();
        if (auto changes = co_await std::move(summarizing)) {
            run.changed.emplace();
            auto sending = events.send_all(std::move(*changes));
            if (!co_await std::move(sending))
                co_return Next::end;
        }
        auto publishing = publish({});
        co_return published(co_await std::move(publishing));
    } else if (std::holds_alternative<in::RoomUpdatesClosed>(input)) {
        co_return Next::end;
    } else if (auto* e = std::get_if<in::SessionChange>(&input)) {
        if (e->token_unknown) {
            auto sending = send_event(events, session_event::SyncState{SyncState::unlock_failed});
            (void)co_await std::move(sending);
            co_return Next::end;
        }
    } else if (auto* e = std::get_if<in::Notify>(&input)) {
        auto sending = send_event(events, std::move(e->event));
        if (!co_await std::move(sending))
            co_return Next::end;
    } else if (auto* e = std::get_if<in::EventsDecrypted>(&input)) {
        // The room's summary may read differently too. Then the window hears of the room as of
        // new activity: it reads the open room's rows again, and the changed ones change in
        // place.
        if (run.changed)
            run.changed->insert(e->room_id);
        auto publishing = publish({});
        if (!co_await std::move(publishing))
            co_return Next::end;
        const auto summary = state.last_summaries.find(e->room_id);
        if (summary == state.last_summaries.end())
            co_return Next::go_on;
        auto sending = send_event(events, session_event::RoomActivity{summary->second.room_id,
                                                                      summary->second.account_id});
        if (!co_await std::move(sending))
            co_return Next::end;
    }
    co_return Next::go_on;
}

} // namespace

SupervisorInbox::SupervisorInbox(asio::any_io_executor executor)
    : wake_(executor, asio::steady_timer::time_point::max()) {}

void SupervisorInbox::push(SupervisorInput input) {
    // The list reports each change on its own; those queued together are one batch, so a
    // thousand rooms arriving at once cost one room-list pass, not a thousand.
    auto* batch = inputs_.empty() ? nullptr : std::get_if<in::Entries>(&inputs_.back());
    auto* more = std::get_if<in::Entries>(&input);
    if (batch && more) {
        batch->diffs.insert(batch->diffs.end(), std::make_move_iterator(more->diffs.begin()),
                            std::make_move_iterator(more->diffs.end()));
        return;
    }
    inputs_.push_back(std::move(input));
    wake_.cancel();
}

std::optional<SupervisorInput> SupervisorInbox::pop() {
    if (inputs_.empty())
        return std::nullopt;
    SupervisorInput input = std::move(inputs_.front());
    inputs_.pop_front();
    return input;
}

asio::awaitable<void> SupervisorInbox::wait_until(SyncClock::time_point deadline) {
    if (!inputs_.empty())
        co_return;
    wake_.expires_at(deadline);
    boost::system::error_code ignored;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<bool> publish_room_list(std::vector<ActivityHint> hints, SessionState& state,
                                        SessionEventRelay& events, RoomListRun& run,
                                        const SupervisorHooks& hooks) {
    auto summarizing = hooks.summarize_rooms(run.room_list, run.changed);
    auto summaries = co_await std::move(summarizing);
    if (!summaries)
        co_return true;
    // Inputs wait while the pass runs, so what changed during it is still to come.
    run.changed.emplace();
    RoomListPass pass;
    pass.summary_changes = std::move(*summaries);
    pass.order = room_order_list(run.room_list, state.last_summaries);
    pass.active_rooms = collect_room_entries(run.activity, state.last_summaries, hints);
    auto sending = events.send_all(room_list_pass_events(std::move(pass), run.previous_order));
    co_return co_await std::move(sending);
}

namespace {

asio::awaitable<void> supervise_inbox(SessionState& state, SessionEventRelay& events,
                                      SupervisorInbox& inbox, SyncJudgement& judgement,
                                      RoomListRun& run, const SupervisorHooks& hooks) {
    for (;;) {
        auto now = SyncClock::now();
        auto deadline = next_status_check(judgement, now).value_or(now + idle_check);
        if (judgement.restart_at)
            deadline = std::min(deadline, *judgement.restart_at);
        auto waiting = inbox.wait_until(deadline);
        co_await std::move(waiting);

        if (auto input = inbox.pop()) {
            auto handling = handle_input(std::move(*input), state, events, judgement, run, hooks);
            if (co_await std::move(handling) == Next::end)
                co_return;
        } else if (judgement.restart_at && *judgement.restart_at <= SyncClock::now()) {
            judgement.restart_at.reset();
            hooks.restart_sync();
        }

        SyncVerdict verdict = evaluate_sync(judgement, SyncClock::now());
        if (verdict.report) {
            auto sending = send_event(events, session_event::SyncState{*verdict.report});
            if (!co_await std::move(sending))
                co_return;
        }
        if (verdict.start_warm_up && hooks.start_warm_up)
            hooks.start_warm_up();
    }
}

} // namespace

asio::awaitable<void> supervise(SessionState& state, ChannelSender<SessionEvent>& events,
                                SupervisorInbox& inbox, SyncJudgement& judgement, RoomListRun& run,
                                const SupervisorHooks& hooks) {
    SessionEventRelay relay(events, relay_capacity);
    auto supervising = supervise_inbox(state, relay, inbox, judgement, run, hooks);
    co_await std::move(supervising);
    // What the run said last (a sync state, the last pass) reaches the window before it ends.
    auto delivering = relay.drain();
    co_await std::move(delivering);
}

} // namespace pomeli::engine
