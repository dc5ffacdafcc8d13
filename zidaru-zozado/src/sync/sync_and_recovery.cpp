// Recovery and the first sync after it.
#include "zidaru-zozado/src/sync/sync_and_recovery.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/crypto/key_backup.hpp"
#include "matrix-client/src/crypto/recovery.hpp"
#include "matrix-client/src/sync/room_list_service.hpp"
#include "matrix-client/src/sync/sync_service.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <utility>

// GCC 12 takes the coroutine frames of Asio's awaitables here for memory freed by the wrong
// operator delete; they are allocated and freed by the same frame class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::engine {

namespace asio = boost::asio;

namespace {

// Until the list says it has loaded, or its subscription ends.
asio::awaitable<void> until_loaded(mx::UpdateStream<mx::RoomListLoadingState>& updates) {
    for (;;) {
        auto next = updates.next();
        auto value = co_await std::move(next);
        // An empty value means the subscription ended, so the wait also ends without the list
        // having loaded; the caller does not tell the two apart.
        if (!value || value->loaded)
            co_return;
    }
}

// Gives no result: a failed build or a missing all-rooms list just ends it early, and
// start_sync_and_recovery answers recovered all the same.
asio::awaitable<void> first_sync(std::shared_ptr<mx::Client> client,
                                 std::chrono::milliseconds wait) {
    // The builder outlives its build: the coroutine reads it while it runs.
    mx::SyncServiceBuilder builder(client);
    auto building = builder.build();
    auto built = co_await std::move(building);
    if (!built)
        co_return;
    const std::shared_ptr<mx::SyncService> service = std::move(*built);
    const std::shared_ptr<mx::RoomList> all_rooms = service->room_list_service().all_rooms();
    if (!all_rooms)
        co_return;
    auto executor = co_await asio::this_coro::executor;
    // Subscribed before the start, so a change between the start and the wait is not lost. The
    // get() below covers a list that is loaded already, for which no further update may come.
    auto updates = all_rooms->loading_state().subscribe(executor);
    service->start();
    if (!all_rooms->loading_state().get().loaded) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer deadline(executor, wait);
        // The || finishes with whichever side completes first and cancels the other, so `wait`
        // bounds the sync even if the list never loads.
        auto waiting = until_loaded(updates) || deadline.async_wait(asio::use_awaitable);
        static_cast<void>(co_await std::move(waiting));
    }
    // Reached both when the list loaded and when the time ran out. The stop is awaited while the
    // service and the subscription are still alive.
    auto stopping = service->stop();
    co_await std::move(stopping);
}

} // namespace

// An http error counts as unreachable just like a timeout. Kinds not named here, including ones
// added later, become failed through the default, without a compiler warning.
SyncRecoveryCode recovery_code_of(const mx::Error& error) {
    switch (error.kind) {
    case mx::ErrorKind::recovery_key:
        return SyncRecoveryCode::key_not_accepted;
    case mx::ErrorKind::transport:
    case mx::ErrorKind::timeout:
    case mx::ErrorKind::http:
        return SyncRecoveryCode::unreachable;
    case mx::ErrorKind::no_secret_storage:
        return SyncRecoveryCode::no_secret_storage;
    default:
        return SyncRecoveryCode::failed;
    }
}

// The coroutine keeps only a reference to the key, so the caller must leave it alive and unwiped
// until the result is there.
asio::awaitable<SyncRecoveryCode> start_sync_and_recovery(std::shared_ptr<mx::Client> client,
                                                          const mx::SecretBuffer& recovery_key,
                                                          std::chrono::milliseconds wait) {
    if (!client)
        co_return SyncRecoveryCode::failed;
    auto recovering = mx::recover_with_key(*client, recovery_key);
    auto recovered = co_await std::move(recovering);
    if (!recovered)
        co_return recovery_code_of(recovered.error());
    const auto enabled = mx::backups_enabled(*client);
    // Both a failed query and a plain "no" end here, before any sync is started.
    if (!enabled || !*enabled)
        co_return SyncRecoveryCode::backup_not_enabled;
    auto syncing = first_sync(client, wait);
    co_await std::move(syncing);
    co_return SyncRecoveryCode::recovered;
}

} // namespace pomeli::engine
