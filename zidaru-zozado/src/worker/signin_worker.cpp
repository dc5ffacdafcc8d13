// The sign-in session kind.
#include "zidaru-zozado/src/worker/signin_worker.hpp"

#include "matrix-client/src/auth/matrix_session.hpp"
#include "matrix-client/src/client/client.hpp"
#include "zidaru-zozado/src/worker/worker_runtime.hpp"

#include <utility>

namespace pomeli::engine {

asio::awaitable<StartUpOutcome> signin_start(StartParams params, WorkerFlag stop,
                                             WorkerRuntime& runtime) {
    auto name_account = std::move(params.name_account);
    auto starting =
        until_stopped(std::move(stop), start_account_session(std::move(params), runtime));
    auto started = co_await std::move(starting);
    if (!started)
        co_return std::unexpected(Stopped{});
    if (!*started)
        co_return std::expected<AccountSession, StartUpFailed>(std::unexpect, StartUpFailed{});
    AccountSession session = std::move(**started);
    // Every message of the session carries the ID the account is known by from now on: its
    // rooms, its preferences and its removal all go by it.
    if (name_account && session.client && session.client->session()) {
        auto naming = run_blocking(
            runtime, [name = std::move(name_account),
                      user = session.client->session()->user_id.str()] { return name(user); });
        session.account_id = co_await std::move(naming);
    }
    co_return std::move(session);
}

asio::awaitable<SessionExitCode> SignInKind::session_main(StartParams params, SessionInputs inputs,
                                                          WorkerRuntime& runtime) {
    return engine::session_main<SignInKind>(std::move(params), std::move(inputs), runtime);
}

} // namespace pomeli::engine
