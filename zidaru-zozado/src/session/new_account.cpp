// New accounts and unlocking.
#include "zidaru-zozado/src/session/new_account.hpp"

#include "zidaru-zozado/src/session/password_signin.hpp"
#include "zidaru-zozado/src/session/session_restore.hpp"
#include "zidaru-zozado/src/worker/deadline.hpp"

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

// GCC 12 takes the coroutine frames of Asio's awaitables here for memory freed by the wrong
// operator delete; they are allocated and freed by the same frame class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::engine {
namespace {

// The first free account name: an existing entry of any kind moves on to the next number.
SignInResult<std::uint64_t> free_account_number(const std::filesystem::path& root) {
    for (std::uint64_t number = 1; number <= max_account_number; ++number) {
        auto info = lstat_path(account_dir_path(root, number));
        if (info)
            continue;
        if (info.error() != ENOENT)
            return sign_in_error(SignInFailure::bad_profile_state);
        return number;
    }
    return sign_in_error(SignInFailure::no_free_account_dir);
}

// Where the key's job leaves the account store it opened, still locked, for the restore. Once
// the caller has stopped waiting, a store the job opens after all is closed on the job's own
// thread: left in the job's result it would stay locked until the caller's thread got round to
// dropping that result, and a retry could find the account in use.
class StoreHandoff {
  public:
    void give(AccountStore store) {
        std::lock_guard lock(mutex_);
        if (!taken_)
            store_.emplace(std::move(store));
    }
    // Once only: what the job left, if anything; from now on the job keeps nothing.
    std::optional<AccountStore> take() {
        std::lock_guard lock(mutex_);
        taken_ = true;
        return std::exchange(store_, std::nullopt);
    }

  private:
    std::mutex mutex_;
    bool taken_ = false;
    std::optional<AccountStore> store_;
};

} // namespace

asio::awaitable<SignInResult<AccountSession>>
sign_in_new_account(NewAccountFields fields, std::optional<TrustRoot> trust_root, ProfileRoot& root,
                    std::shared_ptr<const ProtectionKeySource> key_source,
                    const WorkerRuntime& runtime) {
    if (root.active_account)
        co_return sign_in_error(SignInFailure::profile_has_account);
    if (auto pending = lstat_path(root.path / active_account_pending_name);
        pending || pending.error() != ENOENT)
        co_return sign_in_error(SignInFailure::bad_profile_state);
    if (!no_sealed_sessions(root.path))
        co_return sign_in_error(SignInFailure::bad_profile_state);
    auto number = free_account_number(root.path);
    if (!number)
        co_return std::unexpected(number.error());

    SignInResult<NewAccountRequest> request = sign_in_error(SignInFailure::out_of_place);
    if (fields.passphrase)
        request = vault_signin_request(root.path, *number, fields.homeserver, fields.user_id,
                                       std::move(fields.password), std::move(*fields.passphrase),
                                       std::move(trust_root));
    else
        request = keyring_signin_request(root.path, *number, fields.homeserver, fields.user_id,
                                         std::move(fields.password), std::move(trust_root));
    if (!request)
        co_return std::unexpected(request.error());
    auto signing_in = password_sign_in(std::move(*request), key_source, runtime);
    auto session = co_await std::move(signing_in);
    if (!session)
        co_return std::unexpected(session.error());

    // From here on a failure drops the session (client, store and its lock) and leaves on disk
    // what was written: the sealed account is adopted when the root next opens.
    if (key_source && root.protection == ProtectionMode::Passphrase) {
        if (!write_protection_marker(root.path))
            co_return sign_in_error(SignInFailure::bad_profile_state);
        root.protection = ProtectionMode::Keyring;
    }
    if (!write_active_account(root.path, *number))
        co_return sign_in_error(SignInFailure::bad_profile_state);
    root.active_account = *number;
    co_return std::move(*session);
}

SignInResult<StoreKey> load_store_key(const std::filesystem::path& profile_root,
                                      std::uint64_t account_number,
                                      const ProtectionKeySource& key_source,
                                      KeyringDeadline deadline) {
    auto store = open_account_store(profile_root, account_number);
    // A session keeps its store locked for its whole life, while the profile's own lock goes
    // with its start: a store held elsewhere is a profile open in another instance.
    if (!store)
        return sign_in_error(store.error() == StoreFailure::store_locked
                                 ? SignInFailure::profile_in_use
                                 : SignInFailure::bad_profile_state);
    auto key = key_source.read_key(store->account_dir, deadline);
    if (!key)
        return sign_in_error(SignInFailure::keyring_failure, keyring_code(key.error()));
    return StoreKey{std::move(*store), std::move(*key)};
}

asio::awaitable<SignInResult<AccountSession>>
unlock_account(std::optional<TrustRoot> trust_root,
               std::chrono::steady_clock::duration keyring_timeout, ProfileRoot& root,
               std::shared_ptr<const ProtectionKeySource> key_source,
               const WorkerRuntime& runtime) {
    if (root.protection != ProtectionMode::Keyring || !key_source)
        co_return sign_in_error(SignInFailure::protection_mismatch);
    if (!root.active_account)
        co_return sign_in_error(SignInFailure::out_of_place);
    const std::uint64_t number = *root.active_account;

    // The keyring may wait on a prompt nobody answers on a headless session: the read gets the
    // same deadline, so that the abandoned job lets go of the account store soon after.
    const auto deadline = deadline_after(keyring_timeout);
    auto handoff = std::make_shared<StoreHandoff>();
    auto job = [path = root.path, number, source = key_source, deadline,
                handoff]() -> SignInResult<mx::SecretBuffer> {
        auto loaded = load_store_key(path, number, *source, deadline);
        if (!loaded)
            return std::unexpected(loaded.error());
        handoff->give(std::move(loaded->store));
        return std::move(loaded->key);
    };
    auto bounded = with_deadline(deadline, run_blocking(runtime, std::move(job)));
    std::optional<SignInResult<mx::SecretBuffer>> loaded;
    bool stopping = false;
    bool job_failed = false;
    try {
        loaded = co_await std::move(bounded);
    } catch (const boost::system::system_error& error) {
        // Our own cancellation (the worker stopping) goes on up; a job that failed is 14.
        stopping = error.code() == asio::error::operation_aborted;
        job_failed = !stopping;
    } catch (const std::exception&) {
        job_failed = true;
    }
    std::optional<AccountStore> store = handoff->take();
    if (stopping)
        throw boost::system::system_error(asio::error::operation_aborted);
    if (job_failed || !loaded)
        co_return sign_in_error(SignInFailure::keyring_failure);
    if (!*loaded)
        co_return std::unexpected(loaded->error());
    if (!store)
        co_return sign_in_error(SignInFailure::bad_profile_state);

    auto request = restore_request(root.path, number, std::move(**loaded), std::move(trust_root));
    if (!request)
        co_return std::unexpected(request.error());
    auto restoring = restore_opened_account(std::move(*store), std::move(*request), runtime);
    co_return co_await std::move(restoring);
}

} // namespace pomeli::engine
