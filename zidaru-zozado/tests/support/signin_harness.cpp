// The sign-in tests' shared parts.
#include "zidaru-zozado/tests/support/signin_harness.hpp"

#include "zidaru-zozado/src/profile/profile_root.hpp"

#include <algorithm>
#include <thread>

namespace pomeli::engine::test {

// Plays the view's end of a sign-in and checks the outcome on the fixture server and on disk.
// SignInHarness registers its user when built, and the request helpers take the homeserver and
// user ID from it. ViewSide sends and receives by pumping the engine until a channel answers or
// closes, or the wait ends. MemoryKeySource holds keys by account directory, its list guarded by
// one mutex.
std::expected<mx::SecretBuffer, KeyringFailure>
MemoryKeySource::create_key(const std::filesystem::path& account_dir, KeyringDeadline) const {
    // Read before the lock is taken, so set it before another thread can ask for a key.
    if (create_fails)
        return std::unexpected(*create_fails);
    std::lock_guard lock(mutex);
    // The letter follows the number of stored keys: the first key is 64 times 'a', the third 64
    // times 'c', and the seventh is 'a' again.
    const std::string key(64, static_cast<char>('a' + keys.size() % 6));
    keys.emplace_back(account_dir.native(), key);
    return mx::SecretBuffer::copy_of(key);
}

std::expected<mx::SecretBuffer, KeyringFailure>
MemoryKeySource::read_key(const std::filesystem::path& account_dir, KeyringDeadline) const {
    // Sleeping before taking the lock keeps a slow read from holding up a create or delete on
    // another thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(read_delay_ms.load()));
    std::lock_guard lock(mutex);
    // The first match wins: a second key created for the same directory is stored but not returned
    // while the older one is there.
    for (const auto& [dir, key] : keys)
        if (dir == account_dir.native())
            return mx::SecretBuffer::copy_of(key);
    return std::unexpected(KeyringFailure::no_item);
}

KeyringResult MemoryKeySource::delete_keys(std::uint64_t, const std::filesystem::path& account_dir,
                                           KeyringDeadline) const {
    std::lock_guard lock(mutex);
    // Counts calls, including those that find no key to erase.
    ++deletes;
    std::erase_if(keys, [&](const auto& entry) { return entry.first == account_dir.native(); });
    return {};
}

SignInHarness::SignInHarness(testing::FixtureHomeserverOptions options)
    : server(std::move(options)), root(temp / "profile") {
    user_id = server.register_user(user_localpart, user_password);
}

TrustRoot SignInHarness::trust_root() const {
    const auto& pem = server.ca_pem();
    return TrustRoot(pem.begin(), pem.end());
}

std::filesystem::path SignInHarness::account_dir(std::uint64_t number) const {
    return account_dir_path(root, number);
}

std::size_t SignInHarness::device_count() const {
    return server.devices(user_id).size();
}

bool SignInHarness::no_account_left() const {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(root, error)) {
        if (entry.path().filename().native().starts_with("account-"))
            return false;
    }
    // A root that cannot be opened gives an empty loop with error set, so a missing root answers
    // false instead of passing as one without accounts.
    return !error;
}

std::optional<SignInEvent> ViewSide::next_event(std::chrono::seconds bound) {
    std::optional<SignInEvent> event;
    engine_.pump_until(
        [&] {
            auto got = link_.events.try_recv();
            if (got)
                event = std::move(*got);
            // An empty channel keeps the wait going; a closed one ends it at once. Both closing
            // and running out of time return nothing, so the caller cannot tell them apart.
            return event.has_value() || (!got && got.error() == TryRecvError::closed);
        },
        bound);
    return event;
}

std::optional<RecoverySetupResult> ViewSide::next_setup(std::chrono::seconds bound) {
    std::optional<RecoverySetupResult> result;
    engine_.pump_until(
        [&] {
            // Only the setup channel is read here, so sign-in events that arrive meanwhile stay
            // queued for next_event.
            auto got = link_.setup_results.try_recv();
            if (got)
                result = std::move(*got);
            return result.has_value() || (!got && got.error() == TryRecvError::closed);
        },
        bound);
    return result;
}

bool ViewSide::send(SignInRequest request) {
    bool taken = false;
    bool closed = false;
    engine_.pump_until([&] {
        auto sent = link_.requests.try_send(std::move(request));
        if (sent) {
            taken = true;
            return true;
        }
        // A refused send hands the request back inside the error. It must be restored, or the next
        // round would send a moved-from value.
        request = std::move(sent.error().message);
        closed = sent.error().reason == TrySendReason::closed;
        return closed;
    });
    return taken;
}

signin_request::SignInWithPassphrase passphrase_sign_in(const SignInHarness& h,
                                                        std::string_view password) {
    return {h.homeserver(), h.user_id, mx::SecretBuffer::copy_of(password),
            mx::SecretBuffer::copy_of(local_passphrase)};
}

signin_request::SignInWithKeyring keyring_sign_in(const SignInHarness& h,
                                                  std::string_view password) {
    return {h.homeserver(), h.user_id, mx::SecretBuffer::copy_of(password)};
}

} // namespace pomeli::engine::test
