// The account session start and its request loop.
#include "zidaru-zozado/src/session/start_session.hpp"

#include "zidaru-zozado/src/channel/channel_await.hpp"
#include "zidaru-zozado/src/profile/profile_root.hpp"
#include "zidaru-zozado/src/session/client_build.hpp"
#include "zidaru-zozado/src/session/key_recovery.hpp"
#include "zidaru-zozado/src/session/new_account.hpp"
#include "zidaru-zozado/src/session/session_restore.hpp"

#include <variant>

// GCC 12 takes the coroutine frames of Asio's awaitables here for memory freed by the wrong
// operator delete; they are allocated and freed by the same frame class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::engine {
namespace {

template <class... F> struct overloaded : F... { using F::operator()...; };

SignInMode choose_mode(const ProfileRoot& root, bool have_key_source) {
    if (!root.active_account)
        return SignInMode::new_sign_in;
    if (root.protection == ProtectionMode::Keyring && have_key_source)
        return SignInMode::unlock_keyring;
    return SignInMode::unlock_passphrase;
}

// What one request of the loop leads to: wait for the next one, or end the run.
struct Wait {};
using Step = std::variant<Wait, SignInResult<AccountSession>>;

// One run of the start: the opened root and the channels, for the handlers of the loop.
class SignInRun {
  public:
    SignInRun(StartParams& params, ProfileRoot& root, SignInMode mode, const WorkerRuntime& runtime)
        : params_(params), root_(root), mode_(mode), runtime_(runtime) {}

    asio::awaitable<bool> send(SignInEvent event) {
        auto sending = params_.events.send(std::move(event));
        auto sent = co_await std::move(sending);
        co_return sent.has_value();
    }

    asio::awaitable<bool> send_status(SignInFailure status, std::uint8_t detail = 0) {
        auto sending = send(signin_event::Status{mode_, status, detail});
        co_return co_await std::move(sending);
    }

    // A refused or failed attempt is answered and the loop waits for the next request.
    asio::awaitable<Step> refuse(SignInError error) {
        auto sending = send_status(error.code, error.detail);
        if (!(co_await std::move(sending)))
            co_return peer_gone();
        co_return Wait{};
    }

    asio::awaitable<Step> refuse(SignInFailure code) {
        auto refusing = refuse(SignInError{code, 0});
        co_return co_await std::move(refusing);
    }

    // An unlock that failed on damage to what the server cannot give back (the sealed session,
    // the crypto store) would fail the same way at every retry: the account is set aside, nothing
    // deleted, and the run goes on as a new sign-in, so the window asks for one. Without a key
    // source no sign-in could follow, and the account stays as it is.
    void set_aside_if_damaged(const SignInError& error) {
        const bool damaged =
            error.code == SignInFailure::sign_in_failed &&
            (error.detail == static_cast<std::uint8_t>(RestoreFailure::damaged_session) ||
             error.detail == static_cast<std::uint8_t>(RestoreFailure::damaged_crypto));
        if (damaged && params_.key_source && set_account_aside(root_))
            mode_ = SignInMode::new_sign_in;
    }

    // A session made by an attempt (or its failure) ends the run or is answered.
    asio::awaitable<Step> answer(SignInResult<AccountSession> attempt) {
        if (!attempt) {
            if (mode_ != SignInMode::new_sign_in)
                set_aside_if_damaged(attempt.error());
            auto refusing = refuse(attempt.error());
            co_return co_await std::move(refusing);
        }
        auto sending = send(signin_event::SignedIn{attempt->account_number});
        if (!(co_await std::move(sending)))
            co_return peer_gone();
        co_return std::move(attempt);
    }

    asio::awaitable<Step> sign_in_with_passphrase(signin_request::SignInWithPassphrase request) {
        if (mode_ != SignInMode::new_sign_in) {
            auto refusing = refuse(SignInFailure::out_of_place);
            co_return co_await std::move(refusing);
        }
        if (params_.key_source || root_.protection != ProtectionMode::Passphrase) {
            auto refusing = refuse(SignInFailure::protection_mismatch);
            co_return co_await std::move(refusing);
        }
        NewAccountFields fields{std::move(request.homeserver), std::move(request.user_id),
                                std::move(request.password), std::move(request.passphrase)};
        auto signing_in =
            sign_in_new_account(std::move(fields), params_.trust_root, root_, nullptr, runtime_);
        auto session = co_await std::move(signing_in);
        // Named, not built inside the co_await: GCC 12 may destroy such temporaries twice.
        auto answering = answer(std::move(session));
        co_return co_await std::move(answering);
    }

    asio::awaitable<Step> unlock_with_passphrase(signin_request::UnlockWithPassphrase request) {
        if (mode_ != SignInMode::unlock_passphrase) {
            auto refusing = refuse(SignInFailure::out_of_place);
            co_return co_await std::move(refusing);
        }
        if (root_.protection != ProtectionMode::Passphrase) {
            auto refusing = refuse(SignInFailure::protection_mismatch);
            co_return co_await std::move(refusing);
        }
        if (!root_.active_account) {
            auto refusing = refuse(SignInFailure::out_of_place);
            co_return co_await std::move(refusing);
        }
        auto validated = restore_request(root_.path, *root_.active_account,
                                         std::move(request.passphrase), params_.trust_root);
        if (!validated) {
            auto refusing = refuse(validated.error());
            co_return co_await std::move(refusing);
        }
        auto restoring = restore_account_session(std::move(*validated), runtime_);
        auto session = co_await std::move(restoring);
        // Named, not built inside the co_await: GCC 12 may destroy such temporaries twice.
        auto answering = answer(std::move(session));
        co_return co_await std::move(answering);
    }

    asio::awaitable<Step> sign_in_with_keyring(signin_request::SignInWithKeyring request) {
        if (mode_ != SignInMode::new_sign_in || !params_.key_source) {
            auto refusing = refuse(SignInFailure::out_of_place);
            co_return co_await std::move(refusing);
        }
        NewAccountFields fields{std::move(request.homeserver), std::move(request.user_id),
                                std::move(request.password), std::nullopt};
        auto signing_in = sign_in_new_account(std::move(fields), params_.trust_root, root_,
                                              params_.key_source, runtime_);
        auto session = co_await std::move(signing_in);
        if (!session) {
            auto refusing = refuse(session.error());
            co_return co_await std::move(refusing);
        }
        auto sending = send(signin_event::SignedIn{session->account_number});
        if (!(co_await std::move(sending)))
            co_return peer_gone();
        auto recovering = run_key_recovery(std::move(*session), params_.requests, params_.events,
                                           params_.setup_results);
        co_return co_await std::move(recovering);
    }

    asio::awaitable<Step> unlock_with_keyring() {
        if (mode_ == SignInMode::new_sign_in) {
            auto refusing = refuse(SignInFailure::out_of_place);
            co_return co_await std::move(refusing);
        }
        if (!params_.key_source) {
            auto refusing = refuse(SignInFailure::protection_mismatch);
            co_return co_await std::move(refusing);
        }
        auto unlocking = unlock_account(params_.trust_root, params_.keyring_timeout, root_,
                                        params_.key_source, runtime_);
        auto session = co_await std::move(unlocking);
        // Named, not built inside the co_await: GCC 12 may destroy such temporaries twice.
        auto answering = answer(std::move(session));
        co_return co_await std::move(answering);
    }

    // Requests of the recovery phase have no place before a keyring sign-in.
    asio::awaitable<Step> out_of_place(SignInRequest& request) {
        wipe_signin_request(request);
        {
            auto refusing = refuse(SignInFailure::out_of_place);
            co_return co_await std::move(refusing);
        }
    }

    static SignInResult<AccountSession> peer_gone() {
        return sign_in_error(SignInFailure::out_of_place);
    }

  private:
    StartParams& params_;
    ProfileRoot& root_;
    SignInMode mode_;
    const WorkerRuntime& runtime_;
};

} // namespace

std::pair<SignInLink, StartParams>
backend_launch_state(std::filesystem::path profile_root, std::optional<TrustRoot> trust_root,
                     std::shared_ptr<const ProtectionKeySource> key_source) {
    auto [requests_tx, requests_rx] = make_channel<SignInRequest>(signin_channel_capacity);
    auto [events_tx, events_rx] = make_channel<SignInEvent>(signin_channel_capacity);
    auto [setup_tx, setup_rx] = make_channel<RecoverySetupResult>(signin_channel_capacity);
    SignInLink link{std::move(requests_tx), std::move(events_rx), std::move(setup_rx)};
    StartParams params{
        .profile_root = std::move(profile_root),
        .trust_root = std::move(trust_root),
        .keyring_timeout = signin_keyring_read_timeout,
        .events = std::move(events_tx),
        .setup_results = std::move(setup_tx),
        .requests = std::move(requests_rx),
        .key_source = std::move(key_source),
        .account_id = 0,
        .name_account = nullptr,
    };
    return {std::move(link), std::move(params)};
}

asio::awaitable<SignInResult<AccountSession>> start_account_session(StartParams params,
                                                                    const WorkerRuntime& runtime) {
    auto opened = open_profile_root(params.profile_root);
    if (!opened) {
        const SignInError error{static_cast<SignInFailure>(store_code(opened.error())), 0};
        auto sending = params.events.send(signin_event::Failed{error.code, error.detail});
        (void)co_await std::move(sending);
        co_return std::unexpected(error);
    }
    // Returning closes the root, which releases its lock; a returned session keeps the lock of
    // its own account directory.
    ProfileRoot root = std::move(*opened);
    const SignInMode mode = choose_mode(root, params.key_source != nullptr);
    SignInRun run(params, root, mode, runtime);

    if (mode == SignInMode::unlock_keyring) {
        auto unlocking = unlock_account(params.trust_root, params.keyring_timeout, root,
                                        params.key_source, runtime);
        auto session = co_await std::move(unlocking);
        if (session) {
            auto sending = run.send(signin_event::SignedIn{session->account_number});
            if (!(co_await std::move(sending)))
                co_return SignInRun::peer_gone();
            co_return std::move(*session);
        }
        run.set_aside_if_damaged(session.error());
        auto sending = run.send_status(session.error().code, session.error().detail);
        if (!(co_await std::move(sending)))
            co_return SignInRun::peer_gone();
    } else {
        auto sending = run.send_status(SignInFailure::none);
        if (!(co_await std::move(sending)))
            co_return SignInRun::peer_gone();
    }

    for (;;) {
        auto receive = params.requests.recv();
        std::optional<SignInRequest> request = co_await std::move(receive);
        if (!request)
            co_return SignInRun::peer_gone();
        auto step = std::visit(
            overloaded{
                [&](signin_request::SignInWithPassphrase& r) {
                    return run.sign_in_with_passphrase(std::move(r));
                },
                [&](signin_request::UnlockWithPassphrase& r) {
                    return run.unlock_with_passphrase(std::move(r));
                },
                [&](signin_request::SignInWithKeyring& r) {
                    return run.sign_in_with_keyring(std::move(r));
                },
                [&](signin_request::UnlockWithKeyring&) { return run.unlock_with_keyring(); },
                [&](signin_request::RecoveryKey&) { return run.out_of_place(*request); },
                [&](signin_request::CreateRecovery&) { return run.out_of_place(*request); },
                [&](signin_request::FinishRecovery&) { return run.out_of_place(*request); },
            },
            *request);
        Step next = co_await std::move(step);
        if (auto* ended = std::get_if<SignInResult<AccountSession>>(&next))
            co_return std::move(*ended);
    }
}

std::optional<SessionParts> session_parts(const AccountSession& session,
                                          asio::any_io_executor executor) {
    if (!session.client || !session.store.avatars)
        return std::nullopt;
    return SessionParts{session.client, session.store.avatars, std::move(executor)};
}

} // namespace pomeli::engine
