// Restoring stored sessions.
#include "zidaru-zozado/src/session/session_restore.hpp"

#include "matrix-client/src/auth/matrix_session.hpp"
#include "matrix-client/src/auth/whoami.hpp"
#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/store/store_set.hpp"
#include "zidaru-zozado/src/profile/sealed_session.hpp"
#include "zidaru-zozado/src/session/discovery.hpp"
#include "zidaru-zozado/src/session/secret_json.hpp"
#include "zidaru-zozado/src/worker/deadline.hpp"
#include "zidaru-zozado/src/worker/task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

// GCC 12 takes the coroutine frames of Asio's awaitables here for memory freed by the wrong
// operator delete; they are allocated and freed by the same frame class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::engine {
namespace {

using nlohmann::json;

// The session record as it was sealed: where, who and with which tokens.
struct StoredSession {
    mx::Url homeserver;
    mx::MatrixSession session;
};

// A string member of an object, or nothing.
json* string_member(json& object, const char* name) {
    auto found = object.find(name);
    if (found == object.end() || !found->is_string())
        return nullptr;
    return &*found;
}

mx::SecretBuffer take_secret(json& value) {
    return mx::SecretBuffer::take(std::move(value.get_ref<std::string&>()));
}

std::optional<StoredSession> read_record(json& record) {
    if (!record.is_object())
        return std::nullopt;
    json* homeserver_text = string_member(record, "homeserver");
    if (!homeserver_text)
        return std::nullopt;
    auto homeserver = check_homeserver_url(homeserver_text->get_ref<const std::string&>());
    if (!homeserver)
        return std::nullopt;
    auto session = record.find("session");
    if (session == record.end() || !session->is_object())
        return std::nullopt;
    json* user_id = string_member(*session, "user_id");
    json* device_id = string_member(*session, "device_id");
    json* access_token = string_member(*session, "access_token");
    if (!user_id || !device_id || !access_token)
        return std::nullopt;
    auto user = mx::UserId::parse(user_id->get_ref<const std::string&>());
    if (!user || device_id->get_ref<const std::string&>().empty())
        return std::nullopt;
    std::optional<mx::SecretBuffer> refresh_token;
    if (auto refresh = session->find("refresh_token"); refresh != session->end()) {
        if (!refresh->is_string())
            return std::nullopt;
        refresh_token = take_secret(*refresh);
    }
    return StoredSession{
        .homeserver = std::move(*homeserver),
        .session =
            {
                .user_id = std::move(*user),
                .device_id = device_id->get<std::string>(),
                .access_token = take_secret(*access_token),
                .refresh_token = std::move(refresh_token),
            },
    };
}

// The sealed record, read on the blocking pool with copies of everything the job needs, so that
// a caller that gives up (a stopped worker) leaves the job nothing dangling.
asio::awaitable<std::expected<json, StoreFailure>> unseal_on_pool(const AccountStore& store,
                                                                  const mx::SecretBuffer& secret,
                                                                  const WorkerRuntime& runtime) {
    auto job = [dir = store.account_dir, number = store.account_number,
                secret = mx::SecretBuffer::copy_of(secret.bytes())] {
        const AccountStore view{dir, nullptr, number, UniqueFd()};
        return unseal_session(view, secret);
    };
    auto unsealing = run_blocking(runtime, std::move(job));
    co_return co_await std::move(unsealing);
}

std::expected<SessionIdentity, VerifyFailure>
classify_whoami(std::expected<mx::WhoAmI, mx::Error> answer) {
    if (!answer) {
        if (answer.error().errcode == "M_UNKNOWN_TOKEN")
            return std::unexpected(VerifyFailure::unknown_token);
        return std::unexpected(VerifyFailure::other);
    }
    if (!answer->device_id)
        return std::unexpected(VerifyFailure::no_device);
    return SessionIdentity{std::move(answer->user_id), std::move(*answer->device_id)};
}

// The restore's session check, bounded by its 3 s: nothing when no answer came in time.
using SessionCheck = std::optional<std::expected<SessionIdentity, VerifyFailure>>;

// The same whoami request the client would send with the stored session, made with the
// session's own HTTP client and a copy of its token, so that it runs while the stores are still
// being opened (their key derivation) instead of after them.
asio::awaitable<SessionCheck> check_stored_session(std::shared_ptr<mx::HttpClient> http,
                                                   mx::Url homeserver, mx::SecretBuffer token) {
    auto asking = mx::request_whoami(*http, homeserver, client_request_timeout, token);
    auto bounded = with_timeout(restore_check_timeout, std::move(asking));
    auto answer = co_await std::move(bounded);
    if (!answer)
        co_return std::nullopt;
    co_return classify_whoami(std::move(*answer));
}

// A local failure is named as damage only when the files the secret does open show the secret
// good: a stale or wrong key must never read as damage, for damage leads to setting the account
// aside. `session_unopened`: the sealed session did not open under the secret.
asio::awaitable<RestoreFailure> tell_local_failure(const AccountStore& store,
                                                   const mx::SecretBuffer& secret,
                                                   bool session_unopened,
                                                   const WorkerRuntime& runtime) {
    auto diagnosing =
        mx::diagnose_store_set(store.account_dir, secret, runtime.blocking_executor());
    const mx::StoreDiagnosis told = co_await std::move(diagnosing);
    if (told.secret_opens != true)
        co_return RestoreFailure::local;
    if (session_unopened)
        co_return RestoreFailure::damaged_session;
    if (told.damaged == mx::crypto_store_file)
        co_return RestoreFailure::damaged_crypto;
    co_return RestoreFailure::local;
}

// Cancels a spawned check on every way out that does not wait for it.
template <class T> struct CancelOnExit {
    JoinHandle<T>& task;
    ~CancelOnExit() { task.cancel(); }
};

} // namespace

asio::awaitable<std::expected<SessionIdentity, VerifyFailure>>
verify_session(std::shared_ptr<mx::Client> client) {
    if (!client)
        co_return std::unexpected(VerifyFailure::no_client);
    auto asking = client->whoami();
    auto answer = co_await std::move(asking);
    co_return classify_whoami(std::move(answer));
}

asio::awaitable<std::expected<AccountSession, RestoreFailure>>
restore_client(AccountStore store, const mx::SecretBuffer& secret,
               std::shared_ptr<mx::HttpClient> http, const WorkerRuntime& runtime) {
    const auto local = std::unexpected(RestoreFailure::local);
    // The stores' key needs nothing of the sealed record: both derivations run side by side.
    // Opening the key writes nothing, so a record that does not open leaves the files as they
    // were; a key that does not open is left for the stores' opening to judge.
    using namespace asio::experimental::awaitable_operators;
    auto unsealing = unseal_on_pool(store, secret, runtime);
    std::optional<mx::StoreKey> key;
    std::expected<json, StoreFailure> record = std::unexpected(StoreFailure::io);
    if (account_dir_usable(store.account_dir)) {
        auto keying = mx::open_store_key(store.account_dir, secret, runtime.blocking_executor());
        auto both = std::move(unsealing) && std::move(keying);
        auto [unsealed, opened] = co_await std::move(both);
        record = std::move(unsealed);
        key = std::move(opened);
    } else {
        record = co_await std::move(unsealing);
    }
    if (!record) {
        if (record.error() != StoreFailure::sealed_unreadable &&
            record.error() != StoreFailure::wrong_account)
            co_return local;
        auto telling = tell_local_failure(store, secret, true, runtime);
        co_return std::unexpected(co_await std::move(telling));
    }
    auto stored = read_record(*record);
    // The tokens must not linger in freed memory once read.
    wipe_json_strings(*record);
    if (!stored)
        co_return local;
    const std::string user_id = stored->session.user_id.str();
    const std::string device_id = stored->session.device_id;

    // The check does not depend on the stores: it runs beside their opening. Its verdict is only
    // looked at after the local steps, so their failures come first as they always did.
    auto executor = co_await asio::this_coro::executor;
    JoinHandle<SessionCheck> check = spawn_task(
        executor,
        check_stored_session(http, stored->homeserver,
                             mx::SecretBuffer::copy_of(stored->session.access_token.bytes())));
    const CancelOnExit<SessionCheck> cancel_check{check};

    auto building = build_sdk_client(secret, store, std::move(stored->homeserver), std::move(http),
                                     runtime, std::move(key));
    auto client = co_await std::move(building);
    if (!client) {
        // Files in a directory we would not open are not ours to judge.
        if (!account_dir_usable(store.account_dir))
            co_return std::unexpected(client.error());
        auto telling = tell_local_failure(store, secret, false, runtime);
        co_return std::unexpected(co_await std::move(telling));
    }
    const std::uint64_t number = store.account_number;
    // From here on, returning drops the session, which shuts the client down before the store's
    // lock goes.
    AccountSession session(std::move(store), number, std::move(*client));
    if (!session.client->restore_session(std::move(stored->session)))
        co_return local;
    if (subscribe_event_cache(session.client) != 255)
        co_return local;

    // An unreachable server must not keep the account locked out: only a definite answer about
    // this session can refuse it.
    auto joining = check.join();
    auto outcome = co_await std::move(joining);
    if (outcome.end == TaskEnd::returned && *outcome.value) {
        const auto& checked = **outcome.value;
        if (!checked) {
            switch (checked.error()) {
            case VerifyFailure::other:
                break;
            case VerifyFailure::no_device:
                co_return std::unexpected(RestoreFailure::wrong_session);
            case VerifyFailure::no_client:
                co_return std::unexpected(RestoreFailure::client_gone);
            case VerifyFailure::unknown_token:
                co_return std::unexpected(RestoreFailure::unknown_token);
            }
        } else if (checked->user_id != user_id || checked->device_id != device_id) {
            co_return std::unexpected(RestoreFailure::wrong_session);
        }
    }
    co_return std::move(session);
}

asio::awaitable<std::expected<AccountSession, RestoreFailure>>
restore_with_trust_root(AccountStore store, const mx::SecretBuffer& secret,
                        std::span<const std::uint8_t> trust_root, const WorkerRuntime& runtime) {
    auto http = http_client_builder().trust_root_pem(trust_root).build();
    if (!http)
        co_return std::unexpected(RestoreFailure::http_client);
    auto restoring = restore_client(std::move(store), secret, std::move(*http), runtime);
    co_return co_await std::move(restoring);
}

asio::awaitable<std::expected<AccountSession, RestoreFailure>>
restore_with_system_roots(AccountStore store, const mx::SecretBuffer& secret,
                          const WorkerRuntime& runtime) {
    auto http = http_client_builder().build();
    if (!http)
        co_return std::unexpected(RestoreFailure::http_client);
    auto restoring = restore_client(std::move(store), secret, std::move(*http), runtime);
    co_return co_await std::move(restoring);
}

asio::awaitable<SignInResult<AccountSession>>
restore_account_session(RestoreRequest request, const WorkerRuntime& runtime) {
    auto store = open_account_store(request.profile_root, request.account_number);
    if (!store)
        co_return sign_in_error(SignInFailure::bad_profile_state);
    auto restoring = restore_opened_account(std::move(*store), std::move(request), runtime);
    co_return co_await std::move(restoring);
}

asio::awaitable<SignInResult<AccountSession>>
restore_opened_account(AccountStore store, RestoreRequest request, const WorkerRuntime& runtime) {
    std::expected<AccountSession, RestoreFailure> restored;
    if (request.trust_root) {
        auto restoring =
            restore_with_trust_root(std::move(store), request.secret, *request.trust_root, runtime);
        restored = co_await std::move(restoring);
    } else {
        auto restoring = restore_with_system_roots(std::move(store), request.secret, runtime);
        restored = co_await std::move(restoring);
    }
    if (!restored)
        co_return sign_in_error(SignInFailure::sign_in_failed,
                                static_cast<std::uint8_t>(restored.error()));
    co_return std::move(*restored);
}

} // namespace pomeli::engine
