// The sign-in session kind.
#include "zidaru-zozado/src/worker/signin_worker.hpp"

namespace pomeli::engine {

asio::awaitable<StartUpOutcome> signin_start(StartParams params, WorkerFlag stop,
                                             WorkerRuntime& runtime) {
    auto starting =
        until_stopped(std::move(stop), start_account_session(std::move(params), runtime));
    auto started = co_await std::move(starting);
    if (!started)
        co_return std::unexpected(Stopped{});
    if (!*started)
        co_return std::expected<AccountSession, StartUpFailed>(std::unexpect, StartUpFailed{});
    co_return std::move(**started);
}

asio::awaitable<SessionExitCode> SignInKind::session_main(StartParams params, SessionInputs inputs,
                                                          WorkerRuntime& runtime) {
    return engine::session_main<SignInKind>(std::move(params), std::move(inputs), runtime);
}

} // namespace pomeli::engine
