// The room list model of one account: the rooms its worker reports, the filtered and ordered
// list the user sees, the selection, pending invite answers and the navigation revision that
// lets a click computed against an older picture be recognised and dropped.
#pragma once

#include "dezazo-rurodir/src/theme/palette.hpp"
#include "matrix-domain/src/room_key.hpp"
#include "zidaru-zozado/src/channel/session_events.hpp"
#include "zidaru-zozado/src/sync/room_summary.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace pomeli {

using domain::AccountId;
using domain::RoomKey;
using RoomSummary = engine::RoomSummaryRecord;

// A room key that borrows its room ID, for lookups that must not copy it. It is made for one
// lookup and never kept: the containers hold `RoomKey`s, which own their IDs.
struct RoomKeyRef {
    std::string_view room_id;
    AccountId account_id = 0;
};

struct RoomKeyHash {
    using is_transparent = void;
    std::size_t operator()(RoomKeyRef key) const noexcept {
        return std::hash<std::string_view>{}(key.room_id) ^
               (std::hash<AccountId>{}(key.account_id) * 0x9E3779B97F4A7C15ull);
    }
    std::size_t operator()(const RoomKey& key) const noexcept {
        return (*this)(RoomKeyRef{key.room_id, key.account_id});
    }
};

struct RoomKeyEq {
    using is_transparent = void;
    static RoomKeyRef ref(const RoomKey& key) { return {key.room_id, key.account_id}; }
    static RoomKeyRef ref(RoomKeyRef key) { return key; }
    template <class A, class B> bool operator()(const A& a, const B& b) const noexcept {
        const RoomKeyRef x = ref(a);
        const RoomKeyRef y = ref(b);
        return x.account_id == y.account_id && x.room_id == y.room_id;
    }
};

inline constexpr Rgb engine_room_colour = 0x53936B;

struct RoomEntry {
    RoomSummary summary;
    std::string initials;
    std::string preview;
    std::string time_label;
    Rgb colour = engine_room_colour;

    RoomKey key() const { return RoomKey{summary.room_id, summary.account_id}; }
    // The same test as key() == other, without copying the room ID.
    RoomKeyRef key_ref() const { return {summary.room_id, summary.account_id}; }
    bool has_key(const RoomKey& other) const {
        return summary.account_id == other.account_id && summary.room_id == other.room_id;
    }
    friend bool operator==(const RoomEntry&, const RoomEntry&) = default;
};

enum class InviteState : std::uint8_t { none = 0, armed = 1, in_flight = 2, failed = 3 };

// Answer codes of respond_to_invite: what the caller is to send.
enum class InviteAnswer : std::uint8_t { send_rejection = 0, send_acceptance = 1, nothing = 2 };

enum class SelectionMove : std::uint8_t { previous = 0, next = 1, first = 2, last = 3 };

struct SpaceChoice {
    std::string caption;
    std::optional<RoomKey> key;
    std::optional<std::string> avatar;
    std::uint64_t unread = 0;
    std::uint64_t highlight = 0;
    bool selected = false;
    friend bool operator==(const SpaceChoice&, const SpaceChoice&) = default;
};

struct GroupChip {
    std::string caption;
    std::optional<std::string> tag;
    std::uint64_t unread = 0;
    bool selected = false;
    friend bool operator==(const GroupChip&, const GroupChip&) = default;
};

struct SpaceHeader {
    std::string caption;
    std::string initials;
    std::optional<Rgb> colour;
};

// Kept in the sidebar until the next leave or a new list, so it owns its text.
struct RoomNotice {
    RoomKey key;
    std::string message;
};

struct Sidebar {
    std::optional<std::size_t> selected_index;
    std::vector<RoomEntry> rooms;
    std::vector<std::size_t> visible;
    std::string query;
    std::optional<RoomKey> space_filter;
    std::optional<std::string> group_filter;
    std::optional<RoomKey> armed_rejection;
    std::optional<RoomNotice> room_notice;
    AccountId context_account = 0;
    std::optional<bool> context_signed_in;
    std::unordered_map<RoomKey, std::uint64_t, RoomKeyHash, RoomKeyEq> engine_order;
    // Where each room's entry lies in `rooms`, so that an update finds its entry without a
    // walk of the whole list; checked on each use and made again when the rooms moved.
    std::unordered_map<RoomKey, std::size_t, RoomKeyHash, RoomKeyEq> room_index;
    std::unordered_set<RoomKey, RoomKeyHash, RoomKeyEq> kept_visible;
    std::unordered_set<RoomKey, RoomKeyHash, RoomKeyEq> invites_in_flight;
    std::unordered_set<RoomKey, RoomKeyHash, RoomKeyEq> invites_failed;
    std::uint64_t navigation_revision = 0;
    AccountId account_id = 0;
    bool layout_wide = true;
    bool list_interactive = true;
    bool narrow_spaces_open = false;
    bool unread_only = false;
    bool show_empty = false;
};

Sidebar new_sidebar(AccountId account);
Sidebar load_demo_rooms(AccountId account);

// One room update or removal from the account's worker; false when it was not applied (another
// account's event, a removal of a room that is not in the list, or an event of another kind).
bool apply_room_update(Sidebar& sidebar, const engine::SessionEvent& event);
bool apply_room_updated(Sidebar& sidebar, RoomSummary summary);
bool apply_room_removed(Sidebar& sidebar, const RoomKey& key);
// Where the room is in the shown list; nothing when it is not shown.
std::optional<std::size_t> shown_position(const Sidebar& sidebar, const RoomKey& key);

void set_manual_order(Sidebar& sidebar, const std::vector<RoomKey>& order);
void refresh_visible_rooms(Sidebar& sidebar, std::string text);
void set_unread_only(Sidebar& sidebar, bool unread_only);
void set_show_empty(Sidebar& sidebar, bool show_empty);
void set_group_filter(Sidebar& sidebar, std::optional<std::string> tag);
bool set_space_filter(Sidebar& sidebar, const std::optional<RoomKey>& key);
bool select_room(Sidebar& sidebar, const RoomKey& key);
// The new position in the visible list when the selection moved, nothing when the list is empty.
std::optional<std::size_t> move_selection(Sidebar& sidebar, SelectionMove direction);
const RoomEntry* selected_room(const Sidebar& sidebar);
bool mark_room_read(Sidebar& sidebar, const RoomKey& key);
InviteAnswer respond_to_invite(Sidebar& sidebar, const RoomKey& key, bool accept);
void finish_invite_response(Sidebar& sidebar, const RoomKey& key, bool success);
InviteState invite_state(const Sidebar& sidebar, const RoomKey& key);
std::size_t count_hidden_empty_rooms(const Sidebar& sidebar);
// The count line's counts: "{shown}/{total} conversazioni", then the invitations the list
// shows, when there are any, so a list of invitations alone never reads as empty.
std::string room_count_text(const Sidebar& sidebar);

// The revision bump every change of what the user sees or may click goes through; it also
// disarms a pending rejection.
void bump_navigation_revision(Sidebar& sidebar);

bool room_counts_as_empty(const Sidebar& sidebar, const RoomEntry& entry);
// The first two characters (scalar values) of a name, case unchanged.
std::string name_initials(std::string_view name);
// Full Unicode lower-case mapping of UTF-8 text.
std::string lower_text(std::string_view text);
// Unicode white space trimmed from both ends.
std::string trim_text(std::string_view text);

// The space list and the group chips derived from the model.
std::vector<SpaceChoice> space_choices(const Sidebar& sidebar);
SpaceHeader space_header(const Sidebar& sidebar);
std::vector<GroupChip> group_chips(const Sidebar& sidebar);
std::string tag_label(std::string_view tag);

} // namespace pomeli
