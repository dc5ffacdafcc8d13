// Fetching one avatar for the desktop: from the account's avatar directory when it is there,
// else as a small server thumbnail, at most four downloads at a time and never two of the same
// avatar, kept on disk only when it decodes within the avatar limits.
#pragma once

#include "zidaru-zozado/src/profile/account_store.hpp"
#include "zidaru-zozado/src/profile/avatar_files.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pomeli::mx {
class Client;
class ContentUri;
} // namespace pomeli::mx

namespace pomeli::engine {

class AsyncMutex;

inline constexpr std::size_t avatar_download_permits = 4;
inline constexpr std::uint32_t avatar_thumbnail_side = 96;
inline constexpr std::chrono::seconds avatar_download_timeout{15};

// What one fetch answers: the URI it was asked for, the picture when there is one, and whether
// asking again later may help (a download failure that may pass).
struct AvatarReply {
    std::string uri;
    std::optional<AvatarImage> image;
    bool retry = false;
};

// The caller's end of its reply channel; a reply to a receiver that is gone is dropped there.
using AvatarReplySink = std::function<void(AvatarReply)>;

// The avatar cache of one account: its files, and the download permits and per-avatar locks
// its fetches share. Used only on the session's runtime thread.
class AvatarCache {
  public:
    explicit AvatarCache(std::shared_ptr<AvatarFiles> files);
    ~AvatarCache();
    AvatarCache(const AvatarCache&) = delete;
    AvatarCache& operator=(const AvatarCache&) = delete;

    AvatarFiles& files() { return *files_; }

    struct Permits;
    Permits& permits() { return *permits_; }
    // The lock of one avatar name, made on first use; forget_lock drops it once no fetch holds
    // or waits for it.
    std::shared_ptr<AsyncMutex> lock_for(const std::string& name);
    void forget_lock(const std::string& name, const std::shared_ptr<AsyncMutex>& lock);
    std::size_t locks_held() const { return locks_.size(); }

  private:
    std::shared_ptr<AvatarFiles> files_;
    std::unique_ptr<Permits> permits_;
    std::map<std::string, std::shared_ptr<AsyncMutex>, std::less<>> locks_;
};

// The file name of an avatar: the server name with ":", "[" and "]" made "_", "-", the media ID.
std::string avatar_file_name(const mx::ContentUri& uri);

// One avatar, replied to exactly once through `reply`. Decoding runs on `pool`.
boost::asio::awaitable<void> run_avatar_fetch(std::shared_ptr<AvatarCache> cache,
                                              std::shared_ptr<mx::Client> client,
                                              boost::asio::any_io_executor pool, std::string uri,
                                              AvatarReplySink reply);

} // namespace pomeli::engine
