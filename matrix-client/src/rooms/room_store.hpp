// The rooms the client knows: kept in the state store, loaded when the client starts (so they are
// known before any sync), brought up to date from each sliding sync answer. A `Room` is the handle
// the rest of a program holds on one of them.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/core/observable.hpp"
#include "matrix-client/src/rooms/room_info.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli::mx {

class EventCache;
class RoomStore;
class StateStore;
class StoreTransaction;
class Timeline;
struct RoomContext;
struct RoomEntry;
struct SlidingSyncResponse;

// A shared handle on one room. It keeps the rooms store alive, and reads what the store holds
// now: a handle taken before a sync sees that sync's changes once its transaction committed.
// Use it on the thread that applies the syncs.
class Room {
  public:
    Room(std::shared_ptr<const RoomStore> store, std::shared_ptr<const RoomEntry> entry);

    const std::string& room_id() const;
    // The store's own value: a sync that commits changes it in place, so copy what must outlast
    // one.
    const RoomInfo& info() const;
    Membership membership() const;
    RoomDisplayName display_name() const;

    // The members whose state the client has seen (lazily loaded rooms hold the senders and the
    // heroes, not everyone), sorted by user ID.
    std::vector<RoomMember> members() const;
    // One of them; for one the state does not name, or names only as gone without a name, the
    // sender as pages of history showed them (with the state's membership, when it has one).
    std::optional<RoomMember> member(std::string_view user_id) const;

    // Everybody's receipts that point at the event, sorted by user ID, then type and thread.
    std::vector<Receipt> receipts_for_event(std::string_view event_id) const;
    std::optional<Receipt> user_receipt(std::string_view user_id, ReceiptType type,
                                        const ReceiptThread& thread) const;
    // The account's own receipt of that type in that timeline.
    std::optional<Receipt> own_receipt(ReceiptType type, const ReceiptThread& thread) const;

    std::map<std::string, RoomTag> tags() const;
    // The room's account data event content of that type, as the server last sent it.
    std::optional<nlohmann::json> account_data(std::string_view type) const;
    // The current state event content of that type and state key.
    std::optional<nlohmann::json> state_content(std::string_view type,
                                                std::string_view state_key) const;

    // Later values of info(), one for each committed sync that changed it.
    UpdateStream<RoomInfo> subscribe_info(boost::asio::any_io_executor executor) const;

    // The room's live timeline: one per room, made on first use, fed by every later sync. Over
    // the event cache once the client started it, else over the recent events sync delivered.
    std::shared_ptr<Timeline> live_timeline() const;
    // The timeline of the thread whose root is `root`: one per root while it is held. Nothing
    // without an event cache.
    std::shared_ptr<Timeline> thread_timeline(std::string_view root) const;

  private:
    std::shared_ptr<const RoomStore> store_;
    std::shared_ptr<const RoomEntry> entry_;
};

// What one answer changed, for those who notify others of it.
struct RoomChange {
    bool info = false;     // anything of RoomInfo
    bool members = false;  // a member's membership, name or avatar
    bool receipts = false; // a receipt moved
    bool timeline = false; // events were added, or the timeline was reset (`limited`)
    // Events this answer added to the live timeline, oldest first.
    std::vector<TimelineEvent> new_events;
};

struct RoomChanges {
    std::map<std::string, RoomChange> rooms; // by room ID; rooms without change are absent
    std::vector<std::string> account_data;   // global account data types that changed, sorted

    bool empty() const { return rooms.empty() && account_data.empty(); }
};

class RoomStore : public std::enable_shared_from_this<RoomStore> {
    struct Made {}; // only load makes one

  public:
    // Reads every room the state store keeps. Failures: store_damaged (a record that does not
    // open or read), store_io.
    static std::expected<std::shared_ptr<RoomStore>, Error> load(const StateStore& store,
                                                                 std::string own_user_id);

    RoomStore(Made, std::string own_user_id);
    ~RoomStore();
    RoomStore(const RoomStore&) = delete;
    RoomStore& operator=(const RoomStore&) = delete;

    const std::string& own_user_id() const { return own_user_id_; }
    // The account signed in after the store was loaded: its receipts are the own ones.
    void set_own_user_id(std::string user_id);
    // The cache the rooms' timelines read their events from, once the client started it.
    void set_event_cache(std::shared_ptr<EventCache> cache) { event_cache_ = std::move(cache); }
    const std::shared_ptr<EventCache>& event_cache() const { return event_cache_; }

    // Every room known, whatever the account's membership, sorted by room ID.
    std::vector<Room> rooms() const;
    std::optional<Room> room(std::string_view room_id) const;

    // Global account data content of that type, as the server last sent it (`m.direct`,
    // `m.push_rules`, ...).
    std::optional<nlohmann::json> account_data(std::string_view type) const;

    // Writes the answer's rooms, account data and receipts into `store` through `transaction`,
    // which must be open on it; it opens none of its own, so the caller commits them with what
    // else the answer acknowledges. What the handles read changes when, and only if, the
    // transaction commits. Failures: invalid_input (a transaction not on this store), the
    // store's; after a failure the caller must drop the transaction.
    std::expected<RoomChanges, Error> apply(StateStore& store, StoreTransaction& transaction,
                                            const SlidingSyncResponse& response);
    // The same, moving the rooms' state events out of `response` instead of copying them; its
    // timelines, extensions and the rest are left as they were.
    std::expected<RoomChanges, Error> apply(StateStore& store, StoreTransaction& transaction,
                                            SlidingSyncResponse&& response);

    // Member events that came with history from the server (the `state` of `/messages` or
    // `/context`), written like `apply` writes a sync answer. Each tells how its user was when
    // those events were sent: kept apart from the state, which sync keeps as the room is now and
    // which always goes first, and replacing only an older such event of the same user. A
    // leave or ban counts with the profile it replaced (`prev_content`), or not at all; the
    // account's own member, rooms not known and events that are not member events are left
    // alone. Tells whether anything changed. Failures: as apply's.
    std::expected<bool, Error> apply_history_members(StateStore& store,
                                                     StoreTransaction& transaction,
                                                     std::string_view room_id,
                                                     const nlohmann::json& events);

  private:
    friend class Room;
    struct Pending;

    // `Response` is `SlidingSyncResponse` when its state events may be moved out.
    template <class Response>
    std::expected<RoomChanges, Error> apply_answer(StateStore& store, StoreTransaction& transaction,
                                                   Response& response);
    RoomContext context() const;
    // The end of the transaction the pending writes went through.
    void finish(bool committed);

    std::string own_user_id_;
    std::shared_ptr<EventCache> event_cache_;
    std::map<std::string, std::shared_ptr<RoomEntry>, std::less<>> rooms_;
    std::map<std::string, nlohmann::json, std::less<>> account_data_;
    // What applies of a transaction still open wrote: later applies in it build on this.
    std::shared_ptr<Pending> pending_;
};

} // namespace pomeli::mx
