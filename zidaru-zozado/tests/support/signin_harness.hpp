// What the sign-in tests share: a fixture homeserver with one registered user, a profile root in
// a scratch directory, the engine's runtime, the sign-in view's side of the channels, and
// checks that a failed attempt left nothing behind.
#pragma once

#include "zidaru-zozado/src/profile/protection_key.hpp"
#include "zidaru-zozado/src/session/start_session.hpp"
#include "zidaru-zozado/tests/support/engine_runtime.hpp"

#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pomeli::engine::test {

inline constexpr std::string_view user_localpart = "anna";
inline constexpr std::string_view user_password = "correct horse battery staple";
inline constexpr std::string_view local_passphrase = "a local passphrase of some length";

// A key source that stands in for the keyring: keys in memory, failures and delays on request.
class MemoryKeySource final : public ProtectionKeySource {
  public:
    std::expected<mx::SecretBuffer, KeyringFailure>
    create_key(const std::filesystem::path& account_dir, KeyringDeadline deadline) const override;
    std::expected<mx::SecretBuffer, KeyringFailure>
    read_key(const std::filesystem::path& account_dir, KeyringDeadline deadline) const override;
    KeyringResult delete_keys(std::uint64_t account_number,
                              const std::filesystem::path& account_dir,
                              KeyringDeadline deadline) const override;

    std::optional<KeyringFailure> create_fails;
    std::atomic<int> read_delay_ms{0};
    mutable std::mutex mutex;
    mutable std::vector<std::pair<std::string, std::string>> keys; // directory, key
    mutable int deletes = 0;
};

class SignInHarness {
  public:
    explicit SignInHarness(testing::FixtureHomeserverOptions options = {});

    testing::FixtureHomeserver server;
    testing::TempDir temp;
    std::filesystem::path root;
    std::string user_id;
    EngineRuntime engine;

    std::string homeserver() const { return server.base_url(); }
    TrustRoot trust_root() const;
    std::filesystem::path account_dir(std::uint64_t number) const;

    // The devices the fixture knows for the user.
    std::size_t device_count() const;
    // Only the profile root's own files are left: no account directory or sibling.
    bool no_account_left() const;
};

// The sign-in view's side of a running start_account_session.
class ViewSide {
  public:
    ViewSide(EngineRuntime& engine, SignInLink link) : engine_(engine), link_(std::move(link)) {}

    // The next sign-in event, pumping the engine meanwhile; nothing after the bound.
    std::optional<SignInEvent> next_event(std::chrono::seconds bound = std::chrono::seconds(60));
    std::optional<RecoverySetupResult>
    next_setup(std::chrono::seconds bound = std::chrono::seconds(60));
    // Offers the request until the channel takes it; false when it is closed.
    bool send(SignInRequest request);
    void close() { link_ = SignInLink{}; }
    SignInLink& link() { return link_; }

  private:
    EngineRuntime& engine_;
    SignInLink link_;
};

signin_request::SignInWithPassphrase passphrase_sign_in(const SignInHarness& h,
                                                        std::string_view password = user_password);
signin_request::SignInWithKeyring keyring_sign_in(const SignInHarness& h,
                                                  std::string_view password = user_password);

} // namespace pomeli::engine::test
