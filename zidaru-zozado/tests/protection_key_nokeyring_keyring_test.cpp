// Protection keys on a session bus without a Secret Service, and with one that never answers.
// Runs only under POMELI_KEYRING=none (a bus that starts no services); the launcher's keyring
// run of the same program skips it.
#include "zidaru-zozado/src/profile/keyring.hpp"
#include "zidaru-zozado/src/profile/protection_key.hpp"

#include "testing/temp_dir.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string_view>

namespace pomeli::engine {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Each test gets two fresh profile directories, one standing for an earlier profile and one for
// the current, both holding account-1. The directories exist before SetUp() runs, and a skip there
// keeps the test body from running, so no keyring call is made on a bus that has a service.
class NoSecretService : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* mode = std::getenv("POMELI_KEYRING");
        // The null check has to come first, since building a string_view from a null pointer is
        // undefined.
        if (mode == nullptr || std::string_view(mode) != "none")
            GTEST_SKIP() << "needs a bus without a Secret Service (POMELI_KEYRING=none)";
        fs::create_directory(earlier / "account-1");
        fs::create_directory(current / "account-1");
    }

    testing::TempDir earlier;
    testing::TempDir current;
    // Must stay declared after current: default initialisers run in declaration order, and this
    // one reads that directory's path.
    fs::path account = current / "account-1";
};

// ASSERT_FALSE leaves only this helper on failure, which is enough to keep error() from being read
// off a result that holds none.
void expect_unusable(const KeyringResult& result) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), KeyringFailure::unusable);
}

// Accepts a result of whatever value type, so calls that would give back a key are checked by
// their error alone.
template <typename T> void expect_unusable(const std::expected<T, KeyringFailure>& result) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), KeyringFailure::unusable);
}

TEST_F(NoSecretService, EveryOperationReportsTheKeyringUnusable) {
    KeyringKeySource source;
    expect_unusable(source.create_key(account, std::nullopt));
    expect_unusable(source.read_key(account, std::nullopt));
    expect_unusable(read_protection_key("yorv", account));
    expect_unusable(keyring_lookup("pomeli", std::uint64_t{1}));
    // The temporary buffer lives until the end of the full expression, so the bytes stay valid for
    // the whole call.
    expect_unusable(keyring_store(account, mx::SecretBuffer::copy_of(key).bytes()));
    expect_unusable(delete_keyring_items(account));
    expect_unusable(delete_keyring_items(std::uint64_t{1}));
    expect_unusable(delete_account_keyring_items(1, account));

    // The legacy checks have no error to expect here: they answer as if no old key existed, with
    // false, a count of 0, and a copy that succeeds having copied 0 keys.
    EXPECT_FALSE(legacy_key_only(earlier / "account-1", account));
    EXPECT_EQ(has_legacy_profile_key(earlier.path(), current.path()), 0u);
    auto copied = copy_legacy_profile_keys(earlier.path(), current.path());
    ASSERT_TRUE(copied);
    EXPECT_EQ(*copied, 0u);
}

// Holds the Secret Service's name on the bus and swallows every call made to it, like a
// service stuck behind a prompt that nobody will ever answer.
class SilentSecretService {
  public:
    // Opens a connection of its own, apart from the process's shared one, so the filter affects
    // only calls addressed to this fake service. Failures are recorded with ADD_FAILURE because
    // gtest's fatal assertions cannot be used in a constructor.
    SilentSecretService() {
        GError* error = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            std::getenv("DBUS_SESSION_BUS_ADDRESS"),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (error) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return;
        }
        // Installed before the name is requested, so no call can reach the name while it is
        // unfiltered.
        g_dbus_connection_add_filter(connection_, swallow_calls, nullptr, nullptr);
        // The reply to this call still arrives, because the filter drops incoming method calls and
        // a reply is a different message type.
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (error) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return;
        }
        guint32 outcome = 0;
        g_variant_get(reply, "(u)", &outcome);
        g_variant_unref(reply);
        EXPECT_EQ(outcome, 1u) << "could not own the Secret Service name";
    }
    SilentSecretService(const SilentSecretService&) = delete;
    SilentSecretService& operator=(const SilentSecretService&) = delete;
    // Closing the connection makes the bus release the name. The pointer is null when connecting
    // failed, and then there is nothing to close.
    ~SilentSecretService() {
        if (connection_) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
    }

  private:
    // GDBus hands the filter ownership of the message. Returning null drops it, so it must be
    // unreferenced first, and the caller is left waiting with neither a reply nor an error.
    static GDBusMessage* swallow_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                       gpointer) {
        if (incoming &&
            g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            g_object_unref(message);
            return nullptr;
        }
        return message;
    }

    GDBusConnection* connection_ = nullptr;
};

TEST_F(NoSecretService, ADeadlineEndsACallThatTheServiceNeverAnswers) {
    SilentSecretService silent;
    struct Case {
        std::string_view name;
        std::function<KeyringResult(KeyringDeadline)> call;
    };
    const fs::path dir = account;
    const Case cases[] = {
        {"create",
         [&](KeyringDeadline d) -> KeyringResult {
             auto r = create_protection_key(dir, d);
             // Drops the key and keeps only success or the error, so all three operations fit one
             // call signature.
             return r ? KeyringResult{} : std::unexpected(r.error());
         }},
        {"read",
         [&](KeyringDeadline d) -> KeyringResult {
             auto r = read_current_protection_key(dir, d);
             return r ? KeyringResult{} : std::unexpected(r.error());
         }},
        {"delete", [&](KeyringDeadline d) { return delete_keyring_items(dir, d); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each case: a deadline shared by the loop would already have passed when
        // the second case began.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        // The async policy forces a separate thread; a deferred call would not start until get(),
        // and wait_for() would never report it ready.
        auto outcome = std::async(std::launch::async, c.call, deadline);
        // Without the deadline the call would wait for D-Bus's own 25 s time-out; this bound
        // only keeps a broken deadline from hanging the test.
        ASSERT_EQ(outcome.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        expect_unusable(outcome.get());
    }
}

} // namespace
} // namespace pomeli::engine
