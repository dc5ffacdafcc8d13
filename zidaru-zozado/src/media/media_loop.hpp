// The media loop: the session task that serves the window's media requests one at a time, in
// arrival order, and answers each on the media result channel. It owns the session's in-memory
// media cache and a queue through which the saves it runs as jobs of their own hand their
// answers back. Engine-side only (it pulls in Asio).
#pragma once

#include "matrix-domain/src/room_key.hpp"
#include "zidaru-zozado/src/channel/channel.hpp"
#include "zidaru-zozado/src/channel/channel_await.hpp"
#include "zidaru-zozado/src/channel/media_messages.hpp"
#include "zidaru-zozado/src/media/media_cache.hpp"
#include "zidaru-zozado/src/media/media_fetch.hpp"
#include "zidaru-zozado/src/worker/worker_flag.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <deque>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <variant>

namespace pomeli::mx {
class Client;
}

namespace pomeli::engine {

struct MediaLoopInputs {
    std::optional<std::filesystem::path> video_dir; // absent when it could not be made
    WorkerFlag stop;
    ChannelReceiver<MediaRequest> requests;
    ChannelSender<MediaResult> results;
    std::shared_ptr<mx::Client> client;
    domain::AccountId account_id = 0;
    boost::asio::any_io_executor pool; // the worker's blocking pool
};

// Runs until the request channel yields nothing more: the window's sender gone and the queue
// empty, or after the stop, once the channel is closed and what was queued has been taken (an
// image, video or thumbnail request dropped, a save started only to end at once, an image send
// run with its answer discarded). `video-tmp` is cleared when it starts, so decrypted videos of
// an earlier run do not stay on disk. False when a failed image send could not be reported.
boost::asio::awaitable<bool> media_loop(MediaLoopInputs inputs);

// The answers of the loop's background jobs, waiting to be forwarded; a source of the loop's
// wait. Jobs hold it weakly: once the loop has ended their answers go nowhere.
class MediaResultQueue {
  public:
    using value_type = MediaResult;

    void push(MediaResult result);
    SourcePoll<MediaResult> poll(const Waker& waker);
    void abandon() { waker_ = {}; }
    bool empty() const { return queue_.empty(); }

  private:
    std::deque<MediaResult> queue_;
    Waker waker_;
};

// What the loop's wait ended with: a job's answer to forward, the next request, or the end of
// requests (the channel closed and empty).
struct EndOfMediaRequests {
    friend bool operator==(EndOfMediaRequests, EndOfMediaRequests) = default;
};
using MediaWork = std::variant<MediaResult, MediaRequest, EndOfMediaRequests>;

// The loop's wait for its next piece of work. Neither source can starve the other: each wait
// looks first at one chosen at random. Once the stop flag is seen, the request channel is
// closed (the window's later sends fail at once and it answers them itself) and from then on
// the requests still queued come one per call, without waiting, then the end.
boost::asio::awaitable<MediaWork> next_media_work(ChannelReceiver<MediaRequest>& requests,
                                                  MediaResultQueue& results, WorkerFlag stop);

// The first of `kinds` the cache holds for the event, made the most recently used, and a copy
// of its bytes.
struct CacheHit {
    CachedMediaKind kind;
    std::vector<std::uint8_t> bytes;
};
std::optional<CacheHit> probe_media_cache(std::initializer_list<CachedMediaKind> kinds,
                                          MediaCache& cache, const domain::RoomKey& room,
                                          const std::string& event_id);

// An image request: decoded from the cache hit when there is one (its format told by its bytes;
// undecodable when they are none of the four, the entry staying), else fetched (a preview from
// the server thumbnail when it has one), the fetched file put into the cache, and decoded.
boost::asio::awaitable<std::expected<FetchedMedia, MediaFailure>>
serve_image_request(std::shared_ptr<mx::Client> client, domain::AccountId session_account,
                    media_request::Image request, std::optional<CacheHit> hit, MediaCache& cache,
                    boost::asio::any_io_executor pool);

} // namespace pomeli::engine
