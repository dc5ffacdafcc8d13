// The sync supervisor's run: the client's sync service, its room list and notifications wired
// into the supervisor's loop.
#include "zidaru-zozado/src/sync/sync_supervisor.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/rooms/room_store.hpp"
#include "matrix-client/src/sync/sync_service.hpp"
#include "zidaru-zozado/src/channel/channel_await.hpp"
#include "zidaru-zozado/src/sync/cache_warm_up.hpp"
#include "zidaru-zozado/src/sync/notification_decision.hpp"
#include "zidaru-zozado/src/sync/room_summaries.hpp"
#include "zidaru-zozado/src/sync/supervisor_loop.hpp"
#include "zidaru-zozado/src/worker/session_state.hpp"

#include <boost/asio/this_coro.hpp>

#include <array>
#include <chrono>
#include <random>
#include <utility>

// GCC 12 takes the coroutine frames of Asio's awaitables here for memory freed by the wrong
// operator delete; they are allocated and freed by the same frame class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::engine {

namespace asio = boost::asio;

namespace {

namespace in = supervisor_input;

// False when the send did not go through. The first room summaries stop the run on it; the other
// callers return right after sending and ignore it.
asio::awaitable<bool> send_event(ChannelSender<SessionEvent>& events, SessionEvent event) {
    auto sending = events.send(std::move(event));
    auto sent = co_await std::move(sending);
    co_return sent.has_value();
}

// Without a default case, the compiler can warn when the library gains a state. A value outside
// the known ones is taken as an error, which the judgement counts as a failure and answers with a
// scheduled restart.
SyncServiceState judged(mx::SyncServiceState state) {
    switch (state) {
    case mx::SyncServiceState::idle:
        return SyncServiceState::idle;
    case mx::SyncServiceState::running:
        return SyncServiceState::running;
    case mx::SyncServiceState::terminated:
        return SyncServiceState::terminated;
    case mx::SyncServiceState::error:
        return SyncServiceState::error;
    case mx::SyncServiceState::offline:
        return SyncServiceState::offline;
    }
    return SyncServiceState::error;
}

RoomListServiceState judged(mx::RoomListServiceState state) {
    switch (state) {
    case mx::RoomListServiceState::initial:
        return RoomListServiceState::initial;
    case mx::RoomListServiceState::setting_up:
        return RoomListServiceState::setting_up;
    case mx::RoomListServiceState::recovering:
        return RoomListServiceState::recovering;
    case mx::RoomListServiceState::running:
        return RoomListServiceState::running;
    case mx::RoomListServiceState::error:
        return RoomListServiceState::error;
    case mx::RoomListServiceState::terminated:
        return RoomListServiceState::terminated;
    }
    // An unknown value becomes error, which does not clear the failure record, so it cannot pass
    // for a recovery.
    return RoomListServiceState::error;
}

std::vector<std::string> room_ids(const std::vector<mx::Room>& rooms) {
    std::vector<std::string> ids;
    ids.reserve(rooms.size());
    for (const auto& room : rooms)
        ids.push_back(room.room_id());
    return ids;
}

// The room list's change as the supervisor keeps the list: by room ID.
mx::ListDiff<std::string> by_room_id(const mx::ListDiff<mx::Room>& diff) {
    namespace d = mx::list_diff;
    // Indexes are carried over unchanged, so the list of IDs matches the room list only if every
    // change is applied, in order, from the snapshot onwards.
    return std::visit(
        [](const auto& change) -> mx::ListDiff<std::string> {
            using D = std::decay_t<decltype(change)>;
            // The branches are chosen at compile time. A new kind of change that carries rooms
            // would fall to the last branch and fail to compile there, as it does not convert to a
            // change of IDs.
            if constexpr (std::is_same_v<D, d::Append<mx::Room>>)
                return d::Append<std::string>{room_ids(change.values)};
            else if constexpr (std::is_same_v<D, d::PushFront<mx::Room>>)
                return d::PushFront<std::string>{change.value.room_id()};
            else if constexpr (std::is_same_v<D, d::Insert<mx::Room>>)
                return d::Insert<std::string>{change.index, change.value.room_id()};
            else if constexpr (std::is_same_v<D, d::Set<mx::Room>>)
                return d::Set<std::string>{change.index, change.value.room_id()};
            else if constexpr (std::is_same_v<D, d::Reset<mx::Room>>)
                return d::Reset<std::string>{room_ids(change.values)};
            else
                return change; // Remove, Truncate and Clear carry no room
        },
        diff);
}

// The room list shows the rooms the account is in or was asked into; left and banned rooms
// stay out.
bool listed(const mx::Room& room) {
    switch (room.membership()) {
    case mx::Membership::joined:
    case mx::Membership::invited:
    case mx::Membership::knocked:
        return true;
    case mx::Membership::left:
    case mx::Membership::banned:
        return false;
    }
    return false;
}

// Only joined rooms are looked at, and one without a newest event text gives no hint, so the
// result may be empty.
std::vector<ActivityHint> activity_hints(const mx::RoomUpdates& updates) {
    std::vector<ActivityHint> hints;
    for (const auto& [room_id, update] : updates.joined)
        if (auto text = mx::newest_event_text(update))
            hints.push_back(ActivityHint{room_id, std::move(*text)});
    return hints;
}

// Seeds the restart jitter: clients cut off together must not come back together.
std::string fresh_seed() {
    // Four random numbers joined as decimal digits. The text needs no particular form, since
    // seeded_backoff only hashes it.
    std::random_device random;
    std::string seed;
    for (int i = 0; i < 4; ++i)
        seed += std::to_string(random());
    return seed;
}

} // namespace

// The order matters: kept rooms are sent first, then the client's subscriptions are made, the
// service built, the list and state subscriptions made, and only then is the sync started and the
// loop entered. `state` and `events` are held by reference and must outlive the run. `stop` is
// only passed on to the cache warm-up.
asio::awaitable<void> run_sync_supervisor(SessionState& state, ChannelSender<SessionEvent>& events,
                                          WorkerFlag stop) {
    // The rooms kept from the last run show before any sync.
    auto summarizing = list_room_summaries(state);
    if (auto initial = co_await std::move(summarizing))
        for (auto& event : *initial) {
            auto sending = send_event(events, std::move(event));
            // Ends the run before anything is subscribed or started, since nobody would receive
            // its events.
            if (!co_await std::move(sending))
                co_return;
        }
    // Taken before the service is built, so the elapsed time of the first status change includes
    // the build; the judgement below takes over this `since`.
    SyncStatus status{sync_status_text::connecting, SyncClock::now()};
    const std::shared_ptr<mx::Client> client = state.account.client;
    // Without a client or its room store there is nothing to sync; the window gets unlock_failed
    // rather than interrupted.
    if (!client || !client->rooms()) {
        auto sending = send_event(events, session_event::SyncState{SyncState::unlock_failed});
        (void)co_await std::move(sending);
        co_return;
    }
    const auto executor = co_await asio::this_coro::executor;
    // Declared before every subscription that feeds it, so it outlives them.
    SupervisorInbox inbox(executor);
    const auto session = client->session();
    // The room update callback below holds the watch by reference, so it has to be declared before
    // that subscription and be destroyed after it.
    const NotificationWatch watch = watch_notifications_from(
        std::chrono::system_clock::now(),
        session ? std::optional<std::string>(session->user_id.str()) : std::nullopt,
        state.account_id);
    const std::shared_ptr<mx::RoomStore> rooms = client->rooms();
    // These three subscriptions exist before the service is built, so updates from its very first
    // sync reach the inbox.
    mx::Subscription room_updates = client->notifications().room_updates.subscribe(
        executor, [&inbox, &watch, rooms](const mx::RoomUpdates& updates) {
            // Notifications are queued ahead of the hints of the same sync, so the loop gets to
            // them first.
            for (auto& notify : notifications_of(updates, watch, *rooms))
                inbox.push(in::Notify{std::move(notify)});
            // Pushed even when there are no hints, so the loop hears of each update.
            inbox.push(in::RoomUpdates{activity_hints(updates)});
        });
    mx::Subscription late_decryptions = client->notifications().late_decryptions.subscribe(
        executor, [&inbox](const mx::RoomEventsDecrypted& decrypted) {
            inbox.push(in::EventsDecrypted{decrypted.room_id});
        });
    mx::Subscription session_changes = client->notifications().session_changes.subscribe(
        executor, [&inbox](const mx::SessionChange& change) {
            // Every session change is passed on, but only an unknown token sets the flag that ends
            // the run.
            inbox.push(in::SessionChange{change.kind == mx::SessionChange::Kind::unknown_token});
        });

    // The builder outlives its build: the coroutine reads it while it runs.
    mx::SyncServiceBuilder builder(client);
    builder.offline_mode();
    auto building = builder.build();
    auto built = co_await std::move(building);
    // No judgement exists yet, so the status change is logged directly with the start error as its
    // cause. The run ends here without a retry, because restarts need a built service.
    if (!built) {
        (void)sync_status_event(status, sync_status_text::sync_failed, sync_cause::start_error,
                                SyncClock::now());
        auto sending = send_event(events, session_event::SyncState{SyncState::interrupted});
        (void)co_await std::move(sending);
        co_return;
    }
    const std::shared_ptr<mx::SyncService> service = std::move(*built);
    const std::shared_ptr<mx::RoomList> all_rooms = service->room_list_service().all_rooms();
    if (!all_rooms) {
        auto sending = send_event(events, session_event::SyncState{SyncState::interrupted});
        (void)co_await std::move(sending);
        co_return;
    }

    mx::Subscription loading = all_rooms->loading_state().subscribe(
        executor, [&inbox](const mx::RoomListLoadingState& loading_state) {
            inbox.push(in::Loading{loading_state.loaded});
        });
    // Set before the entries are subscribed, so the snapshot and the indexes of later changes
    // refer to the same filtered list.
    all_rooms->set_filter(listed, *rooms);
    auto entries =
        all_rooms->entries().subscribe(executor, [&inbox](const mx::ListDiff<mx::Room>& diff) {
            inbox.push(in::Entries{{by_room_id(diff)}});
        });
    // The list as it is now comes first, as one batch.
    inbox.push(in::Entries{{mx::list_diff::Reset<std::string>{room_ids(entries.snapshot)}}});
    // Both state subscriptions come before the start, so the first transitions are seen as well.
    mx::Subscription sync_states =
        service->state().subscribe(executor, [&inbox](const mx::SyncServiceState& s) {
            inbox.push(in::SyncService{judged(s)});
        });
    mx::Subscription list_states = service->room_list_service().state().subscribe(
        executor, [&inbox](const mx::RoomListServiceState& s) {
            inbox.push(in::RoomListService{judged(s)});
        });

    service->start();

    SyncJudgement judgement = new_sync_judgement(status.since, seeded_backoff(fresh_seed()));
    // The present values are read too, since a state reached before now may bring no further
    // change to the inbox. Should the same state also arrive there, judging it again does no harm.
    judgement.running = service->state().get() == mx::SyncServiceState::running;
    judgement.loaded = all_rooms->loading_state().get().loaded;
    RoomListRun run;
    SupervisorHooks hooks;
    // The summary hooks hold the session state by reference, which is enough because supervise is
    // awaited below, within the lifetime of that state.
    hooks.summarize_rooms = [&state](const std::vector<std::string>& ids,
                                     std::optional<std::set<std::string>> changed) {
        return summarize_rooms(ids, state, std::move(changed));
    };
    hooks.summarize_all_rooms = [&state] { return list_room_summaries(state); };
    // A restart is another start() on the same service, so the subscriptions made above stay in
    // use.
    hooks.restart_sync = [service] { service->start(); };
    // Captured by value, so the hook has its own hold on the client and the flag; nothing in this
    // run waits for the warm-up to finish.
    hooks.start_warm_up = [executor, client, stop] { spawn_cache_warm_up(executor, client, stop); };
    auto supervising = supervise(state, events, inbox, judgement, run, hooks);
    // The loop works on this frame's inbox, judgement, run and hooks by reference, so it must be
    // awaited here and not spawned. Afterwards the locals go in reverse order: the subscriptions
    // first, then the watch and the inbox their callbacks refer to.
    co_await std::move(supervising);
}

} // namespace pomeli::engine
