// Password sign-in of a new account.
#include "zidaru-zozado/src/session/password_signin.hpp"

#include "matrix-client/src/auth/login.hpp"
#include "matrix-client/src/auth/logout.hpp"
#include "matrix-client/src/auth/matrix_session.hpp"
#include "matrix-client/src/client/client.hpp"
#include "zidaru-zozado/src/profile/sealed_session.hpp"
#include "zidaru-zozado/src/session/client_build.hpp"
#include "zidaru-zozado/src/session/discovery.hpp"
#include "zidaru-zozado/src/session/secret_json.hpp"
#include "zidaru-zozado/src/session/session_restore.hpp"
#include "zidaru-zozado/src/worker/deadline.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

namespace pomeli::engine {
namespace {

using nlohmann::ordered_json;

std::unexpected<SignInError> failed(SignInDetail detail) {
    return sign_in_error(SignInFailure::sign_in_failed, static_cast<std::uint8_t>(detail));
}

KeyringDeadline keyring_deadline() {
    return deadline_after(signin_keyring_timeout);
}

// Nothing but `.lock` may be in a directory the stores are about to be created in.
bool holds_only_lock(const std::filesystem::path& dir) {
    std::error_code error;
    std::filesystem::directory_iterator entries(dir, error);
    if (error)
        return false;
    for (const auto end = std::filesystem::directory_iterator(); entries != end;
         entries.increment(error)) {
        if (entries->path().filename() != store_lock_name)
            return false;
    }
    return !error;
}

// Whether a login answer names the user who signed in: servers match local parts without regard
// to ASCII case, so the spelling typed may differ from theirs; the server name never may.
bool same_account(const mx::UserId& answered, const mx::UserId& typed) {
    const auto a = answered.localpart();
    const auto b = typed.localpart();
    const auto fold = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return answered.server_name() == typed.server_name() &&
           std::ranges::equal(a, b, {}, fold, fold);
}

// The session record exactly as it is sealed: "homeserver", then "session" with "user_id",
// "device_id", "access_token" and, only when the server issued one, "refresh_token".
WipedJson<ordered_json> session_record(const mx::Url& homeserver,
                                       const mx::MatrixSession& session) {
    ordered_json inner;
    inner["user_id"] = session.user_id.str();
    inner["device_id"] = session.device_id;
    inner["access_token"] = std::string(session.access_token.view());
    if (session.refresh_token)
        inner["refresh_token"] = std::string(session.refresh_token->view());
    WipedJson<ordered_json> record;
    record.get()["homeserver"] = homeserver.serialize();
    record.get()["session"] = std::move(inner);
    return record;
}

// Everything an attempt made after its account directory exists, and how to undo it.
class Attempt {
  public:
    Attempt(AccountStore store, std::shared_ptr<const ProtectionKeySource> key_source,
            std::shared_ptr<mx::HttpClient> http, mx::Url homeserver, const WorkerRuntime& runtime)
        : store_(std::move(store)), key_source_(std::move(key_source)), http_(std::move(http)),
          homeserver_(std::move(homeserver)), runtime_(runtime) {}

    AccountStore& store() { return store_; }
    std::shared_ptr<mx::Client>& client() { return client_; }
    void keyring_item_made() { made_keyring_item_ = true; }
    // The login made a device, whether or not a client ever holds its session.
    void logged_in(const mx::MatrixSession& session) {
        device_token_ = mx::SecretBuffer::copy_of(session.access_token.bytes());
    }

    AccountSession into_session() {
        const std::uint64_t number = store_.account_number;
        return AccountSession(std::move(store_), number, std::move(client_));
    }

    // Undoes the attempt after a failure. A device that logged in is logged out again first, so
    // that a failed sign-in leaves no orphan device on the account.
    asio::awaitable<void> clean_up() {
        if (device_token_) {
            auto logout = with_timeout(
                orphan_logout_timeout,
                mx::request_logout(*http_, homeserver_, client_request_timeout, *device_token_));
            (void)co_await std::move(logout);
            device_token_.reset();
        }
        if (client_) {
            client_->shut_down();
            client_.reset();
        }
        // A sealed session is never removed here: it is the account now.
        if (auto sealed = lstat_path(store_.account_dir / sealed_session_name);
            sealed || sealed.error() != ENOENT)
            co_return;
        if (made_keyring_item_ && key_source_) {
            auto job = [source = key_source_, number = store_.account_number,
                        dir = store_.account_dir] {
                return source->delete_keys(number, dir, keyring_deadline());
            };
            auto deleted = run_blocking(runtime_, std::move(job));
            (void)co_await std::move(deleted);
        }
        std::error_code ignored;
        std::filesystem::remove_all(store_.account_dir, ignored);
        std::filesystem::remove_all(account_video_dir(store_), ignored);
    }

  private:
    AccountStore store_;
    std::shared_ptr<const ProtectionKeySource> key_source_;
    std::shared_ptr<mx::HttpClient> http_;
    mx::Url homeserver_;
    const WorkerRuntime& runtime_;
    std::shared_ptr<mx::Client> client_;
    std::optional<mx::SecretBuffer> device_token_;
    bool made_keyring_item_ = false;
};

using LoginAnswer = std::optional<std::expected<mx::MatrixSession, mx::Error>>;

// The secret, then the stores and the sealed session's key made with it: everything of the
// attempt that needs no answer from the server. With `build` false only the secret is obtained,
// for its refusals to come first. Only a failure is returned; the client goes to the attempt.
asio::awaitable<std::optional<SignInError>>
make_local_part(Attempt& attempt, NewAccountRequest& request,
                std::shared_ptr<const ProtectionKeySource> key_source,
                std::shared_ptr<mx::HttpClient> http, bool build,
                std::optional<SessionSealer>& sealer, const WorkerRuntime& runtime) {
    mx::SecretBuffer secret;
    if (request.passphrase && !key_source) {
        secret = std::move(*request.passphrase);
    } else if (!request.passphrase && key_source) {
        // Items filed under a directory that holds no store yet belong to no store: a profile
        // deleted by hand, or a store cut off at its deadline after the daemon kept its key. Left
        // there, they would refuse every later sign-in into this directory.
        auto job = [source = key_source, dir = attempt.store().account_dir,
                    number = attempt.store().account_number,
                    fresh = holds_only_lock(attempt.store().account_dir)]()
            -> std::expected<mx::SecretBuffer, KeyringFailure> {
            if (fresh) {
                if (auto cleared = source->delete_keys(number, dir, keyring_deadline()); !cleared)
                    return std::unexpected(cleared.error());
            }
            return source->create_key(dir, keyring_deadline());
        };
        auto creating = run_blocking(runtime, std::move(job));
        auto key = co_await std::move(creating);
        if (!key)
            co_return SignInError{SignInFailure::keyring_failure, keyring_code(key.error())};
        secret = std::move(*key);
        attempt.keyring_item_made();
    } else {
        request.passphrase.reset();
        co_return SignInError{SignInFailure::protection_mismatch, 0};
    }
    if (!build)
        co_return std::nullopt;
    if (secret_characters(secret) < min_passphrase_chars)
        co_return failed(SignInDetail::local).error();
    if (!holds_only_lock(attempt.store().account_dir))
        co_return failed(SignInDetail::local).error();

    // The stores' key and the sealed session's key need nothing of each other: both derivations
    // run side by side on the blocking pool. A failure of one waits for the other, so the cleanup
    // never races a store still being made.
    using namespace asio::experimental::awaitable_operators;
    auto building = build_sdk_client(secret, attempt.store(), request.homeserver, http, runtime);
    auto sealer_job = [copy = mx::SecretBuffer::copy_of(secret.bytes())] {
        return make_session_sealer(copy, mx::system_random);
    };
    auto deriving = run_blocking(runtime, std::move(sealer_job));
    auto both = std::move(building) && std::move(deriving);
    auto [built, made] = co_await std::move(both);
    if (!built)
        co_return failed(SignInDetail::local).error();
    attempt.client() = std::move(*built);
    if (!made)
        co_return failed(SignInDetail::local).error();
    sealer.emplace(std::move(*made));
    co_return std::nullopt;
}

// What follows the login's answer: the session handed to the client, checked with the server
// and sealed. The caller cleans up after a failure.
asio::awaitable<SignInResult<void>> finish_sign_in(Attempt& attempt, NewAccountRequest& request,
                                                   const mx::UserId& user, LoginAnswer logged_in,
                                                   SessionSealer sealer,
                                                   const WorkerRuntime& runtime) {
    // The client's own 10 s request limit is the same bound as ours: either is the deadline.
    if (!logged_in || (!*logged_in && (*logged_in).error().kind == mx::ErrorKind::timeout))
        co_return failed(SignInDetail::unconfirmed);
    if (!*logged_in)
        co_return failed((*logged_in).error().errcode == "M_FORBIDDEN"
                             ? SignInDetail::forbidden
                             : SignInDetail::login_failed);
    // A server that answers with someone else's ID would have the account run under a name
    // that is not the user's; the device it made is signed out again by the cleanup.
    if (!same_account((*logged_in)->user_id, user))
        co_return failed(SignInDetail::forbidden);
    auto client = attempt.client();
    if (!client || !client->restore_session(std::move(**logged_in)))
        co_return failed(SignInDetail::local);
    const mx::MatrixSession* answered = client->session();
    if (!answered)
        co_return failed(SignInDetail::client_gone);

    if (subscribe_event_cache(client) != 255)
        co_return failed(SignInDetail::local);

    auto check = verify_session(client);
    auto checked = co_await std::move(check);
    if (!checked) {
        switch (checked.error()) {
        case VerifyFailure::other:
            co_return failed(SignInDetail::unconfirmed);
        case VerifyFailure::no_device:
            co_return failed(SignInDetail::wrong_session);
        case VerifyFailure::no_client:
            co_return failed(SignInDetail::client_gone);
        case VerifyFailure::unknown_token:
            co_return failed(SignInDetail::unknown_token);
        }
    }
    // The server's own spelling of the ID, which the login answer gave, is the account's.
    if (checked->user_id != answered->user_id.str())
        co_return failed(SignInDetail::wrong_session);

    const mx::MatrixSession* session = client->session();
    if (!session)
        co_return failed(SignInDetail::client_gone);

    // The write and its flushes block: the pool does them, with copies of all they need, so that
    // a stopped worker leaves the job nothing dangling.
    auto seal = [dir = attempt.store().account_dir, number = attempt.store().account_number,
                 sealer = std::move(sealer),
                 record = session_record(request.homeserver, *session)]() {
        const AccountStore view{dir, nullptr, number, UniqueFd()};
        return seal_session(view, sealer, record.get());
    };
    auto sealing = run_blocking(runtime, std::move(seal));
    auto sealed = co_await std::move(sealing);
    if (!sealed)
        co_return failed(SignInDetail::local);
    co_return SignInResult<void>{};
}

} // namespace

asio::awaitable<SignInResult<AccountSession>>
password_sign_in(NewAccountRequest request, std::shared_ptr<const ProtectionKeySource> key_source,
                 const WorkerRuntime& runtime) {
    // The request's secrets are wiped by their buffers on every way out.
    // The client that checks the server is built exactly as the session's would be, so it
    // becomes the session's: its trusted roots are read once and its connection stays open.
    std::expected<std::shared_ptr<mx::HttpClient>, DiscoveryFailure> http =
        request.trust_root ? parse_trust_root(*request.trust_root) : default_http_client();
    if (!http)
        co_return sign_in_error(SignInFailure::server_unchecked);
    auto check = check_homeserver(*http, request.homeserver);
    auto capabilities = co_await std::move(check);
    if (!capabilities)
        co_return sign_in_error(SignInFailure::server_unchecked);
    const auto& flows = capabilities->login_flow_types;
    if (std::find(flows.begin(), flows.end(), "m.login.password") == flows.end())
        co_return sign_in_error(SignInFailure::no_password_login);
    if (!capabilities->sliding_sync)
        co_return sign_in_error(SignInFailure::no_sliding_sync);

    auto store = create_account_store(request.profile_root, request.account_number);
    if (!store)
        co_return sign_in_error(SignInFailure::bad_profile_state);
    Attempt attempt(std::move(*store), key_source, *http, request.homeserver, runtime);

    // The login needs nothing local, and the local part nothing of the server: the password is
    // on the wire while the keyring makes the key and the keys are derived. The stores hold
    // nothing of the session until the login has answered, and the sealed session is written
    // only once the server has confirmed it.
    std::optional<SignInError> failure;
    std::optional<SessionSealer> sealer;
    auto user = parse_user_id(request.user_id);
    auto local =
        make_local_part(attempt, request, key_source, *http, user.has_value(), sealer, runtime);
    if (!user) {
        failure = co_await std::move(local);
        if (!failure)
            failure = failed(SignInDetail::bad_user_id).error();
    } else {
        using namespace asio::experimental::awaitable_operators;
        auto login =
            with_timeout(login_timeout,
                         mx::login_with_password(**http, request.homeserver, client_request_timeout,
                                                 *user, request.password, device_display_name));
        auto both = std::move(local) && std::move(login);
        auto [local_failure, logged_in] = co_await std::move(both);
        request.password.clear();
        if (logged_in && *logged_in)
            attempt.logged_in(**logged_in);
        failure = local_failure;
        if (!failure) {
            auto finishing = finish_sign_in(attempt, request, *user, std::move(logged_in),
                                            std::move(*sealer), runtime);
            auto finished = co_await std::move(finishing);
            if (finished)
                co_return attempt.into_session();
            failure = finished.error();
        }
    }
    auto cleaning = attempt.clean_up();
    co_await std::move(cleaning);
    co_return std::unexpected(*failure);
}

} // namespace pomeli::engine
