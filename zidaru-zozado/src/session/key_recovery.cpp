// The key recovery phase.
#include "zidaru-zozado/src/session/key_recovery.hpp"

#include "zidaru-zozado/src/channel/channel_await.hpp"

#include <optional>
#include <utility>

namespace pomeli::engine {
namespace {

template <class... F> struct overloaded : F... { using F::operator()...; };

// What one request of the phase leads to.
enum class Next { wait, done, peer_gone };

asio::awaitable<bool> send_stage(ChannelSender<SignInEvent>& events, RecoveryStage stage) {
    auto send = events.send(signin_event::RecoveryStage{stage});
    auto sent = co_await std::move(send);
    co_return sent.has_value();
}

// Recovering the account's secrets and room keys comes with end-to-end encryption; until then
// every well-formed key ends as a failed recovery.
asio::awaitable<Next> recover_with_key(const AccountSession& session, mx::SecretBuffer key,
                                       ChannelSender<SignInEvent>& events) {
    auto verifying = send_stage(events, RecoveryStage::verifying);
    if (!(co_await std::move(verifying)))
        co_return Next::peer_gone;
    RecoveryStage outcome = RecoveryStage::failed;
    if (session.client &&
        (key.size() < min_recovery_key_bytes || key.size() > max_recovery_key_bytes))
        outcome = RecoveryStage::key_not_accepted;
    key.clear();
    auto answering = send_stage(events, outcome);
    if (!(co_await std::move(answering)))
        co_return Next::peer_gone;
    co_return outcome == RecoveryStage::recovered ? Next::done : Next::wait;
}

// Creating recovery comes with end-to-end encryption too; until then it fails.
asio::awaitable<Next> create_recovery(ChannelSender<RecoverySetupResult>& setup_results) {
    auto start = setup_results.send(recovery_setup_result::InProgress{});
    if (!(co_await std::move(start)))
        co_return Next::peer_gone;
    auto result = setup_results.send(recovery_setup_result::Failed{RecoverySetupOutcome::failed});
    if (!(co_await std::move(result)))
        co_return Next::peer_gone;
    co_return Next::wait;
}

asio::awaitable<Next> finish_recovery(ChannelSender<SignInEvent>& events) {
    auto finishing = send_stage(events, RecoveryStage::finished);
    if (!(co_await std::move(finishing)))
        co_return Next::peer_gone;
    co_return Next::done;
}

asio::awaitable<Next> ignore_request() {
    co_return Next::wait;
}

} // namespace

asio::awaitable<SignInResult<AccountSession>>
run_key_recovery(AccountSession session, ChannelReceiver<SignInRequest>& requests,
                 ChannelSender<SignInEvent>& events,
                 ChannelSender<RecoverySetupResult>& setup_results) {
    // Returning a failure drops `session`, which releases the client and the account store.
    const auto peer_gone = sign_in_error(SignInFailure::out_of_place);
    // Named, not built inside the co_await: GCC 12 may destroy such temporaries twice.
    auto announcing = send_stage(events, RecoveryStage::key_requested);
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
        auto step = std::visit(
            overloaded{
                [&](signin_request::FinishRecovery&) { return finish_recovery(events); },
                [&](signin_request::RecoveryKey& r) {
                    return recover_with_key(session, std::move(r.recovery_key), events);
                },
                [&](signin_request::CreateRecovery&) { return create_recovery(setup_results); },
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
