// A room's timeline, or one thread's: the events the event cache holds for it, oldest first, each
// with what relates to it aggregated onto it (edits, reactions, replies, thread summaries, read
// receipts), followed as a list of items that changes by diffs. Back-pagination brings older
// events in from the server.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/core/observable.hpp"
#include "matrix-client/src/rooms/room_info.hpp"
#include "matrix-client/src/timeline/timeline_event.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pomeli::mx {

class EventCache;
struct RoomData;
struct RoomEntry;

// The latest valid edit of an event: sent by the event's own sender, with new content.
struct TimelineEdit {
    std::string event_id; // of the edit event
    nlohmann::json new_content = nlohmann::json::object();
    std::int64_t origin_server_ts = 0;

    bool operator==(const TimelineEdit&) const = default;
};

// The latest valid edit bundled with `event` (by the server, or by `bundle_edit`): nothing when
// none is.
std::optional<TimelineEdit> bundled_edit(const TimelineEvent& event);
// Bundles `edit` with `target` the way a server bundles an event's latest edit, when it is a
// valid edit of it at least as new as the one bundled. An event kept on its own, such as a
// room's latest one, thus carries what changes it.
void bundle_edit(TimelineEvent& target, const TimelineEvent& edit);

// Everyone who reacted with one key, oldest reaction first; a sender counts once per key.
struct ReactionGroup {
    std::string key;
    struct Sender {
        std::string user_id;
        std::string event_id; // of the reaction
        std::int64_t origin_server_ts = 0;
        bool operator==(const Sender&) const = default;
    };
    std::vector<Sender> senders;
    bool own = false; // the account is among the senders

    bool operator==(const ReactionGroup&) const = default;
};

// The event a message answers; its details only while the timeline holds that event.
struct ReplyDetails {
    std::string event_id;
    std::optional<TimelineEvent> event;

    bool operator==(const ReplyDetails&) const = default;
};

// On a thread's root: how many replies it has and the newest one known.
struct ThreadSummary {
    std::uint64_t reply_count = 0;
    std::optional<TimelineEvent> latest_reply;

    bool operator==(const ThreadSummary&) const = default;
};

// An encrypted event no key opened yet; kept so the item is tried again when one arrives.
struct UndecryptableInfo {
    std::string session_id;
    std::string sender_key;
    std::string algorithm;

    bool operator==(const UndecryptableInfo&) const = default;
};

// Where a message of the account's own stands while it is a local echo.
enum class SendState : std::uint8_t { not_sent_yet = 0, sending = 1, sent = 2, failed = 3 };

struct LocalEcho {
    std::string transaction_id;
    SendState state = SendState::not_sent_yet;
    std::optional<std::string> event_id; // once sent

    bool operator==(const LocalEcho&) const = default;
};

// A message of the account's own that the send queue holds for the room, not yet among the
// room's events.
struct PendingEcho {
    std::string transaction_id;
    std::string sender;
    std::string type;
    nlohmann::json content = nlohmann::json::object();
    SendState state = SendState::not_sent_yet;
    std::optional<std::string> event_id; // once sent
    std::int64_t queued_at_ms = 0;

    bool operator==(const PendingEcho&) const = default;
};

struct TimelineItem {
    // Stable for the item's life in this timeline, so a view can follow it across updates: an
    // edit, a reaction, a redaction or a decryption changes the item, not its id.
    std::uint64_t id = 0;
    enum class Kind : std::uint8_t {
        event = 0,
        // Nothing is older: the room's (or thread's) first event is the next item. Virtual, no
        // event.
        timeline_start = 1,
    };
    Kind kind = Kind::event;
    // As shown: decrypted when it was, with its redacted content when it was redacted.
    TimelineEvent event;
    // The users whose read receipt in this timeline is at this event, sorted by user ID: each
    // user once, at the later of their public and private receipts (only the account's own
    // private one is ever known).
    std::vector<Receipt> read_receipts;
    bool own = false;
    bool redacted = false;
    std::optional<TimelineEdit> edit;
    std::vector<ReactionGroup> reactions; // in the order their keys were first used
    std::optional<ReplyDetails> in_reply_to;
    std::optional<ThreadSummary> thread_summary;
    std::optional<std::string> thread_root; // for a reply in a thread
    std::optional<UndecryptableInfo> undecryptable;
    // Decrypted, but the sender is not confirmed: their devices were not known, or the key came
    // from the key backup rather than from them.
    bool sender_unchecked = false;
    std::optional<LocalEcho> local_echo; // nothing for an event the server sent

    bool is_virtual() const { return kind != Kind::event; }
    // The content to show: the latest edit's new content, else the event's own.
    const nlohmann::json& content() const { return edit ? edit->new_content : event.content; }

    bool operator==(const TimelineItem&) const = default;
};

struct PaginationOutcome {
    std::size_t events = 0;     // events the server gave that were new to the timeline
    bool start_reached = false; // nothing older exists
};

class Timeline : public std::enable_shared_from_this<Timeline> {
  public:
    // A room's live timeline without an event cache: only what sync delivered lately.
    explicit Timeline(std::string room_id);
    // A timeline over the event cache: the room's live focus (no thread root), or one thread.
    Timeline(std::string room_id, std::weak_ptr<const RoomEntry> room,
             std::shared_ptr<EventCache> cache, std::optional<std::string> thread_root);
    ~Timeline();
    Timeline(const Timeline&) = delete;
    Timeline& operator=(const Timeline&) = delete;

    const std::string& room_id() const { return room_id_; }
    const std::optional<std::string>& thread_root() const { return thread_root_; }
    // The items now, oldest first.
    std::vector<TimelineItem> items() const { return items_.items(); }
    // What `reader` makes of the items now, read without copying them; it must not change the
    // timeline.
    template <class Reader> auto read_items(Reader&& reader) const {
        return items_.read(std::forward<Reader>(reader));
    }
    // The items now and, from then on, their changes as list diffs.
    ObservableList<TimelineItem>::Subscribed<UpdateStream<ListDiff<TimelineItem>>>
    subscribe(boost::asio::any_io_executor executor) {
        return items_.subscribe(std::move(executor));
    }
    // Whether the first item is the start marker.
    bool start_reached() const;

    // Brings older events in until `count` new ones came or the start is reached. Calls made
    // while one is out wait for it and share its outcome. Failures: the network's and the
    // store's (nothing stored then), invalid_input without an event cache or once the client
    // was shut down.
    boost::asio::awaitable<std::expected<PaginationOutcome, Error>>
    paginate_backwards(std::size_t count);

    // Marks the timeline read up to its latest event the server sent, with a receipt of `type`
    // in this timeline (a thread's receipt names its root). True when a receipt went out, false
    // when none would move the account's receipt forward (nothing sent, or it already sits at
    // or after that event). Failures: the network's, invalid_input without an event cache or
    // once the client was shut down.
    boost::asio::awaitable<std::expected<bool, Error>> mark_as_read(ReceiptType type);
    // Moves the room's fully-read marker to the latest event the server sent, unless it is
    // there already: true when a request went out. The same failures.
    boost::asio::awaitable<std::expected<bool, Error>> mark_fully_read();

    // Brings the items up to the room's data after a committed sync. Without an event cache:
    // all again from its recent events after a gap (`reset`), else the added events at the end;
    // with one, from what the cache now holds. Then the receipts.
    void update(const RoomData& data, bool reset, const std::vector<TimelineEvent>& added);

    // Builds the items again from the event cache and the room's data, and sends the difference.
    void refresh();

    // The room's echoes, in queue order. Each shows after the timeline's events (a thread
    // reply in its thread's timeline only) until its own event arrives, known by its event ID
    // or transaction ID; that event then keeps the echo's item id. Reactions, edits and
    // redactions show no echo of their own.
    void set_local_echoes(std::vector<PendingEcho> echoes);
    // Whether an item of an event the server sent, not an echo, has this event ID.
    bool shows_event(std::string_view event_id) const;

  private:
    friend class EventCache;
    struct State;

    std::uint64_t id_for(const std::string& key);
    void rebuild(const RoomData* data);
    // Places the room's receipts again on the items shown, which stay as they are otherwise.
    void replace_receipts(const RoomData& data);
    // Gives the first `count` items shown the receipts `placed` holds for them.
    void set_receipts(std::size_t count, std::vector<std::vector<Receipt>>& placed);
    // Adds the items of `added`, a sync's new events at the room's live end, after the events'
    // items shown, when each is a message of its own that nothing cached relates to and the
    // cache holds nothing else new: then only receipts move on the items shown. False, with
    // nothing changed, otherwise.
    bool append_plain(const RoomData& data, const std::vector<TimelineEvent>& added);
    // Adds the echoes that belong to this timeline and whose event is not among `items`.
    void append_echoes(std::vector<TimelineItem>& items);
    // The items of the echoes that belong to this timeline and whose event is not among
    // `items`, in queue order. An echo found unchanged in `unchanged_from`, the echoes the
    // items shown were built with over the same events, keeps the item shown for it.
    std::vector<TimelineItem> echo_items(std::span<const TimelineItem> items,
                                         std::span<const TimelineItem> more = {},
                                         const std::vector<PendingEcho>& unchanged_from = {});
    // Sends the difference between the items shown and `next`.
    void publish(std::vector<TimelineItem> next);
    // The same for shown items whose first `from` stay as they are, followed by `tail`.
    void publish_from(std::size_t from, std::vector<TimelineItem> tail);

    std::string room_id_;
    std::optional<std::string> thread_root_;
    std::weak_ptr<const RoomEntry> room_;
    std::shared_ptr<EventCache> cache_;
    std::unique_ptr<State> state_;
    ObservableList<TimelineItem> items_;
    std::unordered_map<std::string, std::uint64_t> ids_; // by event ID, so items keep theirs
    std::uint64_t next_id_ = 1;
};

} // namespace pomeli::mx
