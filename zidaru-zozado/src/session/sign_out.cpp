// Sign-out.
#include "zidaru-zozado/src/session/sign_out.hpp"

#include "matrix-client/src/client/client.hpp"

namespace pomeli::engine {

boost::asio::awaitable<SignOutOutcome> sign_out(AccountSession& session) {
    if (!session.client)
        co_return SignOutOutcome::done;
    auto client = session.client;
    auto logging_out = client->logout();
    auto logged_out = co_await std::move(logging_out);
    if (!logged_out && logged_out.error().errcode != "M_UNKNOWN_TOKEN")
        co_return SignOutOutcome::logout_failed;
    // The stores are closed before their files go, so that no connection writes a journal back
    // into the wiped directory. The logged-out client has nothing left to do either way.
    client.reset();
    session.release_client();
    if (!wipe_store_dir(session.store))
        co_return SignOutOutcome::wipe_failed;
    co_return SignOutOutcome::done;
}

} // namespace pomeli::engine
