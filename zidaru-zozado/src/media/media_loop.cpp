// The media loop's wait, dispatch and image requests.
#include "zidaru-zozado/src/media/media_loop.hpp"

#include "matrix-client/src/core/blocking.hpp"
#include "zidaru-zozado/src/media/image_decoding.hpp"
#include "zidaru-zozado/src/media/image_send.hpp"
#include "zidaru-zozado/src/media/media_event.hpp"
#include "zidaru-zozado/src/media/video_file.hpp"
#include "zidaru-zozado/src/worker/until_stopped.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <utility>

// GCC 12 takes the coroutine frames of Asio's awaitables here for memory freed by the wrong
// operator delete; they are allocated and freed by the same frame class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::engine {
namespace {

namespace asio = boost::asio;
namespace req = media_request;
namespace res = media_result;

// Runs media requests one at a time and reports their outcomes to the desktop. media_loop
// repeatedly takes a piece of work from next_media_work, either a request, which goes to the serve
// overload for its type, or the answer of a job running beside the loop, which is forwarded. Saves
// and still-queued pictures are such jobs: detached coroutines that return answers through
// MediaResultQueue, which they hold weakly. The cache is touched only from the loop itself. After
// a stop, the requests already queued are still taken before the loop ends.
enum class Delivered : std::uint8_t { sent, stopped, closed };

// Unfolds two layers: until_stopped gives nothing when the stop came first, and otherwise the
// send's own flag tells whether the channel took the result. `results` is held by reference, so it
// must outlive the await.
asio::awaitable<Delivered> deliver(ChannelSender<MediaResult>& results, WorkerFlag stop,
                                   MediaResult result) {
    auto sending = until_stopped(std::move(stop), results.send(std::move(result)));
    auto sent = co_await std::move(sending);
    if (!sent)
        co_return Delivered::stopped;
    co_return *sent ? Delivered::sent : Delivered::closed;
}

// State of one media_loop run, passed by reference to each serve. `in` refers to media_loop's own
// parameter, which lives in that coroutine's frame and so outlasts this object.
struct Loop {
    MediaLoopInputs& in;
    MediaCache cache;
    // The lasting strong reference is this one; detached jobs hold weak pointers and lock them
    // just for a push.
    std::shared_ptr<MediaResultQueue> queue = std::make_shared<MediaResultQueue>();
    // Becomes false when a failed picture send could not be reported, and is what media_loop
    // returns.
    bool clean = true;
};

// A fetch from the message: the lookup and the download share the fetch's deadline and its
// cancellation.
asio::awaitable<ImageOutcome> fetch_event_image(std::shared_ptr<mx::Client> client,
                                                domain::AccountId account,
                                                asio::any_io_executor pool, RequestTicket ticket,
                                                std::string event_id, bool full) {
    // `client` and `ticket.key` are copied because the download step below still needs the client
    // and the whole ticket.
    auto looking = media_message_content(client, account, ticket.key, std::move(event_id));
    auto content = co_await std::move(looking);
    if (!content)
        co_return std::unexpected(content.error());
    auto fetching = fetch_image_media(std::move(client), std::move(pool), std::move(*content), full,
                                      std::move(ticket));
    co_return co_await std::move(fetching);
}

// Same two steps as fetch_event_image, so one timed_media_fetch around it bounds lookup and
// download together. It takes no size, since a poster is made only as a preview.
asio::awaitable<ImageOutcome> fetch_event_poster(std::shared_ptr<mx::Client> client,
                                                 domain::AccountId account,
                                                 asio::any_io_executor pool, RequestTicket ticket,
                                                 std::string event_id) {
    auto looking = media_message_content(client, account, ticket.key, std::move(event_id));
    auto content = co_await std::move(looking);
    if (!content)
        co_return std::unexpected(content.error());
    auto fetching = fetch_video_poster(std::move(client), std::move(pool), std::move(*content),
                                       std::move(ticket));
    co_return co_await std::move(fetching);
}

// Leaves out the kind, which matters only for choosing a cache key; posters are not cached.
std::expected<FetchedMedia, MediaFailure> as_media(ImageOutcome outcome) {
    if (!outcome)
        return std::unexpected(outcome.error());
    return FetchedMedia{std::move(outcome->bytes), std::move(outcome->image)};
}

// A save is the one job that runs beside the loop; its answer comes back through the queue.
asio::awaitable<void> run_save(std::shared_ptr<mx::Client> client, domain::AccountId account,
                               req::BackgroundFetch request, WorkerFlag stop,
                               std::weak_ptr<MediaResultQueue> queue, asio::any_io_executor pool) {
    // Copied first, because the request is moved into the write below and the answer must still
    // name its ticket and event.
    RequestTicket ticket = request.ticket;
    std::string event_id = request.event_id;
    auto saving =
        until_stopped(std::move(stop), write_attachment_file(std::move(client), account,
                                                             std::move(request), std::move(pool)));
    auto outcome = co_await std::move(saving);
    // Empty means the stop came first; the job then ends without an answer.
    if (!outcome)
        co_return;
    // The lock fails once media_loop has dropped its queue; the answer is then discarded.
    if (auto alive = queue.lock())
        alive->push(
            res::BackgroundFetchDone{std::move(ticket), std::move(event_id), std::move(*outcome)});
}

// A picture the send queue may still post is followed beside the loop, so the loop does not wait
// on a server that keeps failing; its answer comes back through the queue. Cut short by the
// stop, it answers nothing: the picture stays queued in the store, to be posted by the next run.
asio::awaitable<void> run_image_follow(ImageStillQueued queued, domain::RoomKey room,
                                       std::string text, WorkerFlag stop,
                                       std::weak_ptr<MediaResultQueue> queue) {
    auto following = until_stopped(std::move(stop), follow_queued_image(std::move(queued)));
    auto outcome = co_await std::move(following);
    if (!outcome)
        co_return;
    // Room and text travel with the job so that this answer has the same form as one serve
    // delivers directly.
    if (auto alive = queue.lock())
        alive->push(res::SendImageDone{std::move(room), std::move(text), std::move(*outcome)});
}

// Unlike the other overloads, this one neither asks media_request_dropped nor wraps the job in
// until_stopped: a send taken from the queue after a stop is still handed to send_media_job and
// awaited. Only the delivery of its answer is given up on a stop.
asio::awaitable<void> serve(Loop& loop, req::SendImage r) {
    domain::RoomKey room = r.room;
    std::string text = r.text;
    auto sending = send_media_job(loop.in.client, loop.in.account_id, std::move(r), loop.in.pool);
    auto sent = co_await std::move(sending);
    // The job ends in one of two ways: with a final outcome, delivered below, or with a picture
    // still waiting in the send queue, whose answer run_image_follow supplies later.
    if (auto* queued = std::get_if<ImageStillQueued>(&sent)) {
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor,
                       run_image_follow(std::move(*queued), std::move(room), std::move(text),
                                        loop.in.stop, loop.queue),
                       asio::detached);
        co_return;
    }
    auto& outcome = std::get<std::expected<std::string, MediaFailure>>(sent);
    const bool failed = !outcome.has_value();
    auto delivering =
        deliver(loop.in.results, loop.in.stop,
                res::SendImageDone{std::move(room), std::move(text), std::move(outcome)});
    const Delivered delivered = co_await std::move(delivering);
    // A failure the window never hears of is work lost: it cannot retry what it does not know.
    if (failed && delivered != Delivered::sent)
        loop.clean = false;
}

// Serves a picture from the cache where possible, else by a timed fetch. Requests that
// media_request_dropped rules out, and those cut short by the stop, end without an answer.
asio::awaitable<void> serve(Loop& loop, req::Image r) {
    if (media_request_dropped(r, loop.in.stop.is_set()))
        co_return;
    // A full request accepts only the whole file, as a thumbnail lacks its detail. A preview takes
    // the thumbnail first but can also be made from the whole file: once a picture was opened in
    // full and cached, its preview needs no download.
    auto hit =
        r.size == ImageSize::full
            ? probe_media_cache({CachedMediaKind::full}, loop.cache, r.ticket.key, r.event_id)
            : probe_media_cache({CachedMediaKind::thumbnail, CachedMediaKind::full}, loop.cache,
                                r.ticket.key, r.event_id);
    // `r` is copied into the call, because its ticket and event ID are moved into the answer
    // afterwards.
    auto serving =
        until_stopped(loop.in.stop, serve_image_request(loop.in.client, loop.in.account_id, r,
                                                        std::move(hit), loop.cache, loop.in.pool));
    auto outcome = co_await std::move(serving);
    if (!outcome)
        co_return;
    auto delivering =
        deliver(loop.in.results, loop.in.stop,
                res::MediaData{std::move(r.ticket), std::move(r.event_id), std::move(*outcome)});
    (void)co_await std::move(delivering);
}

// Posters bypass the cache in both directions, so each request fetches anew, under the default 15
// second deadline.
asio::awaitable<void> serve(Loop& loop, req::Thumbnail r) {
    if (media_request_dropped(r, loop.in.stop.is_set()))
        co_return;
    auto fetch =
        fetch_event_poster(loop.in.client, loop.in.account_id, loop.in.pool, r.ticket, r.event_id);
    auto serving = until_stopped(loop.in.stop, timed_media_fetch(std::move(fetch), r.ticket));
    auto outcome = co_await std::move(serving);
    if (!outcome)
        co_return;
    auto delivering = deliver(
        loop.in.results, loop.in.stop,
        res::MediaData{std::move(r.ticket), std::move(r.event_id), as_media(std::move(*outcome))});
    (void)co_await std::move(delivering);
}

// No timed_media_fetch is applied here; the ticket goes to write_video_temp itself. The loop takes
// no other request until the file is written, has failed or the stop comes.
asio::awaitable<void> serve(Loop& loop, req::VideoFile r) {
    if (media_request_dropped(r, loop.in.stop.is_set()))
        co_return;
    auto writing = until_stopped(loop.in.stop, write_video_temp(loop.in.video_dir, loop.in.client,
                                                                loop.in.account_id, r.ticket,
                                                                r.event_id, loop.in.pool));
    auto outcome = co_await std::move(writing);
    if (!outcome)
        co_return;
    auto delivering = deliver(
        loop.in.results, loop.in.stop,
        res::VideoFileReady{std::move(r.ticket), std::move(r.event_id), std::move(*outcome)});
    (void)co_await std::move(delivering);
}

// Returns as soon as the save is spawned, so a long save does not hold up later requests. The job
// runs on this coroutine's executor, as MediaResultQueue has no lock of its own.
asio::awaitable<void> serve(Loop& loop, req::BackgroundFetch r) {
    if (media_request_dropped(r, loop.in.stop.is_set()))
        co_return;
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor,
                   run_save(loop.in.client, loop.in.account_id, std::move(r), loop.in.stop,
                            loop.queue, loop.in.pool),
                   asio::detached);
}

} // namespace

// The result is queued before the wake, so the woken poll finds it. The waker is spent by waking
// and then cleared; a second push before the next poll only adds to the queue.
void MediaResultQueue::push(MediaResult result) {
    queue_.push_back(std::move(result));
    if (waker_)
        std::move(waker_).wake();
    waker_ = {};
}

// Hands out one result per call, in the order pushed. When empty it keeps a copy of the waker for
// the next push, replacing any earlier one, so only the latest waiter is woken.
SourcePoll<MediaResult> MediaResultQueue::poll(const Waker& waker) {
    if (!queue_.empty()) {
        MediaResult front = std::move(queue_.front());
        queue_.pop_front();
        return Ready<MediaResult>{std::move(front)};
    }
    waker_ = waker.clone();
    return Pending{};
}

// Waits for whichever comes first: a side job's answer, a request or the stop. Once stopped it
// gives out the requests still queued, one per call, and then the end.
asio::awaitable<MediaWork> next_media_work(ChannelReceiver<MediaRequest>& requests,
                                           MediaResultQueue& results, WorkerFlag stop) {
    RecvSource<MediaRequest> request_source(requests);
    // Named, not built inside the co_await: GCC 12 may destroy such temporaries twice.
    auto wait = until_stopped(std::move(stop), first_ready(results, request_source));
    auto ready = co_await std::move(wait);
    if (ready) {
        // The index follows the argument order of first_ready: 1 is the results queue, 2 the
        // request channel.
        switch (ready->index()) {
        case 1:
            co_return std::move(std::get<1>(*ready));
        case 2: {
            auto& request = std::get<2>(*ready);
            // An empty optional is the channel's end, which arrives as a value of its source.
            if (!request)
                co_return EndOfMediaRequests{};
            co_return std::move(*request);
        }
        default:
            // Neither source ends on its own (the channel's end is a value); were both gone,
            // nothing more could come.
            co_return EndOfMediaRequests{};
        }
    }
    // Reached only on a stop, and again on every later call until the queue is drained. Closing
    // comes before recv so that the wait can end: with the channel left open, an empty queue would
    // keep recv waiting for another request.
    requests.close();
    auto receiving = requests.recv();
    auto queued = co_await std::move(receiving);
    if (!queued)
        co_return EndOfMediaRequests{};
    co_return std::move(*queued);
}

// Tries the kinds in the order given and returns the first found, so the caller's list is its
// order of preference. A hit also counts as a use and moves the entry to the back of the cache.
std::optional<CacheHit> probe_media_cache(std::initializer_list<CachedMediaKind> kinds,
                                          MediaCache& cache, const domain::RoomKey& room,
                                          const std::string& event_id) {
    for (const auto kind : kinds) {
        // The bytes are copied because the span is valid only until the cache next changes, while
        // the hit is used across suspensions.
        if (auto bytes = cache.get(MediaCacheKey{room, event_id, kind}))
            return CacheHit{kind, std::vector<std::uint8_t>(bytes->begin(), bytes->end())};
    }
    return std::nullopt;
}

asio::awaitable<std::expected<FetchedMedia, MediaFailure>>
serve_image_request(std::shared_ptr<mx::Client> client, domain::AccountId session_account,
                    media_request::Image request, std::optional<CacheHit> hit, MediaCache& cache,
                    asio::any_io_executor pool) {
    const bool full = request.size == ImageSize::full;
    // A hit needs neither the event lookup nor the client. If its bytes cannot be decoded the
    // failure is the answer; no download is tried in its place.
    if (hit) {
        // What the bytes are, not what anyone said: a thumbnail's format is the server's choice.
        const auto kind = sniff_image_kind(hit->bytes);
        if (!kind)
            co_return std::unexpected(MediaFailure::undecodable);
        auto decoding = decode_image(std::move(pool), hit->bytes, std::string(mime_of(*kind)),
                                     full ? full_bounds : preview_bounds, request.ticket);
        auto decoded = co_await std::move(decoding);
        if (!decoded)
            co_return std::unexpected(decoded.error());
        co_return FetchedMedia{std::move(hit->bytes), std::move(*decoded)};
    }
    auto fetch = fetch_event_image(std::move(client), session_account, std::move(pool),
                                   request.ticket, request.event_id, full);
    auto fetching = timed_media_fetch(std::move(fetch), request.ticket);
    auto fetched = co_await std::move(fetching);
    if (!fetched)
        co_return std::unexpected(fetched.error());
    // Stored under the kind that was fetched, not the size asked for: a preview of an encrypted
    // image lands under full and later answers a full request too. The bytes are copied since the
    // answer takes them next. A file over the 8 MiB budget is still answered, but put does not
    // keep it.
    cache.put(MediaCacheKey{request.ticket.key, request.event_id, fetched->kind}, fetched->bytes);
    co_return FetchedMedia{std::move(fetched->bytes), std::move(fetched->image)};
}

// Runs until next_media_work reports the end: the request channel is finished, or a stop came and
// the queue is drained. Returns false if any failed picture send could not be reported, else true.
asio::awaitable<bool> media_loop(MediaLoopInputs inputs) {
    // Decrypted videos of an earlier run must not stay on disk in the clear.
    if (inputs.video_dir && inputs.pool) {
        // Runs on the pool because deleting files blocks, and is awaited before the first request
        // so that it cannot remove a video this run has written.
        auto clearing = mx::run_blocking_on(
            inputs.pool, [dir = *inputs.video_dir] { (void)prepare_video_tmp(dir); });
        co_await std::move(clearing);
    }
    Loop loop{inputs, MediaCache(media_cache_budget)};
    for (;;) {
        auto waiting = next_media_work(inputs.requests, *loop.queue, inputs.stop);
        MediaWork work = co_await std::move(waiting);
        if (std::holds_alternative<EndOfMediaRequests>(work))
            break;
        if (auto* answer = std::get_if<MediaResult>(&work)) {
            const auto* image = std::get_if<res::SendImageDone>(answer);
            // Noted before the answer is moved, as `image` points into it. Only a lost picture
            // failure affects the return value; a lost save answer does not.
            const bool failed = image != nullptr && !image->outcome.has_value();
            auto forwarding = deliver(inputs.results, inputs.stop, std::move(*answer));
            if (co_await std::move(forwarding) != Delivered::sent && failed)
                loop.clean = false;
            continue;
        }
        // std::visit picks the serve overload by request type. The request is moved into the
        // coroutine's own parameter, while `loop` is passed by reference and stays alive because
        // the coroutine is awaited right here.
        auto serving =
            std::visit([&loop](auto& request) { return serve(loop, std::move(request)); },
                       std::get<MediaRequest>(work));
        co_await std::move(serving);
    }
    // Jobs still running can no longer hand anything back.
    loop.queue.reset();
    co_return loop.clean;
}

} // namespace pomeli::engine
