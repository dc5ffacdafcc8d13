// What the rooms store keeps of one room: the data as sync delivered it (its record in the state
// store), and what is worked out of it for the handles. The rooms area's own header.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/core/observable.hpp"
#include "matrix-client/src/rooms/room_info.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace pomeli::mx {

class Timeline;

// A user's receipt is replaced by their next one of the same type in the same timeline.
using ReceiptKey = std::tuple<std::string, ReceiptType, ReceiptThread>; // user, type, thread

// How many of the newest events a room keeps for its timeline and its receipts; older ones are
// the event cache's.
inline constexpr std::size_t recent_events_kept = 64;

// A value that copies of a room's data share until one of them changes it: each answer works on
// a copy of the data of the rooms it touches, and leaves most of it (the state, the events it
// already had) as it was. Compares by value.
template <typename T> class Shared {
  public:
    Shared() = default;
    Shared(T value) : value_(std::make_shared<T>(std::move(value))) {}

    const T& operator*() const { return value_ ? *value_ : empty(); }
    const T* operator->() const { return &**this; }
    // This copy's own value, to change; the others keep theirs.
    T& edit() {
        if (!value_)
            value_ = std::make_shared<T>();
        else if (value_.use_count() > 1)
            value_ = std::make_shared<T>(*value_);
        return *value_;
    }

    friend bool operator==(const Shared& a, const Shared& b) {
        return a.value_ == b.value_ || *a == *b;
    }

  private:
    static const T& empty() {
        static const T value{};
        return value;
    }

    std::shared_ptr<T> value_;
};

// One of the recent events, shared like `Shared` and kept with its part of the room record: the
// record is written whole on each change of the room, and these events, most of it, never change
// once delivered.
class RecentEvent {
  public:
    RecentEvent(TimelineEvent event);

    const TimelineEvent& operator*() const { return kept_->event; }
    const TimelineEvent* operator->() const { return &kept_->event; }
    // The event's MessagePack, as the record holds it.
    std::span<const std::uint8_t> record() const { return kept_->record; }

    friend bool operator==(const RecentEvent& a, const RecentEvent& b) {
        return a.kept_ == b.kept_ || a.kept_->event == b.kept_->event;
    }

  private:
    struct Kept {
        TimelineEvent event;
        std::vector<std::uint8_t> record;
    };
    std::shared_ptr<const Kept> kept_;
};

// Current state by (type, state key): whole events, so a member event keeps its sender.
using RoomState = std::map<std::pair<std::string, std::string>, nlohmann::json>;

struct RoomData {
    std::string room_id;
    // Absent while only account data or receipts of the room were seen: such a room is kept for
    // when it shows up, and not listed.
    std::optional<Membership> membership;
    Shared<RoomState> state;
    // Member events that came with pages of history, by user ID: the senders as they were when
    // they wrote, for those the state does not name (long gone, or not loaded).
    std::map<std::string, nlohmann::json, std::less<>> history_members;
    // The server answered with the room's whole state once: an encryption event missing from it
    // is missing from the room.
    bool state_complete = false;
    // What the server computed for the room, as it last said.
    std::optional<std::string> server_name;
    std::optional<std::string> server_avatar;
    std::vector<RoomHero> heroes;
    std::optional<bool> is_dm;
    std::optional<std::uint64_t> joined_count;
    std::optional<std::uint64_t> invited_count;
    std::uint64_t notification_count = 0;
    std::uint64_t highlight_count = 0;
    std::optional<std::int64_t> bump_stamp;
    std::map<std::string, nlohmann::json> account_data; // room account data content by type
    std::map<ReceiptKey, Receipt> receipts;
    // The newest events sync delivered, oldest first, at most recent_events_kept.
    std::deque<RecentEvent> recent;
    std::optional<TimelineEvent> latest_event;
    // No answer has carried the room's events since it was listed or since it moved: its last
    // message, if any, is not known yet (rather than known to be none).
    bool latest_event_unknown = false;

    bool operator==(const RoomData&) const = default;
};

// The account-wide values a room's information depends on.
struct RoomContext {
    std::string own_user_id;
    // Room ID to the users `m.direct` lists it under.
    std::map<std::string, std::vector<std::string>, std::less<>> direct;
};

struct RoomEntry {
    RoomData data;
    RoomInfo info;
    std::map<std::string, RoomMember, std::less<>> members;
    // Followers of `info`; set on every commit that changed it.
    mutable ObservableValue<RoomInfo> info_updates;
    // Made on first use, fed on every commit that adds events or moves receipts.
    mutable std::shared_ptr<Timeline> timeline;
    // The thread timelines handed out, by root, kept up to date with the receipts as long as
    // someone holds them.
    mutable std::map<std::string, std::weak_ptr<Timeline>, std::less<>> thread_timelines;
};

// Membership as the `membership` of member events and room answers spells it.
std::string_view membership_text(Membership membership);
std::optional<Membership> membership_from_text(std::string_view text);

// The member a member event of `user_id` describes; nothing for an event with no membership.
// Not yet told apart from others of the same name.
std::optional<RoomMember> read_member(std::string user_id, const nlohmann::json& event);

// Works `info` and `members` out of `data`.
void derive_room(const RoomData& data, const RoomContext& context, RoomInfo& info,
                 std::map<std::string, RoomMember, std::less<>>& members);

// m.direct's content read into RoomContext::direct.
std::map<std::string, std::vector<std::string>, std::less<>>
read_direct_rooms(const nlohmann::json& content);

// An event that a room list shows as the room's last message.
bool is_latest_event_candidate(const TimelineEvent& event);

// The record kept in the state store: MessagePack of the data. store_damaged for a record that
// does not read.
std::vector<std::uint8_t> write_room_record(const RoomData& data);
std::expected<RoomData, Error> read_room_record(std::span<const std::uint8_t> record);

} // namespace pomeli::mx
