// Another program using the same keyring as the code under test: makes items the way other
// tools might, inspects them, and locks and unlocks collections. For *_keyring_test programs.
#pragma once

#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pomeli::engine::test {

using Attributes = std::map<std::string, std::string>;

// The password run-with-keyring gives the throwaway "login" collection.
inline constexpr std::string_view login_password = "test-password";
inline constexpr std::string_view session_collection =
    "/org/freedesktop/secrets/collection/session";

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

} // namespace pomeli::engine::test
