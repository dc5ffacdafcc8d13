// The account switch session kind.
#include "zidaru-zozado/src/worker/switch_worker.hpp"

#include "zidaru-zozado/src/session/new_account.hpp"

namespace pomeli::engine {

// Reopens a stored account by racing its unlock against the stop flag, then folds the nested
// result into a session, a stop or a start-up failure.
asio::awaitable<StartUpOutcome> switch_account_start(ReopenRequest request, WorkerFlag stop,
                                                     WorkerRuntime& runtime) {
    auto unlocking =
        until_stopped(std::move(stop), unlock_account(request.trust_root, switch_keyring_timeout,
                                                      request.root, request.key_source, runtime));
    auto unlocked = co_await std::move(unlocking);
    // Closed only after the wait has ended and before its result is read, so all three exits below
    // leave the root released.
    request.root.lock.reset();
    request.root.path.clear();
    if (!unlocked)
        co_return std::unexpected(Stopped{});
    // The outer level said stopped; this inner one holds the unlock's own error, dropped here.
    if (!*unlocked)
        co_return std::expected<AccountSession, StartUpFailed>(std::unexpect, StartUpFailed{});
    co_return std::move(**unlocked);
}

asio::awaitable<SessionExitCode>
AccountSwitchKind::session_main(StartParams params, SessionInputs inputs, WorkerRuntime& runtime) {
    return engine::session_main<AccountSwitchKind>(std::move(params), std::move(inputs), runtime);
}

} // namespace pomeli::engine
