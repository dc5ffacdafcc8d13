// The event cache: every room's events as sync and back-pagination brought them, kept between
// runs in the event-cache store as a linked list of chunks, each a run of events or a gap that
// remembers the token to fill it from. An event is kept once: arriving again, it moves.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/core/observable.hpp"
#include "matrix-client/src/timeline/decryption_hook.hpp"
#include "matrix-client/src/timeline/timeline.hpp"
#include "matrix-client/src/timeline/timeline_event.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli::mx {

class Client;
class EventCacheStore;
class StoreTransaction;
struct SlidingSyncResponse;

// One event as the cache keeps it.
struct CachedEvent {
    TimelineEvent event;
    // A redaction's target (`redacts`, at the top level or in the content by room version).
    std::optional<std::string> redacts;

    bool operator==(const CachedEvent&) const = default;
};

// A run of events, oldest first, or a gap to fill with `/messages` from its token.
struct EventChunk {
    std::int64_t id = 0;
    bool gap = false;
    std::string prev_batch; // a gap's token
    std::vector<CachedEvent> events;

    bool operator==(const EventChunk&) const = default;
};

// A thread's events as its own pages gave them, oldest first.
struct ThreadEvents {
    std::vector<CachedEvent> events;
    std::optional<CachedEvent> root; // when fetched on its own
    std::optional<std::string> next_batch;
    bool exhausted = false; // the server has nothing older
};

class EventCache : public std::enable_shared_from_this<EventCache> {
  public:
    // Reads the store of `client` on demand; the client owns the cache.
    explicit EventCache(std::weak_ptr<Client> client);
    ~EventCache();
    EventCache(const EventCache&) = delete;
    EventCache& operator=(const EventCache&) = delete;

    // Stores the rooms' timeline events of a sync answer through `transaction`, which must be
    // open on the event-cache store; a limited timeline leaves a gap with its `prev_batch`
    // before its events. The rooms store brings the timelines up to date when it commits the
    // same answer; a rollback here forgets what was written in memory too. Failures:
    // invalid_input (wrong transaction), the store's.
    std::expected<void, Error> apply_sync(StoreTransaction& transaction,
                                          const SlidingSyncResponse& response);
    // Whether apply_sync would store anything of the answer: a room's events, or its gap.
    static bool stores_from(const SlidingSyncResponse& response);

    // Fills the room's latest gap (or, with nothing cached, asks from the live end) from
    // `/messages?dir=b` until `count` new events came or the start is reached: no `end` token, or
    // the create event. Where the answer meets events cached before the gap, the gap closes. Calls
    // for a room while one is out wait for it and share its outcome. Failures: the network's, the
    // store's, invalid_input once the client is gone.
    boost::asio::awaitable<std::expected<PaginationOutcome, Error>>
    paginate_backwards(std::string room_id, std::size_t count);

    // Brings a thread's older events in from `/relations/{root}/m.thread`, and its root from
    // `/context` when the room's events lack it. Calls for a thread while one is out share it.
    boost::asio::awaitable<std::expected<PaginationOutcome, Error>>
    paginate_thread_backwards(std::string room_id, std::string root, std::size_t count);
    // Posts the account's receipt of `type` at `event_id`, in `thread` (a thread's root or the
    // main timeline) when one is given. Failures: the network's, invalid_input for bad IDs or
    // once the client is gone.
    boost::asio::awaitable<std::expected<void, Error>>
    send_receipt(std::string room_id, ReceiptType type, std::string event_id, ReceiptThread thread);
    // Posts the room's `m.fully_read` marker at `event_id` through `read_markers`.
    boost::asio::awaitable<std::expected<void, Error>> send_fully_read(std::string room_id,
                                                                       std::string event_id);
    // What the thread's pages brought (kept for the run, not between runs); nothing before its
    // first page.
    const ThreadEvents* thread_events(std::string_view room_id, std::string_view root) const;

    // The room's chunks the cache holds in memory now, oldest first: its newest ones, and older
    // ones as back-pagination read them from the store; valid until the cache next changes.
    // Failures: the store's, invalid_input once the client is gone.
    std::expected<const std::vector<EventChunk>*, Error> room_chunks(std::string_view room_id);
    // Whether the store holds chunks of the room older than those in memory.
    bool has_unread_chunks(std::string_view room_id) const;
    // One cached event of the room, read from its stored chunk when that chunk is not in memory;
    // nothing when the room never cached it. Failures: the store's, invalid_input once the
    // client is gone.
    std::expected<std::optional<CachedEvent>, Error> find_event(std::string_view room_id,
                                                                const std::string& event_id);
    // The room's version as its create event gave it; "1" when none was seen.
    std::string room_version(std::string_view room_id) const;
    // The clear event of an encrypted one, through the decryption hook; a refusal is remembered
    // until a key arrives for its session.
    std::optional<DecryptedEvent> decrypt(const std::string& room_id, const TimelineEvent& event);
    // Events of the room's stored chunks, walked from the last chunk along the links; 0 without
    // chunks. Reads the store only, not what is in memory. Failures: the store's.
    std::expected<std::size_t, Error> stored_event_count(std::string_view room_id) const;
    // The store file's size in bytes. Failures: the store's.
    std::expected<std::uint64_t, Error> store_size() const;
    // Forgets every room's events, on disk and in memory; their timelines empty.
    std::expected<void, Error> clear();

    // The machine that decrypts `m.room.encrypted` events; none means every one stays
    // undecryptable. Its key arrivals refresh the timelines of the rooms they name, on
    // `executor` (the worker's).
    void set_decryption_hook(std::shared_ptr<DecryptionHook> hook,
                             boost::asio::any_io_executor executor);
    const std::shared_ptr<DecryptionHook>& decryption_hook() const { return hook_; }

    // The account's user ID, for the own flags of items and reactions.
    std::string own_user_id() const;
    // Counts the changes of what the cache holds that no refresh of the room's timelines
    // follows (a sync's events, which the rooms store's commit brings in, and whatever a failed
    // write made it forget): a timeline built since the count last moved shows the cache as it
    // is.
    std::uint64_t changes() const { return changes_; }
    // The count as the latest sync answer found it, before its own changes.
    std::uint64_t changes_before_sync() const { return changes_before_sync_; }

    // Timelines of a room are refreshed after every change of its events.
    void add_timeline(const std::shared_ptr<Timeline>& timeline);

  private:
    struct RoomCache;
    struct Pagination;

    std::expected<RoomCache*, Error> load_room(std::string_view room_id);
    // Reads older chunks of the room from the store into memory until `wanted` events came, a
    // gap came, or none are left; how many events came.
    std::expected<std::size_t, Error> read_older(std::string_view room_id, RoomCache& room,
                                                 std::size_t wanted);
    EventCacheStore* store() const;
    // The members that came in the `state` of a history answer, kept by the rooms store before
    // the events they sent are shown.
    std::expected<void, Error> keep_history_members(const std::string& room_id,
                                                    const nlohmann::json& answer);
    void refresh_timelines(const std::string& room_id);
    using Work = std::function<boost::asio::awaitable<std::expected<PaginationOutcome, Error>>()>;
    boost::asio::awaitable<std::expected<PaginationOutcome, Error>> join_or_start(std::string key,
                                                                                  Work work);
    boost::asio::awaitable<std::expected<PaginationOutcome, Error>>
    run_pagination(std::string room_id, std::size_t count);
    boost::asio::awaitable<std::expected<PaginationOutcome, Error>>
    run_thread_pagination(std::string room_id, std::string root, std::size_t count);

    std::weak_ptr<Client> client_;
    std::map<std::string, std::unique_ptr<RoomCache>, std::less<>> rooms_;
    std::map<std::string, std::shared_ptr<Pagination>, std::less<>> paginations_;
    std::map<std::string, std::vector<std::weak_ptr<Timeline>>, std::less<>> timelines_;
    std::shared_ptr<DecryptionHook> hook_;
    Subscription key_arrivals_;
    std::uint64_t changes_ = 0;
    std::uint64_t changes_before_sync_ = 0;
};

} // namespace pomeli::mx
