// The key recovery phase.
#include "zidaru-zozado/src/session/key_recovery.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/crypto/cross_signing.hpp"
#include "matrix-client/src/crypto/key_backup.hpp"
#include "matrix-client/src/crypto/recovery.hpp"
#include "matrix-client/src/crypto/secret_storage.hpp"
#include "matrix-client/src/rooms/room_store.hpp"
#include "zidaru-zozado/src/channel/channel_await.hpp"
#include "zidaru-zozado/src/sync/sync_and_recovery.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

// GCC 12 takes the coroutine frames of Asio's awaitables here for memory freed by the wrong
// operator delete; they are allocated and freed by the same frame class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::engine {
namespace {

// Merges the call operators of several lambdas into one object, so that std::visit in
// run_key_recovery picks a lambda by the request's type. A request alternative that no lambda
// accepts does not compile, so a new kind of request must be given a handler.
template <class... F> struct overloaded : F... { using F::operator()...; };

// What one request of the phase leads to.
enum class Next { wait, done, peer_gone };

// False when the send's result holds no value; the callers take that as the view being gone and
// give Next::peer_gone.
asio::awaitable<bool> send_stage(ChannelSender<SignInEvent>& events, RecoveryStage stage) {
    auto send = events.send(signin_event::RecoveryStage{stage});
    auto sent = co_await std::move(send);
    co_return sent.has_value();
}

// The recovery's outcome as the view is told it.
RecoveryStage stage_of(SyncRecoveryCode code) {
    switch (code) {
    case SyncRecoveryCode::recovered:
        return RecoveryStage::recovered;
    case SyncRecoveryCode::failed:
        return RecoveryStage::failed;
    case SyncRecoveryCode::backup_not_enabled:
        return RecoveryStage::no_usable_backup;
    case SyncRecoveryCode::key_not_accepted:
        return RecoveryStage::key_not_accepted;
    case SyncRecoveryCode::unreachable:
        return RecoveryStage::unreachable;
    case SyncRecoveryCode::no_secret_storage:
        return RecoveryStage::no_secret_storage;
    }
    // A value that matches no case above counts as a failure; without this line the function would
    // end without a return value, which is undefined behaviour.
    return RecoveryStage::failed;
}

// One room's keys from the backup, within its own limit. Whether it succeeded.
asio::awaitable<bool> download_room(std::shared_ptr<mx::Client> client, std::string room_id,
                                    std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
    auto downloading = mx::download_room_keys(*client, room_id);
    // The side that finishes first cancels the other: index 0 is the download, index 1 the timer.
    // The await resumes only once the cancelled side has ended too, so the download no longer uses
    // client or room_id when this frame goes.
    auto raced = co_await (std::move(downloading) || deadline.async_wait(asio::use_awaitable));
    if (raced.index() != 0)
        co_return false;
    // Beating the timer is not yet success: the download may have ended in time with an error.
    co_return std::get<0>(raced).has_value();
}

} // namespace

// Rooms are handed out one by one rather than divided beforehand, so a slow room holds up one
// worker only. With 20 rooms, 8 workers start on the first 8 and whichever ends first takes the
// ninth; if each room used a full limit of 10 seconds, that would make three rounds, about 30
// seconds. An empty list starts no worker and gives 0.
asio::awaitable<std::size_t> wait_for_backups(std::shared_ptr<mx::Client> client,
                                              std::vector<std::string> room_ids,
                                              std::chrono::milliseconds per_room) {
    // Up to `room_backup_downloads` workers take the next room as each download ends.
    struct Pool {
        explicit Pool(const asio::any_io_executor& e)
            : woken(e, asio::steady_timer::time_point::max()) {}
        // Serves as a signal, not a clock: it is set never to expire, and a worker's end cancels
        // it to wake the waiting loop.
        asio::steady_timer woken;
        // Index of the next room to take; once it reaches the size of the list, workers stop.
        std::size_t next = 0;
        // Workers whose completion handler has not run yet. The counters have no lock, so the
        // executor must not run two of these handlers at the same time.
        std::size_t running = 0;
        std::size_t failed = 0;
    };
    auto executor = co_await asio::this_coro::executor;
    // The workers share ownership of the pool, the room list and the client, because they can
    // outlive this frame when it throws on cancellation below.
    auto pool = std::make_shared<Pool>(executor);
    auto rooms = std::make_shared<const std::vector<std::string>>(std::move(room_ids));
    const auto workers = std::min(room_backup_downloads, rooms->size());
    for (std::size_t w = 0; w < workers; ++w) {
        // Raised before the spawn, so that the completion handler cannot lower a count that was
        // not raised yet; the count is unsigned and would wrap round.
        ++pool->running;
        asio::co_spawn(
            executor,
            [client, rooms, pool, per_room]() -> asio::awaitable<void> {
                while (pool->next < rooms->size()) {
                    // The index is tested and advanced with no suspension in between, so two
                    // workers do not take the same room.
                    const auto& room = (*rooms)[pool->next++];
                    auto downloading = download_room(client, room, per_room);
                    if (!(co_await std::move(downloading)))
                        ++pool->failed;
                }
            },
            [pool](std::exception_ptr) {
                // Runs whether the worker returned or threw, so the count still falls to zero and
                // the wait below can end.
                --pool->running;
                pool->woken.cancel();
            });
    }
    while (pool->running > 0) {
        boost::system::error_code ignored;
        // A cancelled wait is the normal way to wake here, so its error goes into `ignored`
        // instead of being thrown. The cancellation state below tells a stop of this coroutine
        // from a worker's end.
        co_await pool->woken.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        // A stopping worker must not wait for every room left: the downloads under way end
        // within their limit, and no worker takes another room.
        if (pool->running > 0 && (co_await asio::this_coro::cancellation_state).cancelled() !=
                                     asio::cancellation_type::none) {
            pool->next = rooms->size();
            throw boost::system::system_error(asio::error::operation_aborted);
        }
        pool->woken.expires_at(asio::steady_timer::time_point::max());
    }
    co_return pool->failed;
}

// The checks come first and set_up_recovery last, so each refusal among them is returned before
// anything is created.
asio::awaitable<std::expected<mx::SecretBuffer, CreateRecoveryCode>>
create_recovery(std::shared_ptr<mx::Client> client) {
    using Code = CreateRecoveryCode;
    auto storage = mx::SecretStorage::exists(*client);
    auto has_storage = co_await std::move(storage);
    // Two levels of answer: `!has_storage` means the request failed, while `*has_storage` is what
    // the server said. The same holds for `latest` below, whose inner value says whether a backup
    // exists.
    if (!has_storage)
        co_return std::unexpected(Code::request_failed);
    auto backup = mx::latest_backup_version(*client);
    auto latest = co_await std::move(backup);
    if (!latest)
        co_return std::unexpected(Code::request_failed);
    // Storage with a backup is a complete recovery, storage without one a partial one. A backup
    // without storage is caught just below, so only an account with neither goes on.
    if (*has_storage)
        co_return std::unexpected(*latest ? Code::recovery_exists : Code::partial_recovery);
    if (*latest)
        co_return std::unexpected(Code::partial_recovery);
    // Without knowing which keys this device holds, making an identity could replace one the
    // account has: nothing is created.
    const auto status = mx::cross_signing_status(*client);
    if (!status)
        co_return std::unexpected(Code::request_failed);
    // When this device holds all the cross-signing keys, the identity query is not needed and is
    // skipped.
    if (!status->has_all()) {
        const auto* own = client->session();
        if (!own)
            co_return std::unexpected(Code::other);
        auto querying = mx::query_identity(*client, own->user_id);
        auto identity = co_await std::move(querying);
        if (!identity)
            co_return std::unexpected(Code::request_failed);
        // An account with no identity passes, and so does one whose private keys are held here; an
        // identity with its private keys elsewhere stops the creation.
        if (*identity && !(*identity)->private_keys_held)
            co_return std::unexpected(Code::foreign_identity);
    }
    auto enabling = mx::set_up_recovery(*client);
    auto created = co_await std::move(enabling);
    if (created)
        co_return std::move(*created);
    const auto& e = created.error();
    // Tested before the error kinds, so that a request for authentication that also carries the
    // http kind is not reported as request_failed.
    if (mx::needs_user_interactive_auth(e))
        co_return std::unexpected(Code::needs_confirmation);
    if (e.kind == mx::ErrorKind::key_backup)
        co_return std::unexpected(Code::no_key_backup);
    if (e.kind == mx::ErrorKind::transport || e.kind == mx::ErrorKind::timeout ||
        e.kind == mx::ErrorKind::http)
        co_return std::unexpected(Code::request_failed);
    co_return std::unexpected(Code::other);
}

namespace {

// Recovers the account's secrets with the key, then its rooms' keys from the backup.
asio::awaitable<RecoveryStage> recover(const AccountSession& session, const mx::SecretBuffer& key) {
    if (!session.client)
        co_return RecoveryStage::failed;
    // The bounds are inclusive: 1 and 1024 bytes pass, 0 and 1025 do not.
    if (key.size() < min_recovery_key_bytes || key.size() > max_recovery_key_bytes)
        co_return RecoveryStage::key_not_accepted;
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer deadline(executor, recovery_deadline);
    auto recovering = start_sync_and_recovery(session.client, key);
    // The deadline covers this race only. The room downloads below start after it and are limited
    // room by room, so the whole call can take longer than recovery_deadline.
    auto raced = co_await (std::move(recovering) || deadline.async_wait(asio::use_awaitable));
    if (raced.index() != 0)
        co_return RecoveryStage::too_slow;
    const auto code = std::get<0>(raced);
    if (code != SyncRecoveryCode::recovered)
        co_return stage_of(code);
    std::vector<std::string> room_ids;
    // Without a room store the list stays empty, the downloads end at once and the recovery still
    // counts as done.
    if (const auto rooms = session.client->rooms())
        for (const auto& room : rooms->rooms())
            room_ids.push_back(room.room_id());
    const auto total = room_ids.size();
    auto waiting = wait_for_backups(session.client, std::move(room_ids), room_backup_limit);
    const auto failed = co_await std::move(waiting);
    // Missing keys for some rooms do not undo a recovery: 4 failures in 5 rooms still give
    // recovered, 5 in 5 give unreachable. The test on total keeps an account without rooms, where
    // 0 equals 0, from being called unreachable.
    if (total > 0 && failed == total)
        co_return RecoveryStage::unreachable;
    co_return RecoveryStage::recovered;
}

// Sends verifying, runs the recovery, then sends its outcome. An outcome other than recovered
// gives Next::wait, so the user can try another key or choose something else in the same phase.
asio::awaitable<Next> recover_with_key(const AccountSession& session, mx::SecretBuffer key,
                                       ChannelSender<SignInEvent>& events) {
    auto verifying = send_stage(events, RecoveryStage::verifying);
    if (!(co_await std::move(verifying)))
        co_return Next::peer_gone;
    auto recovering = recover(session, key);
    const RecoveryStage outcome = co_await std::move(recovering);
    // recover only borrows the key and has ended by now; wiping here keeps the key from staying in
    // memory while the answer waits to be sent.
    key.clear();
    auto answering = send_stage(events, outcome);
    if (!(co_await std::move(answering)))
        co_return Next::peer_gone;
    co_return outcome == RecoveryStage::recovered ? Next::done : Next::wait;
}

// What a creation's code tells the view.
recovery_setup_result::Failed setup_failure(RecoverySetupOutcome outcome) {
    return recovery_setup_result::Failed{outcome};
}

// Takes the result by value so that a created key can be moved on. A server without key backup
// gets a message type of its own instead of a Failed outcome, and request_failed reaches the view
// as unreachable.
RecoverySetupResult setup_result_of(std::expected<mx::SecretBuffer, CreateRecoveryCode> created) {
    if (created)
        return recovery_setup_result::Key{std::move(*created)};
    switch (created.error()) {
    case CreateRecoveryCode::recovery_exists:
        return setup_failure(RecoverySetupOutcome::recovery_exists);
    case CreateRecoveryCode::partial_recovery:
        return setup_failure(RecoverySetupOutcome::partial_recovery);
    case CreateRecoveryCode::foreign_identity:
        return setup_failure(RecoverySetupOutcome::foreign_identity);
    case CreateRecoveryCode::needs_confirmation:
        return setup_failure(RecoverySetupOutcome::needs_confirmation);
    case CreateRecoveryCode::no_key_backup:
        return recovery_setup_result::NoKeyBackup{};
    case CreateRecoveryCode::request_failed:
        return setup_failure(RecoverySetupOutcome::unreachable);
    case CreateRecoveryCode::other:
        return setup_failure(RecoverySetupOutcome::failed);
    }
    return setup_failure(RecoverySetupOutcome::failed);
}

// Sends InProgress, then one final result. Even a created key gives Next::wait: the phase goes on
// until the view sends FinishRecovery or a recovery with a key succeeds.
asio::awaitable<Next> create_recovery(const AccountSession& session,
                                      ChannelSender<RecoverySetupResult>& setup_results) {
    auto start = setup_results.send(recovery_setup_result::InProgress{});
    if (!(co_await std::move(start)))
        co_return Next::peer_gone;
    // Stands as the answer when there is no client or no session, so the view still gets a result
    // after InProgress.
    RecoverySetupResult result = setup_failure(RecoverySetupOutcome::failed);
    if (session.client && session.client->session()) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer deadline(co_await asio::this_coro::executor, recovery_setup_deadline);
        // The qualifier is needed: unqualified lookup would stop at the two-argument
        // create_recovery of this unnamed namespace and not reach the public one.
        auto creating = engine::create_recovery(session.client);
        auto raced = co_await (std::move(creating) || deadline.async_wait(asio::use_awaitable));
        result = raced.index() == 0 ? setup_result_of(std::move(std::get<0>(raced)))
                                    : setup_failure(RecoverySetupOutcome::too_slow);
    }
    auto answering = setup_results.send(std::move(result));
    if (!(co_await std::move(answering)))
        co_return Next::peer_gone;
    co_return Next::wait;
}

// The view is told that the phase has finished before the session is handed back; if that send
// fails, the session is given up instead.
asio::awaitable<Next> finish_recovery(ChannelSender<SignInEvent>& events) {
    auto finishing = send_stage(events, RecoveryStage::finished);
    if (!(co_await std::move(finishing)))
        co_return Next::peer_gone;
    co_return Next::done;
}

// Gives dropped requests the same return type as the other handlers, which std::visit requires of
// its branches.
asio::awaitable<Next> ignore_request() {
    co_return Next::wait;
}

} // namespace

// Serves one request at a time: the next is received only when the current step has ended.
// Next::wait goes round the loop, Next::done returns the session, and Next::peer_gone returns the
// failure, as does a receive that yields nothing.
asio::awaitable<SignInResult<AccountSession>>
run_key_recovery(AccountSession session, ChannelReceiver<SignInRequest>& requests,
                 ChannelSender<SignInEvent>& events,
                 ChannelSender<RecoverySetupResult>& setup_results) {
    // Returning a failure drops `session`, which releases the client and the account store.
    const auto peer_gone = sign_in_error(SignInFailure::out_of_place);
    // An account without secret storage has no key to ask for: the step opens on creating one.
    // When the server cannot say, the key is asked for, and a key tried tells the same later.
    auto first_stage = RecoveryStage::key_requested;
    if (session.client && session.client->session()) {
        auto asking = mx::SecretStorage::exists(*session.client);
        const auto exists = co_await std::move(asking);
        if (exists && !*exists)
            first_stage = RecoveryStage::no_secret_storage;
    }
    // Named, not built inside the co_await: GCC 12 may destroy such temporaries twice.
    auto announcing = send_stage(events, first_stage);
    if (!(co_await std::move(announcing)))
        co_return peer_gone;
    for (;;) {
        auto receive = requests.recv();
        std::optional<SignInRequest> request = co_await std::move(receive);
        if (!request)
            co_return peer_gone;
        // The sign-in is over: what the view still sends of it gets no answer.
        auto drop = [&] {
            wipe_signin_request(*request);
            return ignore_request();
        };
        // The visit only creates the coroutine; its body starts at the co_await below. What it
        // refers to, such as session and events, must therefore outlive this expression.
        auto step =
            std::visit(overloaded{
                           [&](signin_request::FinishRecovery&) { return finish_recovery(events); },
                           [&](signin_request::RecoveryKey& r) {
                               // The key is moved into the coroutine's own parameter here, so the
                               // step does not depend on the request keeping it.
                               return recover_with_key(session, std::move(r.recovery_key), events);
                           },
                           [&](signin_request::CreateRecovery&) {
                               return create_recovery(session, setup_results);
                           },
                           [&](signin_request::SignInWithPassphrase&) { return drop(); },
                           [&](signin_request::UnlockWithPassphrase&) { return drop(); },
                           [&](signin_request::SignInWithKeyring&) { return drop(); },
                           [&](signin_request::UnlockWithKeyring&) { return drop(); },
                       },
                       *request);
        const Next next = co_await std::move(step);
        if (next == Next::peer_gone)
            co_return peer_gone;
        if (next == Next::done)
            co_return std::move(session);
    }
}

} // namespace pomeli::engine
