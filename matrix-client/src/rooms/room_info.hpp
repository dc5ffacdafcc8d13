// What the client knows of one room, as plain values: its membership, its calculated name, its
// members, counts, tags, spaces, encryption and receipts. A `Room` hands these out as snapshots.
#pragma once

#include "matrix-client/src/timeline/timeline_event.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pomeli::mx {

// The account's membership of the room, or a member's.
enum class Membership : std::uint8_t { joined, invited, knocked, left, banned };

// Unknown until the room's state has been seen with or without its encryption event: a room
// listed before its state arrived must not be taken for an unencrypted one.
enum class EncryptionState : std::uint8_t { unknown, encrypted, not_encrypted };

// The room's name as the naming rules make it, and where it came from. `empty` is the one answer
// without text: a room with nobody else in it, ever.
struct RoomDisplayName {
    enum class Kind : std::uint8_t {
        named,      // the room's own name
        alias,      // its canonical alias
        calculated, // from its heroes, other members than the account
        empty_was,  // "Empty Room (was ...)": everybody else left
        empty,      // nobody else; no text
    };
    RoomDisplayName() = default;
    RoomDisplayName(Kind kind, std::string text, std::vector<std::string> names = {},
                    std::uint64_t others = 0)
        : kind(kind), text(std::move(text)), names(std::move(names)), others(others) {}

    Kind kind = Kind::empty;
    std::string text; // empty only for Kind::empty; in English, for callers without wording of
                      // their own
    // For `calculated` and `empty_was`, what the text is made of, so that a caller can word it in
    // its own language: the members named, and how many more it stands for.
    std::vector<std::string> names;
    std::uint64_t others = 0;

    bool operator==(const RoomDisplayName&) const = default;
};

// A member the server picked to name an unnamed room.
struct RoomHero {
    std::string user_id;
    std::optional<std::string> display_name;
    std::optional<std::string> avatar_url;

    bool operator==(const RoomHero&) const = default;
};

struct RoomMember {
    std::string user_id;
    Membership membership = Membership::joined;
    std::optional<std::string> display_name;
    std::optional<std::string> avatar_url;
    // Another joined or invited member shows the same display name, so it needs the user ID
    // beside it to be told apart.
    bool display_name_ambiguous = false;

    bool operator==(const RoomMember&) const = default;
};

enum class ReceiptType : std::uint8_t {
    read,         // m.read, public
    read_private, // m.read.private, seen only by the account
};

// Which timeline a receipt is for: none named (it covers every thread), the main timeline, or
// one thread by its root event ID.
struct ReceiptThread {
    enum class Kind : std::uint8_t { unthreaded, main, thread };
    Kind kind = Kind::unthreaded;
    std::string root; // the thread's root event ID, for Kind::thread only

    static ReceiptThread unthreaded() { return {}; }
    static ReceiptThread main() { return {Kind::main, {}}; }
    static ReceiptThread thread(std::string root) { return {Kind::thread, std::move(root)}; }

    bool operator==(const ReceiptThread&) const = default;
    auto operator<=>(const ReceiptThread&) const = default;
};

struct Receipt {
    std::string event_id;
    std::string user_id;
    ReceiptType type = ReceiptType::read;
    ReceiptThread thread;
    std::optional<std::uint64_t> ts; // milliseconds since the epoch, as the server gave it

    bool operator==(const Receipt&) const = default;
};

struct RoomTag {
    std::optional<double> order; // between 0 and 1; absent when the tag has none

    bool operator==(const RoomTag&) const = default;
};

struct SpaceParent {
    std::string room_id;
    bool canonical = false;
    std::vector<std::string> via;

    bool operator==(const SpaceParent&) const = default;
};

struct SpaceChild {
    std::string room_id;
    std::optional<std::string> order;
    bool suggested = false;
    std::vector<std::string> via;

    bool operator==(const SpaceChild&) const = default;
};

struct RoomInfo {
    std::string room_id;
    Membership membership = Membership::joined;
    RoomDisplayName display_name;
    std::vector<RoomHero> heroes;
    std::optional<std::string> name; // the room's own name, from its state
    std::optional<std::string> canonical_alias;
    std::optional<std::string> topic;
    std::optional<std::string> avatar_url; // an mxc:// URI
    std::uint64_t joined_members = 0;
    std::uint64_t invited_members = 0;
    // The server's counts of unread events that notify, and of those that highlight.
    std::uint64_t notification_count = 0;
    std::uint64_t highlight_count = 0;
    // The user flagged the room as unread themselves.
    bool marked_unread = false;
    std::map<std::string, RoomTag> tags; // tag name to its settings
    // Listed in the account's `m.direct`; `direct_targets` are the users it is listed under.
    bool is_direct = false;
    std::vector<std::string> direct_targets;
    std::optional<std::string> room_type; // "m.space" for a space
    EncryptionState encryption = EncryptionState::unknown;
    std::optional<std::string> encryption_algorithm;
    std::vector<SpaceParent> parents; // sorted by room ID
    std::vector<SpaceChild> children; // sorted by room ID
    // The server's recency for ordering; absent until a sync gave one.
    std::optional<std::int64_t> bump_stamp;
    // The newest event sync delivered that a room list shows as its last message.
    std::optional<TimelineEvent> latest_event;
    // Without `latest_event`: whether the room may have one that sync has not carried yet.
    bool latest_event_unknown = false;

    bool is_space() const { return room_type && *room_type == "m.space"; }
    bool is_unread() const { return marked_unread || notification_count > 0; }

    bool operator==(const RoomInfo&) const = default;
};

} // namespace pomeli::mx
