// Building the account's client.
#include "zidaru-zozado/src/session/client_build.hpp"

#include "matrix-client/src/client/client.hpp"
#include "zidaru-zozado/src/profile/private_files.hpp"

#include <utility>

namespace pomeli::engine {

// A mode of 0040700 passes, and so does 0042700 because the mask drops the set-group-ID bit;
// 0040750 fails.
bool account_dir_usable(const std::filesystem::path& dir) {
    auto info = lstat_path(dir);
    if (!info)
        return false;
    // The type and the nine permission bits only: set-ID and sticky bits are not looked at.
    if ((info->st_mode & 0170777) != (S_IFDIR | 0700))
        return false;
    // The path tests come first, so check_store_tree runs only on an absolute, canonical path.
    return is_absolute_path(dir) && is_canonical_path(dir) && check_store_tree(dir);
}

// secret, store and runtime are references and are read only before the co_await; http and
// homeserver are taken by value and moved into the builder.
asio::awaitable<std::expected<std::shared_ptr<mx::Client>, RestoreFailure>>
build_sdk_client(const mx::SecretBuffer& secret, const AccountStore& store, mx::Url homeserver,
                 std::shared_ptr<mx::HttpClient> http, const WorkerRuntime& runtime,
                 std::optional<mx::StoreKey> key) {
    const auto local = std::unexpected(RestoreFailure::local);
    if (!account_dir_usable(store.account_dir))
        co_return local;
    mx::ClientBuilder builder;
    builder.homeserver(std::move(homeserver))
        .http_client(std::move(http))
        .request_timeout(client_request_timeout)
        .sqlite_stores(store.account_dir, secret)
        .blocking_executor(runtime.blocking_executor());
    if (key)
        builder.store_key(std::move(*key));
    auto building = builder.build();
    auto built = co_await std::move(building);
    // The builder's own error is dropped here, so callers see local whatever the cause.
    if (!built)
        co_return local;
    co_return std::move(*built);
}

// RestoreFailure values end at 9, so 255 cannot be mistaken for one.
std::uint8_t subscribe_event_cache(const std::shared_ptr<mx::Client>& client) {
    if (!client || !client->subscribe_event_cache())
        return static_cast<std::uint8_t>(RestoreFailure::local);
    return 255;
}

} // namespace pomeli::engine
