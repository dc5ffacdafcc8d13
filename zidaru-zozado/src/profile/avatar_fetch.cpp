// The avatar fetch task and the permits and locks it shares with the other fetches.
#include "zidaru-zozado/src/profile/avatar_fetch.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/blocking.hpp"
#include "matrix-client/src/media/media_source.hpp"
#include "zidaru-zozado/src/media/image_decoding.hpp"
#include "zidaru-zozado/src/profile/private_files.hpp"
#include "zidaru-zozado/src/worker/async_mutex.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <exception>

// GCC 12 takes the coroutine frames of Asio's awaitables here for memory freed by the wrong
// operator delete; they are allocated and freed by the same frame class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::engine {

namespace asio = boost::asio;

// A counting semaphore for coroutines on one thread: waiters are served in order.
struct AvatarCache::Permits {
    struct Waiter {
        // The expiry is the far end of the clock, so the timer serves as a wake-up signal: the
        // wait ends through cancel, not through time.
        explicit Waiter(const asio::any_io_executor& executor)
            : timer(executor, asio::steady_timer::time_point::max()) {}
        asio::steady_timer timer;
        // Tells the two ways of waking apart: true means release passed a permit over, false means
        // the wait itself was cancelled.
        bool granted = false;
    };

    std::size_t available = avatar_download_permits;
    std::deque<std::shared_ptr<Waiter>> waiters;

    asio::awaitable<void> acquire() {
        // A free permit implies an empty queue, because release raises available only when no one
        // waits. A newcomer therefore cannot overtake a waiter here.
        if (available > 0) {
            --available;
            co_return;
        }
        auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
        waiters.push_back(waiter);
        boost::system::error_code woken;
        co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, woken));
        // A cancelled waiter leaves the queue before throwing; otherwise release would hand a
        // permit to a coroutine that is gone, and the count would shrink for good.
        if (!waiter->granted) {
            std::erase(waiters, waiter);
            throw boost::system::system_error(asio::error::operation_aborted);
        }
    }

    void release() {
        if (waiters.empty()) {
            ++available;
            return;
        }
        // The permit goes straight to the first waiter and available stays at 0. With four
        // downloads running and two queued, one release leaves four permits in use and one waiter.
        auto next = std::move(waiters.front());
        waiters.pop_front();
        // Set before the timer is cancelled, since acquire reads it on waking and takes a false
        // value for an abort.
        next->granted = true;
        next->timer.cancel();
    }
};

namespace {

// Gives the permit back on leaving the download block, also when the download throws. It is built
// after acquire has returned, so an aborted wait gives nothing back.
struct PermitHeld {
    AvatarCache::Permits* permits = nullptr;
    ~PermitHeld() {
        if (permits != nullptr)
            permits->release();
    }
};

HttpFailure http_failure_of(const mx::Error& error) {
    switch (error.kind) {
    case mx::ErrorKind::transport:
    case mx::ErrorKind::timeout:
        return {HttpFailure::Kind::transport, 0};
    case mx::ErrorKind::http:
        return {HttpFailure::Kind::status, static_cast<std::uint16_t>(error.http_status)};
    default:
        return {};
    }
}

std::optional<std::vector<std::uint8_t>> read_avatar(const AvatarFiles& files,
                                                     const std::filesystem::path& path) {
    auto content = read_private_file(path, files.fetch_limit);
    if (!content)
        return std::nullopt;
    return std::vector<std::uint8_t>(content->begin(), content->end());
}

asio::awaitable<std::optional<AvatarImage>> decode_on(asio::any_io_executor pool,
                                                      std::vector<std::uint8_t> bytes) {
    // The job owns the bytes, so the pool thread does not depend on a buffer in the waiting
    // coroutine.
    auto job = [bytes = std::move(bytes)] { return decode_avatar_thumbnail(bytes); };
    // Named, not built inside the co_await: GCC 12 may destroy such temporaries twice.
    auto decoding = mx::run_blocking_on(std::move(pool), std::move(job));
    std::optional<AvatarImage> image;
    try {
        image = co_await std::move(decoding);
    } catch (const std::exception&) {
        image.reset();
    }
    co_return image;
}

} // namespace

AvatarCache::AvatarCache(std::shared_ptr<AvatarFiles> files)
    : files_(std::move(files)), permits_(std::make_unique<Permits>()) {}

AvatarCache::~AvatarCache() = default;

std::shared_ptr<AsyncMutex> AvatarCache::lock_for(const std::string& name) {
    auto& lock = locks_[name];
    if (!lock)
        lock = std::make_shared<AsyncMutex>();
    return lock;
}

void AvatarCache::forget_lock(const std::string& name, const std::shared_ptr<AsyncMutex>& lock) {
    const auto found = locks_.find(name);
    // The pointer comparison keeps a caller from erasing a newer lock under the same name. Erasing
    // one that is held or waited for would let the next fetch make a second mutex and run beside
    // the first.
    if (found != locks_.end() && found->second == lock && !lock->locked() && lock->waiting() == 0)
        locks_.erase(found);
}

std::string avatar_file_name(const mx::ContentUri& uri) {
    std::string name = uri.server_name();
    // example.org:8448 with media ID abc becomes example.org_8448-abc, and [::1]:8448 becomes
    // ___1__8448 in front of the dash.
    std::replace_if(
        name.begin(), name.end(), [](char c) { return c == ':' || c == '[' || c == ']'; }, '_');
    return name + "-" + uri.media_id();
}

asio::awaitable<void> run_avatar_fetch(std::shared_ptr<AvatarCache> cache,
                                       std::shared_ptr<mx::Client> client,
                                       asio::any_io_executor pool, std::string uri,
                                       AvatarReplySink reply) {
    AvatarReply answer{uri, std::nullopt, false};
    const auto parsed = mx::parse_mxc_uri(uri);
    if (!parsed) {
        reply(std::move(answer));
        co_return;
    }
    AvatarFiles& files = cache->files();
    const auto name = avatar_file_name(*parsed);
    const auto path = files.avatar_dir / name;

    // A stored file that does not decode is removed, so that it is fetched again instead of
    // failing for ever.
    const auto from_disk = [&]() -> asio::awaitable<bool> {
        auto bytes = read_avatar(files, path);
        if (!bytes)
            co_return false;
        auto decoding = decode_on(pool, std::move(*bytes));
        answer.image = co_await std::move(decoding);
        if (!answer.image)
            ::unlink(path.c_str());
        co_return answer.image.has_value();
    };

    // Looking first without the lock lets a stored avatar be answered without queueing behind a
    // download.
    auto first_look = from_disk();
    if (co_await std::move(first_look)) {
        reply(std::move(answer));
        co_return;
    }

    const auto name_lock = cache->lock_for(name);
    struct ForgetLock {
        AvatarCache& cache;
        const std::string& name;
        const std::shared_ptr<AsyncMutex>& lock;
        // The guard below is declared later and so destroyed first; by the time this runs, this
        // fetch no longer holds the lock, and forget_lock can drop it if no one else waits.
        ~ForgetLock() { cache.forget_lock(name, lock); }
    } forget{*cache, name, name_lock};
    auto locking = name_lock->lock();
    AsyncMutex::Guard guard = co_await std::move(locking);

    // Another fetch of the same avatar may have stored it while this one waited.
    auto second_look = from_disk();
    if (co_await std::move(second_look)) {
        guard.release();
        reply(std::move(answer));
        co_return;
    }

    std::optional<std::vector<std::uint8_t>> downloaded;
    {
        auto acquiring = cache->permits().acquire();
        co_await std::move(acquiring);
        PermitHeld permit{&cache->permits()};
        files.fetches_started.fetch_add(1);
        const auto running = files.fetches_running.fetch_add(1) + 1;
        auto most = files.most_running.load();
        // Raises the recorded peak without a lock. A failed exchange reloads most, so the loop
        // ends once running is stored or a value at least as high is there: with running 3 and
        // most 2, it stores 3.
        while (running > most && !files.most_running.compare_exchange_weak(most, running)) {
        }
        mx::MediaTransferLimits limits;
        limits.max_body_bytes = static_cast<std::size_t>(files.fetch_limit);
        limits.timeout = avatar_download_timeout;
        const mx::ThumbnailSpec spec{avatar_thumbnail_side, avatar_thumbnail_side,
                                     mx::ThumbnailMethod::crop, false};
        auto downloading = client->download_thumbnail(*parsed, spec, limits);
        auto got = co_await std::move(downloading);
        files.fetches_running.fetch_sub(1);
        if (!got)
            answer.retry = is_retryable_http_error(http_failure_of(got.error()));
        else
            downloaded = std::move(got->bytes);
    }

    // The permit is back by now, so decoding and writing do not hold up other downloads. Bytes
    // that are not recognised as an image end as an answer with no picture and retry false.
    if (downloaded && sniff_image_kind(*downloaded)) {
        // A copy is decoded, because the original bytes are written to disk afterwards.
        auto decoding = decode_on(pool, *downloaded);
        answer.image = co_await std::move(decoding);
        // Only a picture that decodes within the avatar limits is kept; one that does not
        // would otherwise be read and refused on every later request.
        if (answer.image && !write_avatar_file(files, name, *downloaded))
            answer.image.reset();
    }
    // Released before the reply, so that a waiting fetch of the same avatar is not held up by the
    // sink. A picture that was kept is already on disk for its second look.
    guard.release();
    reply(std::move(answer));
}

} // namespace pomeli::engine
