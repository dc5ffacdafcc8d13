// Store protection keys against a real gnome-keyring-daemon on a private bus: storing, reading,
// deleting, locked collections, malformed items made by other tools, and the copy of keys left
// by the earlier program.
#include "zidaru-zozado/src/profile/keyring.hpp"
#include "zidaru-zozado/src/profile/protection_key.hpp"

#include "testing/temp_dir.hpp"

#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli::engine {
namespace {

namespace fs = std::filesystem;
using Attributes = std::map<std::string, std::string>;

// The password run-with-keyring gives the throwaway "login" collection.
constexpr std::string_view login_password = "test-password";
constexpr std::string_view session_collection = "/org/freedesktop/secrets/collection/session";

std::string text_of(const mx::SecretBuffer& buffer) {
    return std::string(buffer.view());
}

// Another program using the same keyring: makes items the way other tools might (duplicates,
// odd secrets, other collections), inspects them, and locks and unlocks collections.
class KeyringProbe {
  public:
    KeyringProbe() {
        GError* error = nullptr;
        service_ = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                            SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
        check(error);
        login_ = secret_service_read_alias_dbus_path_sync(service_, "default", nullptr, &error);
        check(error);
    }
    KeyringProbe(const KeyringProbe&) = delete;
    KeyringProbe& operator=(const KeyringProbe&) = delete;
    ~KeyringProbe() {
        g_free(login_);
        g_object_unref(service_);
    }

    std::string login() const { return login_; }

    std::string add_item(std::string_view collection, const Attributes& attributes,
                         std::string_view secret, std::string_view label = "other tool") {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
        for (const auto& [name, value] : attributes)
            g_variant_builder_add(&builder, "{ss}", name.c_str(), value.c_str());
        GHashTable* properties =
            g_hash_table_new_full(g_str_hash, g_str_equal, nullptr,
                                  [](gpointer v) { g_variant_unref(static_cast<GVariant*>(v)); });
        const std::string label_text(label);
        g_hash_table_insert(properties, const_cast<char*>("org.freedesktop.Secret.Item.Label"),
                            g_variant_ref_sink(g_variant_new_string(label_text.c_str())));
        g_hash_table_insert(properties, const_cast<char*>("org.freedesktop.Secret.Item.Attributes"),
                            g_variant_ref_sink(g_variant_builder_end(&builder)));
        SecretValue* value =
            secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        GError* error = nullptr;
        const std::string collection_path(collection);
        gchar* item = secret_service_create_item_dbus_path_sync(
            service_, collection_path.c_str(), properties, value, SECRET_ITEM_CREATE_NONE, nullptr,
            &error);
        secret_value_unref(value);
        g_hash_table_unref(properties);
        check(error);
        std::string path = item;
        g_free(item);
        return path;
    }

    // Every item (locked or not) whose attributes include these.
    std::vector<std::string> find(const Attributes& attributes) {
        GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
        for (const auto& [name, value] : attributes)
            g_hash_table_insert(table, const_cast<char*>(name.c_str()),
                                const_cast<char*>(value.c_str()));
        gchar** unlocked = nullptr;
        gchar** locked = nullptr;
        GError* error = nullptr;
        secret_service_search_for_dbus_paths_sync(service_, nullptr, table, nullptr, &unlocked,
                                                  &locked, &error);
        g_hash_table_unref(table);
        check(error);
        std::vector<std::string> paths;
        for (gchar** list : {unlocked, locked})
            for (gchar** p = list; p && *p; ++p)
                paths.emplace_back(*p);
        g_strfreev(unlocked);
        g_strfreev(locked);
        return paths;
    }

    Attributes attributes_of(const std::string& item) {
        GVariant* value = property(item, "Attributes");
        Attributes attributes;
        GVariantIter iter;
        g_variant_iter_init(&iter, value);
        const gchar* name = nullptr;
        const gchar* text = nullptr;
        while (g_variant_iter_next(&iter, "{&s&s}", &name, &text))
            attributes.emplace(name, text);
        // gnome-keyring adds this one by itself whenever it reloads the login keyring from its
        // file (it keeps an item type there, not a schema); it is not what we sent.
        attributes.erase("xdg:schema");
        g_variant_unref(value);
        return attributes;
    }

    std::string label_of(const std::string& item) {
        GVariant* value = property(item, "Label");
        std::string label = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
        return label;
    }

    // The secret and its content type.
    std::pair<std::string, std::string> secret_of(const std::string& item) {
        GError* error = nullptr;
        SecretValue* value =
            secret_service_get_secret_for_dbus_path_sync(service_, item.c_str(), nullptr, &error);
        check(error);
        gsize length = 0;
        const gchar* data = secret_value_get(value, &length);
        std::pair<std::string, std::string> result{std::string(data, length),
                                                   secret_value_get_content_type(value)};
        secret_value_unref(value);
        return result;
    }

    bool locked(const std::string& collection) {
        GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service_));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", collection.c_str(), "org.freedesktop.DBus.Properties",
            "Get", g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        check(error);
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        const bool result = g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(reply);
        return result;
    }

    void lock(const std::string& collection) {
        const gchar* paths[] = {collection.c_str(), nullptr};
        gchar** locked = nullptr;
        GError* error = nullptr;
        const gint count =
            secret_service_lock_dbus_paths_sync(service_, paths, nullptr, &locked, &error);
        check(error);
        g_strfreev(locked);
        // The daemon locks at once; a prompt here would mean the test cannot run headless.
        ASSERT_EQ(count, 1) << "locking needed a prompt";
    }

    // gnome-keyring's own unlock with the collection password, which needs no prompt.
    void unlock_login() {
        GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service_));
        GError* error = nullptr;
        GVariant* opened = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
            "org.freedesktop.Secret.Service", "OpenSession",
            g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        check(error);
        GVariant* ignored = nullptr;
        const gchar* session = nullptr;
        g_variant_get(opened, "(v&o)", &ignored, &session);
        GVariant* password = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, login_password.data(),
                                                       login_password.size(), 1);
        GVariant* empty = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1);
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
            "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
            g_variant_new("(o(o@ay@ays))", login_, session, empty, password, "text/plain"), nullptr,
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        g_variant_unref(ignored);
        g_variant_unref(opened);
        check(error);
        g_variant_unref(reply);
    }

  private:
    GVariant* property(const std::string& item, const char* name) {
        GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service_));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", item.c_str(), "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.freedesktop.Secret.Item", name), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        check(error);
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
        return value;
    }

    static void check(GError* error) {
        if (error) {
            ADD_FAILURE() << "keyring probe: " << error->message;
            g_error_free(error);
        }
    }

    SecretService* service_ = nullptr;
    gchar* login_ = nullptr;
};

// Locks the default collection for one test and always unlocks it again, so the tests after
// it in this program find the keyring as the launcher left it.
class LockedLogin {
  public:
    explicit LockedLogin(KeyringProbe& probe) : probe_(probe) { probe_.lock(probe_.login()); }
    LockedLogin(const LockedLogin&) = delete;
    LockedLogin& operator=(const LockedLogin&) = delete;
    ~LockedLogin() { probe_.unlock_login(); }

  private:
    KeyringProbe& probe_;
};

Attributes attributes_for(std::string_view application, const fs::path& dir) {
    return {{"application", std::string(application)},
            {"purpose", "sdk-protection-v1"},
            {"account-store", dir.string()}};
}

Attributes attributes_for(std::string_view application, std::uint64_t number) {
    return {{"application", std::string(application)},
            {"purpose", "sdk-protection-v1"},
            {"account-id", std::to_string(number)}};
}

// A number no other test of this program uses, so items filed by number never collide.
std::uint64_t fresh_account_number() {
    static std::uint64_t next = 1000;
    return ++next;
}

constexpr std::string_view upper_key =
    "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
constexpr std::string_view lower_key =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class ProtectionKeys : public ::testing::Test {
  protected:
    testing::TempDir root;
    KeyringProbe probe;
    fs::path account = root / "account-1";
};

TEST_F(ProtectionKeys, ACreatedKeyIsStoredAsOurItemAndReadBack) {
    std::shared_ptr<ProtectionKeySource> source = std::make_shared<KeyringKeySource>();
    auto created = source->create_key(account, std::nullopt);
    ASSERT_TRUE(created) << int(keyring_code(created.error()));
    ASSERT_EQ(created->size(), 64u);
    EXPECT_TRUE(std::all_of(created->view().begin(), created->view().end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    }));

    auto items = probe.find(attributes_for("pomeli", account));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].starts_with(probe.login() + "/"));
    EXPECT_EQ(probe.attributes_of(items[0]), attributes_for("pomeli", account));
    EXPECT_EQ(probe.label_of(items[0]), "Pomeli SDK protection");
    const auto [secret, content_type] = probe.secret_of(items[0]);
    EXPECT_EQ(secret, text_of(*created));
    EXPECT_EQ(content_type, "text/plain");

    auto read = source->read_key(account, std::nullopt);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->equals(*created));
}

TEST_F(ProtectionKeys, TwoKeysForTwoDirectoriesDiffer) {
    auto first = create_protection_key(account);
    auto second = create_protection_key(root / "account-2");
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(first->equals(*second));
}

TEST_F(ProtectionKeys, AnExistingKeyIsNeverReplaced) {
    auto first = create_protection_key(account);
    ASSERT_TRUE(first);
    auto second = create_protection_key(account);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), KeyringFailure::item_exists);
    auto stored = keyring_store(account, mx::SecretBuffer::copy_of(lower_key).bytes());
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), KeyringFailure::item_exists);

    auto read = read_current_protection_key(account);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->equals(*first));
    EXPECT_EQ(probe.find(attributes_for("pomeli", account)).size(), 1u);
}

TEST_F(ProtectionKeys, ReadingWithoutAnItemGivesNoItem) {
    auto read = read_current_protection_key(account);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), KeyringFailure::no_item);
}

TEST_F(ProtectionKeys, OnlyWellFormedSecretsAreKeys) {
    struct Case {
        std::string_view name;
        std::string secret;
        bool accepted;
    };
    const Case cases[] = {
        {"upper-case digits are read as written", std::string(upper_key), true},
        {"lower-case digits", std::string(lower_key), true},
        {"63 digits", std::string(lower_key.substr(1)), false},
        {"65 digits", std::string(lower_key) + "0", false},
        {"64 characters that are not all digits", std::string(lower_key.substr(1)) + "g", false},
        {"64 digits with a space", " " + std::string(lower_key.substr(1)), false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = root / ("account-" + std::to_string(++n));
        probe.add_item(probe.login(), attributes_for("pomeli", dir), c.secret);
        auto read = read_current_protection_key(dir);
        if (c.accepted) {
            ASSERT_TRUE(read);
            EXPECT_EQ(text_of(*read), c.secret);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), KeyringFailure::ambiguous);
        }
    }
}

TEST_F(ProtectionKeys, TwoItemsWithOurAttributesRefuseEveryLookUpAndStore) {
    ASSERT_TRUE(create_protection_key(account));
    probe.add_item(std::string(session_collection), attributes_for("pomeli", account), lower_key);

    auto read = read_current_protection_key(account);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), KeyringFailure::ambiguous);
    auto stored = keyring_store(account, mx::SecretBuffer::copy_of(lower_key).bytes());
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), KeyringFailure::item_exists);
}

TEST_F(ProtectionKeys, ItemsOfOtherApplicationsAndDirectoriesAreNotOurs) {
    probe.add_item(probe.login(), attributes_for("yorv", account), lower_key);
    auto extra = attributes_for("pomeli", root / "account-2");
    extra["purpose"] = "something-else";
    probe.add_item(probe.login(), extra, lower_key);

    auto read = read_current_protection_key(account);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), KeyringFailure::no_item);
    auto legacy = read_protection_key("yorv", account);
    ASSERT_TRUE(legacy);
    EXPECT_EQ(text_of(*legacy), lower_key);
    ASSERT_TRUE(delete_keyring_items(account));
    EXPECT_EQ(probe.find(attributes_for("yorv", account)).size(), 1u);
}

TEST_F(ProtectionKeys, DeletingRemovesEveryUnlockedMatchAndNothingElse) {
    const auto number = fresh_account_number();
    ASSERT_TRUE(create_protection_key(account));
    probe.add_item(std::string(session_collection), attributes_for("pomeli", account), lower_key);
    probe.add_item(probe.login(), attributes_for("pomeli", number), lower_key);
    const fs::path other = root / "account-2";
    ASSERT_TRUE(create_protection_key(other));

    ASSERT_TRUE(delete_keyring_items(account));
    EXPECT_TRUE(probe.find(attributes_for("pomeli", account)).empty());
    EXPECT_EQ(probe.find(attributes_for("pomeli", number)).size(), 1u);
    EXPECT_EQ(probe.find(attributes_for("pomeli", other)).size(), 1u);

    ASSERT_TRUE(delete_keyring_items(number));
    EXPECT_TRUE(probe.find(attributes_for("pomeli", number)).empty());
    // Nothing left to delete is no failure.
    EXPECT_TRUE(delete_keyring_items(account));
    EXPECT_TRUE(delete_keyring_items(number));
}

TEST_F(ProtectionKeys, ALockedDefaultCollectionIsReportedAndNeverUnlocked) {
    const fs::path stored_before = root / "account-9";
    ASSERT_TRUE(create_protection_key(stored_before));
    {
        LockedLogin locked(probe);
        auto created = create_protection_key(account);
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error(), KeyringFailure::locked);

        auto read = read_current_protection_key(stored_before);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), KeyringFailure::locked);

        auto deleted = delete_keyring_items(stored_before);
        ASSERT_FALSE(deleted);
        EXPECT_EQ(deleted.error(), KeyringFailure::locked);
        EXPECT_TRUE(probe.locked(probe.login()));
    }
    EXPECT_TRUE(probe.find(attributes_for("pomeli", account)).empty());
    EXPECT_TRUE(read_current_protection_key(stored_before));
}

TEST_F(ProtectionKeys, OneLockedMatchKeepsEveryMatchFromDeletion) {
    probe.add_item(probe.login(), attributes_for("pomeli", account), lower_key);
    probe.add_item(std::string(session_collection), attributes_for("pomeli", account), lower_key);
    {
        LockedLogin locked(probe);
        auto deleted = delete_keyring_items(account);
        ASSERT_FALSE(deleted);
        EXPECT_EQ(deleted.error(), KeyringFailure::locked);
    }
    EXPECT_EQ(probe.find(attributes_for("pomeli", account)).size(), 2u);
}

TEST_F(ProtectionKeys, AFailedDeleteByNumberStillDeletesByPath) {
    // A sign-in that failed after storing its key: the store's key must go even when the
    // older items filed by number cannot be deleted, or the next sign-in into the same
    // directory would find an item and be refused for good.
    const auto number = fresh_account_number();
    probe.add_item(probe.login(), attributes_for("pomeli", number), lower_key);
    probe.add_item(std::string(session_collection), attributes_for("pomeli", account), lower_key);
    {
        LockedLogin locked(probe);
        auto deleted = delete_account_keyring_items(number, account);
        ASSERT_FALSE(deleted);
        EXPECT_EQ(deleted.error(), KeyringFailure::locked);
        EXPECT_TRUE(probe.find(attributes_for("pomeli", account)).empty());
    }
    EXPECT_EQ(probe.find(attributes_for("pomeli", number)).size(), 1u);
    ASSERT_TRUE(delete_account_keyring_items(number, account));
    EXPECT_TRUE(probe.find(attributes_for("pomeli", number)).empty());
    EXPECT_TRUE(create_protection_key(account));
}

TEST_F(ProtectionKeys, APathThatIsNotUtf8CannotBeAnAttribute) {
    const fs::path bad = root / "account-\xff";
    auto attributes = keyring_attributes("pomeli", bad);
    ASSERT_FALSE(attributes);
    EXPECT_EQ(attributes.error(), KeyringFailure::unusable);
    auto created = create_protection_key(bad);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), KeyringFailure::unusable);

    auto by_number = keyring_attributes("yorv", std::uint64_t{12});
    ASSERT_TRUE(by_number);
    const KeyringAttributes want{
        {"application", "yorv"}, {"purpose", "sdk-protection-v1"}, {"account-id", "12"}};
    EXPECT_EQ(*by_number, want);
}

TEST_F(ProtectionKeys, APassedDeadlineStopsTheCallAndStoresNothing) {
    const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    auto created = create_protection_key(account, past);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), KeyringFailure::unusable);
    EXPECT_TRUE(probe.find(attributes_for("pomeli", account)).empty());

    // A deadline that is not reached changes nothing.
    const auto later = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    auto stored = create_protection_key(account, later);
    ASSERT_TRUE(stored);
    auto read = read_current_protection_key(account, later);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->equals(*stored));
}

TEST(TakeProtectionKey, KeepsKeysOfOneTo4096Bytes) {
    struct Case {
        std::string_view name;
        std::size_t length;
        bool accepted;
    };
    constexpr Case cases[] = {
        {"empty", 0, false},
        {"one byte", 1, true},
        {"a protection key", 64, true},
        {"longest", 4096, true},
        {"one byte too long", 4097, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto taken = take_protection_key(mx::SecretBuffer::copy_of(std::string(c.length, 'k')));
        ASSERT_EQ(taken.has_value(), c.accepted);
        if (c.accepted)
            EXPECT_EQ(taken->size(), c.length);
        else
            EXPECT_EQ(taken.error(), KeyringFailure::no_item);
    }
}

class LegacyKeys : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(earlier.path());
        fs::create_directories(current.path());
    }
    // An account directory of the current root whose earlier counterpart has a key.
    void legacy_account(const std::string& name, std::string_view key,
                        std::string_view collection = {}) {
        fs::create_directory(current / name);
        probe.add_item(collection.empty() ? probe.login() : collection,
                       attributes_for("yorv", earlier / name), key, "earlier");
    }

    testing::TempDir earlier;
    testing::TempDir current;
    KeyringProbe probe;
};

TEST_F(LegacyKeys, OnlyDirectoriesWithAnEarlierKeyAndNoneOfOursQualify) {
    legacy_account("account-1", upper_key);
    legacy_account("account-abc", lower_key);
    // Already has a key of ours.
    legacy_account("account-2", lower_key);
    ASSERT_TRUE(create_protection_key(current / "account-2"));
    // Not account directories.
    probe.add_item(probe.login(), attributes_for("yorv", earlier / "account-file"), lower_key);
    std::ofstream(current / "account-file") << "x";
    legacy_account("other-3", lower_key);
    // No earlier key.
    fs::create_directory(current / "account-4");
    // A link to a directory counts as one.
    fs::create_directory(current / "elsewhere");
    fs::create_directory_symlink(current / "elsewhere", current / "account-link");
    probe.add_item(probe.login(), attributes_for("yorv", earlier / "account-link"), lower_key);

    EXPECT_TRUE(legacy_key_only(earlier / "account-1", current / "account-1"));
    EXPECT_FALSE(legacy_key_only(earlier / "account-2", current / "account-2"));
    EXPECT_FALSE(legacy_key_only(earlier / "account-4", current / "account-4"));
    EXPECT_EQ(has_legacy_profile_key(earlier.path(), current.path()), 3u);
}

TEST_F(LegacyKeys, CopiesKeysAsWrittenAndLeavesTheEarlierItems) {
    legacy_account("account-1", upper_key);
    legacy_account("account-2", lower_key);

    auto copied = copy_legacy_profile_keys(earlier.path(), current.path());
    ASSERT_TRUE(copied);
    EXPECT_EQ(*copied, 2u);

    auto first = read_current_protection_key(current / "account-1");
    auto second = read_current_protection_key(current / "account-2");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(text_of(*first), upper_key);
    EXPECT_EQ(text_of(*second), lower_key);
    auto items = probe.find(attributes_for("pomeli", current / "account-1"));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(probe.attributes_of(items[0]), attributes_for("pomeli", current / "account-1"));
    EXPECT_EQ(probe.label_of(items[0]), "Pomeli SDK protection");
    EXPECT_EQ(probe.find(attributes_for("yorv", earlier / "account-1")).size(), 1u);

    EXPECT_EQ(has_legacy_profile_key(earlier.path(), current.path()), 0u);
    auto again = copy_legacy_profile_keys(earlier.path(), current.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
}

TEST_F(LegacyKeys, ACopyStopsAtTheFirstFailure) {
    // The earlier keys stay readable, but new items go to the default collection, now locked.
    legacy_account("account-1", lower_key, session_collection);
    legacy_account("account-2", lower_key, session_collection);
    LockedLogin locked(probe);
    EXPECT_EQ(has_legacy_profile_key(earlier.path(), current.path()), 2u);
    auto copied = copy_legacy_profile_keys(earlier.path(), current.path());
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), KeyringFailure::locked);
}

TEST_F(LegacyKeys, AnUnreadableCurrentRootHasNothingToCopy) {
    EXPECT_EQ(has_legacy_profile_key(earlier.path(), current / "missing"), 0u);
    auto copied = copy_legacy_profile_keys(earlier.path(), current / "missing");
    ASSERT_TRUE(copied);
    EXPECT_EQ(*copied, 0u);
}

} // namespace
} // namespace pomeli::engine
