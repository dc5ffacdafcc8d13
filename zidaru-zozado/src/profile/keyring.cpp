// Keyring items of store protection keys over the Secret Service, through libsecret's
// blocking calls on D-Bus object paths, so that every item carries exactly our attributes.
#include "zidaru-zozado/src/profile/keyring.hpp"

#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stop_token>
#include <string>
#include <thread>

namespace pomeli::engine {
namespace {

constexpr const char* service_bus_name = "org.freedesktop.secrets";
// The only session algorithm we accept: with "plain" the keys would cross the bus in the clear.
constexpr std::string_view encrypted_session_algorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
constexpr const char* default_alias = "default";
constexpr const char* key_content_type = "text/plain";
constexpr std::size_t protection_key_length = 64;

// unique_ptr skips its deleter for null, so results and errors that libsecret left null can be
// wrapped without a test. This holds for the deleters below too.
struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};
struct GStrvFree {
    void operator()(gchar** strings) const { g_strfreev(strings); }
};
struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct GHashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct GVariantUnref {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};

using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using CancellablePtr = std::unique_ptr<GCancellable, GObjectUnref>;
using CharPtr = std::unique_ptr<gchar, GFree>;
using StrvPtr = std::unique_ptr<gchar*, GStrvFree>;
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using HashTablePtr = std::unique_ptr<GHashTable, GHashTableUnref>;
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// A secret handed to libsecret in memory that is wiped when libsecret lets it go. The length
// sits in front of the bytes because the release callback gets only the data pointer.
void wipe_and_free_secret(gpointer data) {
    // Steps back from the data pointer to the start of the block that secret_value_of allocated;
    // that is the address g_free needs.
    auto* base = static_cast<unsigned char*>(data) - sizeof(std::size_t);
    std::size_t length = 0;
    std::memcpy(&length, base, sizeof length);
    // Wiped before the free, while the block is still ours. On a 64-bit platform a 64-byte key
    // clears 8 + 64 = 72 bytes; the 73rd is the closing zero.
    mx::secure_zero(base, sizeof(std::size_t) + length);
    g_free(base);
}

SecretValuePtr secret_value_of(std::span<const std::uint8_t> key) {
    // Layout: length, key bytes, one closing zero. g_malloc ends the program when memory runs out,
    // so the result needs no test, and it pairs with the g_free in the release callback.
    auto* base = static_cast<unsigned char*>(g_malloc(sizeof(std::size_t) + key.size() + 1));
    const std::size_t length = key.size();
    std::memcpy(base, &length, sizeof length);
    unsigned char* data = base + sizeof(std::size_t);
    if (!key.empty())
        std::memcpy(data, key.data(), key.size());
    // The closing zero lies outside the length passed on; it lets the value be read as a C string
    // as well.
    data[key.size()] = 0;
    return SecretValuePtr(secret_value_new_full(reinterpret_cast<gchar*>(data), key.size(),
                                                key_content_type, wipe_and_free_secret));
}

// Cancels a keyring call at its deadline from a watcher thread: a prompt the user never sees
// (a headless session, a prompter that cannot start) would otherwise hold the caller forever.
class DeadlineWatch {
  public:
    DeadlineWatch(GCancellable* cancellable, KeyringDeadline deadline) {
        // No deadline means no watcher, and the calls may then wait as long as the service does.
        if (!deadline)
            return;
        // A deadline already past cancels at once without a thread, so the calls that follow fail
        // instead of starting.
        if (std::chrono::steady_clock::now() >= *deadline) {
            g_cancellable_cancel(cancellable);
            return;
        }
        watcher_ = std::jthread([this, cancellable, at = *deadline](std::stop_token stop) {
            std::unique_lock lock(mutex_);
            // The predicate is constantly false, so spurious wake-ups go back to waiting and the
            // call returns false both at the deadline and on a stop. The stop test tells them
            // apart: cancelling is for the deadline.
            if (!wake_.wait_until(lock, stop, at, [] { return false; }) && !stop.stop_requested())
                g_cancellable_cancel(cancellable);
        });
    }
    DeadlineWatch(const DeadlineWatch&) = delete;
    DeadlineWatch& operator=(const DeadlineWatch&) = delete;
    ~DeadlineWatch() {
        if (watcher_.joinable()) {
            // The request wakes the wait through its stop token, so a call that ends early does
            // not sit out the rest of its deadline. The join ensures the thread no longer uses the
            // cancellable when its owner frees it.
            watcher_.request_stop();
            watcher_.join();
        }
    }

  private:
    std::mutex mutex_;
    std::condition_variable_any wake_;
    // Declared last: the thread uses mutex_ and wake_, so they must exist before it and outlive
    // it.
    std::jthread watcher_;
};

// One keyring operation: its own main context (so the service proxy's signal handling never
// lands on the thread's default context, which may be the UI's), its own cancellation, and
// its own connection to the Secret Service with an encrypted session, all gone at its end.
class KeyringCall {
  public:
    explicit KeyringCall(KeyringDeadline deadline)
        : context_(g_main_context_new()), cancellable_(g_cancellable_new()),
          watch_(cancellable_.get(), deadline) {
        // The object has to be destroyed on the thread that made it, because this push and the pop
        // in the destructor act on that thread's own stack of contexts.
        g_main_context_push_thread_default(context_);
    }
    KeyringCall(const KeyringCall&) = delete;
    KeyringCall& operator=(const KeyringCall&) = delete;
    ~KeyringCall() {
        // The service goes first, while its context is still pushed and can be run for the
        // leftovers of its shutdown.
        service_.reset();
        // Let the proxy finish unsubscribing before its context goes.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    bool open() {
        GError* raw_error = nullptr;
        // Opens a separate instance, not libsecret's shared default one, and negotiates the
        // session within the same call.
        service_.reset(secret_service_open_sync(SECRET_TYPE_SERVICE, service_bus_name,
                                                SECRET_SERVICE_OPEN_SESSION, cancellable(),
                                                &raw_error));
        // Taken over at once, so that both returns below free it. The other libsecret calls follow
        // the same pattern: raw pointers out, wrapped before the first test.
        ErrorPtr error(raw_error);
        if (!service_ || error)
            return false;
        // Null is tested first, since comparing a null pointer with a string_view is undefined. A
        // service that agreed on another algorithm counts as not open, and the callers then stop
        // before a key is sent or read.
        const gchar* algorithm = secret_service_get_session_algorithms(service_.get());
        return algorithm != nullptr && algorithm == encrypted_session_algorithm;
    }

    SecretService* service() const { return service_.get(); }
    GCancellable* cancellable() const { return cancellable_.get(); }

  private:
    GMainContext* context_;
    CancellablePtr cancellable_;
    // cancellable_ is declared above it, so it exists when the watcher starts and is freed after
    // the watcher has been joined.
    DeadlineWatch watch_;
    ServicePtr service_;
};

struct SearchResult {
    StrvPtr unlocked;
    StrvPtr locked;
};

std::size_t count_of(const StrvPtr& paths) {
    return paths ? g_strv_length(paths.get()) : 0;
}

std::expected<SearchResult, KeyringFailure> search_items(KeyringCall& call,
                                                         const KeyringAttributes& attributes) {
    // Borrowed pointers: the attribute strings outlive the call.
    HashTablePtr table(g_hash_table_new(g_str_hash, g_str_equal));
    for (const auto& [name, value] : attributes)
        g_hash_table_insert(table.get(), const_cast<char*>(name.c_str()),
                            const_cast<char*>(value.c_str()));
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    GError* raw_error = nullptr;
    // Without a schema the search goes by the given attributes alone. It returns paths divided by
    // lock state and reads no secret, so nothing has to be unlocked for it.
    const gboolean ok = secret_service_search_for_dbus_paths_sync(
        call.service(), nullptr, table.get(), call.cancellable(), &unlocked, &locked, &raw_error);
    SearchResult result{StrvPtr(unlocked), StrvPtr(locked)};
    ErrorPtr error(raw_error);
    // A call cancelled at the deadline ends here too and is reported as unusable.
    if (!ok || error)
        return std::unexpected(KeyringFailure::unusable);
    return result;
}

bool is_protection_key(std::span<const std::uint8_t> secret) {
    return secret.size() == protection_key_length &&
           std::all_of(secret.begin(), secret.end(),
                       [](std::uint8_t c) { return g_ascii_isxdigit(static_cast<gchar>(c)); });
}

std::expected<mx::SecretBuffer, KeyringFailure> read_secret(KeyringCall& call, const char* item) {
    GError* raw_error = nullptr;
    SecretValuePtr value(secret_service_get_secret_for_dbus_path_sync(
        call.service(), item, call.cancellable(), &raw_error));
    ErrorPtr error(raw_error);
    if (!value || error)
        return std::unexpected(KeyringFailure::unusable);
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    auto secret = mx::SecretBuffer::copy_of(
        std::span(reinterpret_cast<const std::uint8_t*>(data), data ? length : 0));
    // The value holds the only other copy of the decrypted key; wipe it before libsecret
    // hands the memory back to the allocator.
    mx::secure_zero(const_cast<gchar*>(data), data ? length : 0);
    return secret;
}

std::expected<bool, KeyringFailure> collection_locked(KeyringCall& call, const char* collection) {
    GDBusProxy* proxy = G_DBUS_PROXY(call.service());
    GError* raw_error = nullptr;
    // Asks for the property directly, over the connection of the service proxy. The -1 stands for
    // the default D-Bus time-out; the cancellable can end the call earlier.
    VariantPtr reply(g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), collection,
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, call.cancellable(), &raw_error));
    ErrorPtr error(raw_error);
    if (!reply || error)
        return std::unexpected(KeyringFailure::unusable);
    GVariant* boxed = nullptr;
    // The reply is a tuple around a variant around the boolean. Unpacking v gives a new reference,
    // which locked takes over.
    g_variant_get(reply.get(), "(v)", &boxed);
    VariantPtr locked(boxed);
    // The type is checked because g_variant_get_boolean requires a boolean, and the service
    // decides what it puts in the variant.
    if (!locked || !g_variant_is_of_type(locked.get(), G_VARIANT_TYPE_BOOLEAN))
        return std::unexpected(KeyringFailure::unusable);
    return g_variant_get_boolean(locked.get()) != FALSE;
}

KeyringResult create_item(KeyringCall& call, const char* collection,
                          const KeyringAttributes& attributes, std::span<const std::uint8_t> key) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    for (const auto& [name, value] : attributes)
        g_variant_builder_add(&builder, "{ss}", name.c_str(), value.c_str());
    // The keys are string literals and must not be freed; the values are variants the table owns
    // and releases.
    HashTablePtr properties(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, [](gpointer v) {
        g_variant_unref(static_cast<GVariant*>(v));
    }));
    const std::string label(keyring_item_label);
    // A new variant has a floating reference. g_variant_ref_sink turns it into a real one, which
    // the table's unref later balances.
    g_hash_table_insert(properties.get(), const_cast<char*>("org.freedesktop.Secret.Item.Label"),
                        g_variant_ref_sink(g_variant_new_string(label.c_str())));
    g_hash_table_insert(properties.get(),
                        const_cast<char*>("org.freedesktop.Secret.Item.Attributes"),
                        g_variant_ref_sink(g_variant_builder_end(&builder)));
    SecretValuePtr value = secret_value_of(key);
    GError* raw_error = nullptr;
    // SECRET_ITEM_CREATE_NONE asks for a new item, not for the replacement of one with equal
    // attributes. The returned path serves here just as the sign of success.
    CharPtr item(secret_service_create_item_dbus_path_sync(
        call.service(), collection, properties.get(), value.get(), SECRET_ITEM_CREATE_NONE,
        call.cancellable(), &raw_error));
    ErrorPtr error(raw_error);
    if (!item || error)
        return std::unexpected(KeyringFailure::unusable);
    return {};
}

} // namespace

std::expected<KeyringAttributes, KeyringFailure> keyring_attributes(std::string_view application,
                                                                    const KeyringAccount& account) {
    KeyringAttributes attributes{{"application", std::string(application)},
                                 {"purpose", std::string(keyring_purpose)}};
    // An account is named by directory or by number, under different attribute names, so a search
    // by one does not look for the other. Account 7 gives account-id = 7.
    if (const auto* path = std::get_if<std::filesystem::path>(&account)) {
        const std::string& text = path->native();
        // D-Bus strings must be UTF-8; a path that is not would make the call fail anyway.
        if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
            return std::unexpected(KeyringFailure::unusable);
        attributes.emplace_back("account-store", text);
    } else {
        attributes.emplace_back("account-id", std::to_string(std::get<std::uint64_t>(account)));
    }
    return attributes;
}

std::expected<mx::SecretBuffer, KeyringFailure> keyring_lookup(std::string_view application,
                                                               const KeyringAccount& account,
                                                               KeyringDeadline deadline) {
    KeyringCall call(deadline);
    if (!call.open())
        return std::unexpected(KeyringFailure::unusable);
    auto attributes = keyring_attributes(application, account);
    if (!attributes)
        return std::unexpected(attributes.error());
    auto found = search_items(call, *attributes);
    if (!found)
        return std::unexpected(found.error());
    const std::size_t unlocked = count_of(found->unlocked);
    const std::size_t locked = count_of(found->locked);
    // Tested before the lock state: one locked and one unlocked item give ambiguous, not locked,
    // because there is no rule for picking one.
    if (unlocked + locked > 1)
        return std::unexpected(KeyringFailure::ambiguous);
    if (locked == 1)
        return std::unexpected(KeyringFailure::locked);
    if (unlocked == 0)
        return std::unexpected(KeyringFailure::no_item);
    // Index 0 exists: the tests above leave exactly one unlocked item.
    auto secret = read_secret(call, found->unlocked.get()[0]);
    if (!secret)
        return std::unexpected(secret.error());
    if (!is_protection_key(secret->bytes()))
        return std::unexpected(KeyringFailure::ambiguous);
    return secret;
}

KeyringResult keyring_store(const std::filesystem::path& account_dir,
                            std::span<const std::uint8_t> key, KeyringDeadline deadline) {
    KeyringCall call(deadline);
    if (!call.open())
        return std::unexpected(KeyringFailure::unusable);
    GError* raw_error = nullptr;
    CharPtr collection(secret_service_read_alias_dbus_path_sync(call.service(), default_alias,
                                                                call.cancellable(), &raw_error));
    ErrorPtr error(raw_error);
    // libsecret returns null without an error when the alias points to no collection, so both are
    // tested.
    if (!collection || error)
        return std::unexpected(KeyringFailure::unusable);
    auto attributes = keyring_attributes(keyring_application, account_dir);
    if (!attributes)
        return std::unexpected(attributes.error());
    auto found = search_items(call, *attributes);
    if (!found)
        return std::unexpected(found.error());
    // Locked items count too. An existing key is thus left alone, and a second item, which would
    // make keyring_lookup report ambiguous, is not added.
    if (count_of(found->unlocked) + count_of(found->locked) != 0)
        return std::unexpected(KeyringFailure::item_exists);
    auto locked = collection_locked(call, collection.get());
    if (!locked)
        return std::unexpected(locked.error());
    // create_item is not tried on a locked collection, where it could bring up an unlock prompt.
    if (*locked)
        return std::unexpected(KeyringFailure::locked);
    return create_item(call, collection.get(), *attributes, key);
}

KeyringResult delete_keyring_items(const KeyringAccount& account, KeyringDeadline deadline) {
    KeyringCall call(deadline);
    if (!call.open())
        return std::unexpected(KeyringFailure::unusable);
    auto attributes = keyring_attributes(keyring_application, account);
    if (!attributes)
        return std::unexpected(attributes.error());
    auto found = search_items(call, *attributes);
    if (!found)
        return std::unexpected(found.error());
    // Tested before the first deletion, so that one locked item leaves the unlocked ones in place
    // too. Finding no items is a success, so deleting can be repeated.
    if (count_of(found->locked) != 0)
        return std::unexpected(KeyringFailure::locked);
    for (std::size_t i = 0; i < count_of(found->unlocked); ++i) {
        GError* raw_error = nullptr;
        const gboolean deleted = secret_service_delete_item_dbus_path_sync(
            call.service(), found->unlocked.get()[i], call.cancellable(), &raw_error);
        ErrorPtr error(raw_error);
        // Stops at the first failure; items deleted before it stay deleted.
        if (!deleted || error)
            return std::unexpected(KeyringFailure::unusable);
    }
    return {};
}

KeyringResult delete_account_keyring_items(std::uint64_t account_number,
                                           const std::filesystem::path& account_dir,
                                           KeyringDeadline deadline) {
    // Both deletions run whatever the first returns. The deadline is a point in time and so
    // shared: once it has passed, the second call is cancelled at its start.
    const KeyringResult by_number = delete_keyring_items(account_number, deadline);
    const KeyringResult by_path = delete_keyring_items(account_dir, deadline);
    // If both fail, the failure by number is the one reported.
    return by_number ? by_path : by_number;
}

} // namespace pomeli::engine
