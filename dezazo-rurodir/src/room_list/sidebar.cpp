// The room list model: updates from the engine, filters, ordering, selection and invites.
#include "dezazo-rurodir/src/room_list/sidebar.hpp"

#include "dezazo-rurodir/src/room_list/demo_rooms.hpp"
#include "dezazo-rurodir/src/theme/qt_text.hpp"
#include "matrix-client/src/core/characters.hpp"
#include "matrix-client/src/core/utf8.hpp"
#include "matrix-domain/src/invariant.hpp"

#include <QString>

#include <algorithm>
#include <limits>

namespace pomeli {
namespace {

// Keeps the shown room list as indices into `rooms`, filtered and ordered, in step with worker
// updates and with what the user sets. The filter and order setters store their value and then
// rebuild the whole `visible` list, while an update to a single ordinary room takes its row out
// and puts it back by bisection. Both ways must give the same order, so the sort of the rebuild
// and `ShownOrder` have to be changed together. The bisection also relies on `visible` already
// being in that order. Selection is an index into `rooms`, not a row number, so it survives
// reordering but has to be found again after a removal.
constexpr std::uint64_t no_position = std::numeric_limits<std::uint64_t>::max();

constexpr std::string_view text_conversations = " conversazioni";
constexpr std::string_view text_separator = " \u00B7 ";
constexpr std::string_view text_one_invitation = " invito";
constexpr std::string_view text_invitations = " inviti";

// Lets `lower_text` skip the round trip through `QString` for plain names, since bytes under 0x80
// are whole characters in UTF-8.
bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// An invitation to a space is not a choice for the space filter; it is listed as an invitation row
// instead.
bool is_choosable_space(const RoomEntry& entry) {
    return entry.summary.is_space && !entry.summary.is_invite;
}

// The pointer goes into `rooms` and is good until that vector grows or loses an entry.
const RoomEntry* find_entry(const Sidebar& sidebar, const RoomKey& key) {
    for (const auto& entry : sidebar.rooms)
        if (entry.summary.room_id == key.room_id && entry.summary.account_id == key.account_id)
            return &entry;
    return nullptr;
}

bool has_choosable_space(const Sidebar& sidebar, const RoomKey& key) {
    return std::any_of(sidebar.rooms.begin(), sidebar.rooms.end(), [&](const RoomEntry& entry) {
        return is_choosable_space(entry) && entry.has_key(key);
    });
}

bool has_tag(const RoomEntry& entry, std::string_view tag) {
    return std::find(entry.summary.tags.begin(), entry.summary.tags.end(), tag) !=
           entry.summary.tags.end();
}

// Expects `lowered_name` and `q` both lowered by `lower_text`, and `q` trimmed as well; the search
// is a plain substring test on the name.
bool matches_filters(const Sidebar& sidebar, const RoomEntry& entry,
                     const std::string& lowered_name, std::string_view q, const RoomEntry* space) {
    const RoomSummary& s = entry.summary;
    if (s.is_space && !s.is_invite)
        return false;
    if (!q.empty() && lowered_name.find(q) == std::string::npos)
        return false;
    // This return has to stay between the search and the other tests: an invitation can be
    // searched away, but the unread, empty, group and space filters do not hide it.
    if (s.is_invite)
        return true;
    if (sidebar.unread_only && s.unread_count == 0)
        return false;
    if (!sidebar.show_empty && room_counts_as_empty(sidebar, entry))
        return false;
    if (sidebar.group_filter && !has_tag(entry, *sidebar.group_filter))
        return false;
    if (sidebar.space_filter) {
        // Without a space the empty list of children matches no room. Both callers deal with a
        // filter whose space is gone before they get here.
        const auto& children = space ? space->summary.space_children : std::vector<std::string>{};
        if (std::find(children.begin(), children.end(), s.room_id) == children.end())
            return false;
    }
    return true;
}

RoomEntry entry_from_summary(RoomSummary summary) {
    RoomEntry entry;
    // The initials and preview are taken before the summary is moved into the entry, which leaves
    // the parameter's strings unusable.
    entry.initials = name_initials(summary.name);
    entry.preview = summary.preview.value_or(std::string{});
    entry.summary = std::move(summary);
    return entry;
}

void select_first_visible_when_none(Sidebar& sidebar) {
    if (!sidebar.selected_index && !sidebar.visible.empty())
        sidebar.selected_index = sidebar.visible.front();
}

// Passes the query already stored, so the text compares equal and this refresh alone does not bump
// the revision.
void refresh(Sidebar& sidebar) {
    refresh_visible_rooms(sidebar, sidebar.query);
}

void index_rooms(Sidebar& sidebar) {
    sidebar.room_index.clear();
    sidebar.room_index.reserve(sidebar.rooms.size());
    // `try_emplace` keeps the first place when a key occurs twice, which matches what a walk from
    // the front would find.
    for (std::size_t i = 0; i < sidebar.rooms.size(); ++i)
        sidebar.room_index.try_emplace(sidebar.rooms[i].key(), i);
}

// The place of the first entry with `key`, the one a walk of the rooms would find.
std::optional<std::size_t> room_position(Sidebar& sidebar, RoomKeyRef key) {
    auto found = sidebar.room_index.find(key);
    if (found != sidebar.room_index.end()) {
        // A stored place counts only if the entry lying there still has the key; otherwise the
        // index is out of date and is rebuilt below.
        if (found->second < sidebar.rooms.size() &&
            RoomKeyEq{}(sidebar.rooms[found->second].key_ref(), key))
            return found->second;
    } else if (sidebar.room_index.size() == sidebar.rooms.size()) {
        // With as many index entries as rooms, a missing key is taken to mean there is no such
        // room. After `rooms` was assigned as a whole the index may hold 0 entries against 40
        // rooms, and that mismatch leads to the rebuild.
        return std::nullopt;
    }
    // The rooms were set some other way than through the index: it is made again.
    index_rooms(sidebar);
    found = sidebar.room_index.find(key);
    if (found == sidebar.room_index.end())
        return std::nullopt;
    return found->second;
}

// The space the list is filtered to, as the refresh finds it.
const RoomEntry* chosen_space(Sidebar& sidebar) {
    // Null stands both for no filter and for a filter whose space is gone, so `changes_other_rows`
    // tests `space_filter` first to tell them apart.
    if (!sidebar.space_filter)
        return nullptr;
    const auto index = room_position(
        sidebar, RoomKeyRef{sidebar.space_filter->room_id, sidebar.space_filter->account_id});
    if (!index || !is_choosable_space(sidebar.rooms[*index]))
        return nullptr;
    return &sidebar.rooms[*index];
}

// Whether replacing `old` (nothing for a new room) by `entry` can change more rows than the
// room's own: a space's children, a filter that a refresh drops once nothing matches it.
bool changes_other_rows(Sidebar& sidebar, const RoomEntry* old, const RoomEntry& entry) {
    // The old entry counts too: a room that stops being a space can take the space filter with it.
    if (entry.summary.is_space || (old && old->summary.is_space))
        return true;
    if (sidebar.space_filter && !chosen_space(sidebar))
        return true;
    // Only a room losing the filtered tag can be the last one that carried it. A new room, with no
    // `old`, takes no tag away.
    return sidebar.group_filter && old && has_tag(*old, *sidebar.group_filter) &&
           !has_tag(entry, *sidebar.group_filter);
}

// The order of the shown rooms the refresh sorts them in: invitations first, then, without a
// search text, by the engine's order and the lower-cased name; last by place in `rooms`, so
// no two rooms tie and a row's place can be found by bisection.
class ShownOrder {
  public:
    // `ranked` is to be true just when the trimmed search text is empty. The comparator holds a
    // reference and reads `rooms` at each comparison, so replacing an entry changes the order it
    // gives from then on.
    ShownOrder(const Sidebar& sidebar, bool ranked) : sidebar_(sidebar), ranked_(ranked) {}

    bool operator()(std::size_t a, std::size_t b) const {
        const RoomEntry& x = sidebar_.rooms[a];
        const RoomEntry& y = sidebar_.rooms[b];
        if (x.summary.is_invite != y.summary.is_invite)
            return x.summary.is_invite;
        if (ranked_) {
            const std::uint64_t px = position(x);
            const std::uint64_t py = position(y);
            if (px != py)
                return px < py;
            // Names are lowered only once the engine positions tie, for instance when neither room
            // has one, because this runs on every step of a bisection.
            const std::string lx = lower_text(x.summary.name);
            const std::string ly = lower_text(y.summary.name);
            if (lx != ly)
                return lx < ly;
        }
        return a < b;
    }

  private:
    std::uint64_t position(const RoomEntry& entry) const {
        const auto found = sidebar_.engine_order.find(entry.key_ref());
        // A room the engine gave no place gets the largest value and so sorts after the placed
        // ones, by name among its like.
        return found == sidebar_.engine_order.end() ? no_position : found->second;
    }

    const Sidebar& sidebar_;
    bool ranked_;
};

void refresh_and_bump_on_change(Sidebar& sidebar) {
    // The old rows are copied because the refresh rewrites `visible` in place; an order that
    // leaves the rows as they were does not outdate a pending click.
    const auto before = sidebar.visible;
    refresh(sidebar);
    if (sidebar.visible != before)
        bump_navigation_revision(sidebar);
}

} // namespace

// Names and search text must both go through this function, or the match and the sort would
// compare different foldings.
std::string lower_text(std::string_view text) {
    if (is_ascii(text)) {
        std::string lowered(text);
        for (char& c : lowered)
            c = mx::ascii_lower(c);
        return lowered;
    }
    return to_utf8(to_qstring(text).toLower());
}

std::string trim_text(std::string_view text) {
    std::size_t begin = 0;
    // Steps by whole characters, since Unicode white space can take several bytes. For two spaces,
    // "ab" and one space, `begin` goes 0, 1, 2 and `end` goes 5, 4, leaving the two bytes "ab".
    while (begin < text.size()) {
        std::size_t after = begin;
        if (!mx::is_white_space(mx::next_code_point_or_replacement(text, after)))
            break;
        begin = after;
    }
    std::size_t end = text.size();
    // Text that is all white space has already brought `begin` to the end, so this loop does not
    // run and the result is empty.
    while (end > begin) {
        const std::size_t start = mx::char_start(text, end - 1);
        std::size_t after = start;
        if (!mx::is_white_space(mx::next_code_point_or_replacement(text, after)))
            break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string name_initials(std::string_view name) {
    std::size_t end = 0;
    // Each round moves `end` past one whole character, so a multibyte letter is not cut. A name of
    // one character ends the loop early, and an empty name gives empty initials.
    for (int taken = 0; taken < 2 && end < name.size(); ++taken)
        end = mx::char_end(name, end);
    return std::string(name.substr(0, end));
}

void bump_navigation_revision(Sidebar& sidebar) {
    sidebar.armed_rejection.reset();
    domain::next_or_exhausted(sidebar.navigation_revision, "navigation revision");
}

bool room_counts_as_empty(const Sidebar& sidebar, const RoomEntry& entry) {
    const RoomSummary& s = entry.summary;
    // All of these must hold together. An unknown latest event keeps a room from counting as
    // empty, and so does its key being in `kept_visible`, however bare it looks otherwise.
    return !s.is_space && !s.is_invite && s.joined_members == 1 && s.unread_count == 0 &&
           !s.preview && !s.latest_event_unknown && !sidebar.kept_visible.contains(entry.key_ref());
}

Sidebar new_sidebar(AccountId account) {
    Sidebar sidebar;
    sidebar.account_id = account;
    return sidebar;
}

Sidebar load_demo_rooms(AccountId account) {
    Sidebar sidebar = new_sidebar(account);
    // `room_index` is left empty here; `room_position` notices the differing sizes and builds it
    // on the first update.
    sidebar.rooms = demo_fixture_rooms(0, demo_room_count, account);
    sidebar.visible.reserve(sidebar.rooms.size());
    for (std::size_t i = 0; i < sidebar.rooms.size(); ++i)
        sidebar.visible.push_back(i);
    sidebar.selected_index = 0;
    return sidebar;
}

// Rebuilds the rows from nothing but leaves the selection alone, so the selected room may be one
// that the filters now hide.
void refresh_visible_rooms(Sidebar& sidebar, std::string text) {
    if (text != sidebar.query)
        bump_navigation_revision(sidebar);
    sidebar.query = std::move(text);

    const RoomEntry* space = nullptr;
    // A filter on a space that is gone, or is now just an invitation, is dropped, so the user gets
    // the full list back and not an empty one.
    if (sidebar.space_filter) {
        for (const auto& entry : sidebar.rooms)
            if (is_choosable_space(entry) && entry.has_key(*sidebar.space_filter)) {
                space = &entry;
                break;
            }
        if (!space)
            sidebar.space_filter.reset();
    }
    // The same goes for a tag that no entry carries any more.
    if (sidebar.group_filter &&
        std::none_of(sidebar.rooms.begin(), sidebar.rooms.end(),
                     [&](const RoomEntry& e) { return has_tag(e, *sidebar.group_filter); }))
        sidebar.group_filter.reset();

    // A query of blanks trims to nothing and counts as no search, so the ranking below still
    // applies.
    const std::string q = lower_text(trim_text(sidebar.query));
    // Each name is lower-cased once per refresh and serves both the match and the sort key.
    std::vector<std::string> lowered(sidebar.rooms.size());
    sidebar.visible.clear();
    for (std::size_t i = 0; i < sidebar.rooms.size(); ++i) {
        const RoomEntry& entry = sidebar.rooms[i];
        // The slot in `lowered` stays empty for a skipped space, which does no harm as its index
        // does not enter `visible`.
        if (entry.summary.is_space && !entry.summary.is_invite)
            continue;
        lowered[i] = lower_text(entry.summary.name);
        if (matches_filters(sidebar, entry, lowered[i], q, space))
            sidebar.visible.push_back(i);
    }

    // Under a search the rows keep their order in `rooms`; `ShownOrder` does the same when it is
    // not ranked.
    if (q.empty() && sidebar.visible.size() >= 2) {
        std::vector<std::uint64_t> position(sidebar.rooms.size(), no_position);
        for (std::size_t i : sidebar.visible) {
            auto found = sidebar.engine_order.find(sidebar.rooms[i].key_ref());
            if (found != sidebar.engine_order.end())
                position[i] = found->second;
        }
        // `visible` was filled in rising order, so stability leaves equal rooms ordered by place,
        // which `ShownOrder` states as its last test.
        std::stable_sort(sidebar.visible.begin(), sidebar.visible.end(),
                         [&](std::size_t a, std::size_t b) {
                             if (position[a] != position[b])
                                 return position[a] < position[b];
                             return lowered[a] < lowered[b];
                         });
    }
    // Runs last so that invitations go ahead of any rank, while stability keeps the order inside
    // both groups. If rooms 2 and 1 hold engine places 0 and 1, room 0 has none and room 3 is an
    // invitation, the rows become 3, 2, 1, 0.
    std::stable_partition(sidebar.visible.begin(), sidebar.visible.end(),
                          [&](std::size_t i) { return sidebar.rooms[i].summary.is_invite; });
}

bool apply_room_updated(Sidebar& sidebar, RoomSummary summary) {
    if (summary.account_id != sidebar.account_id)
        return false;
    RoomEntry entry = entry_from_summary(std::move(summary));
    // Copied now because the entry is moved into `rooms` before the key is last used.
    const RoomKey key = entry.key();
    // Once the room is no longer an invitation its answer is settled. An update that still shows
    // an invitation leaves the answer in flight until `finish_invite_response`.
    if (!entry.summary.is_invite) {
        sidebar.invites_in_flight.erase(key);
        sidebar.invites_failed.erase(key);
    }
    std::optional<std::size_t> index = room_position(sidebar, entry.key_ref());
    const RoomEntry* old = index ? &sidebar.rooms[*index] : nullptr;
    if (changes_other_rows(sidebar, old, entry)) {
        const auto before = sidebar.visible;
        if (old) {
            // Has to be worked out before the assignment, as `old` points at the very entry being
            // overwritten.
            const bool space_changed = old->summary.is_space != entry.summary.is_space;
            sidebar.rooms[*index] = std::move(entry);
            if (space_changed)
                bump_navigation_revision(sidebar);
        } else {
            const bool is_space = entry.summary.is_space;
            // The size before the push is the index the new entry will get, so this line must stay
            // ahead of `push_back`.
            sidebar.room_index.try_emplace(key, sidebar.rooms.size());
            sidebar.rooms.push_back(std::move(entry));
            if (is_space)
                bump_navigation_revision(sidebar);
        }
        refresh(sidebar);
        select_first_visible_when_none(sidebar);
        if (sidebar.visible != before)
            bump_navigation_revision(sidebar);
        return true;
    }

    // Only this room's row can move, so it leaves its place and takes the one a refresh of
    // the whole list would give it.
    const std::string q = lower_text(trim_text(sidebar.query));
    const ShownOrder order(sidebar, q.empty());
    std::optional<std::size_t> was_shown;
    if (index) {
        // The row is looked up while `rooms` still holds the old entry, because the bisection
        // sorts by the entry's current values. Replacing the entry first would search for the row
        // at its new place and could miss it.
        const auto at =
            std::lower_bound(sidebar.visible.begin(), sidebar.visible.end(), *index, order);
        if (at != sidebar.visible.end() && *at == *index) {
            was_shown = static_cast<std::size_t>(at - sidebar.visible.begin());
            sidebar.visible.erase(at);
        }
        sidebar.rooms[*index] = std::move(entry);
    } else {
        index = sidebar.rooms.size();
        sidebar.room_index.try_emplace(key, *index);
        sidebar.rooms.push_back(std::move(entry));
    }
    // Bound after the push, which may move the whole vector; `old` is not to be used from here on.
    const RoomEntry& placed = sidebar.rooms[*index];
    std::optional<std::size_t> shown;
    if (matches_filters(sidebar, placed, lower_text(placed.summary.name), q,
                        chosen_space(sidebar))) {
        // The row is out of `visible` by now, so the remaining rows are in order and this gives
        // the place a refresh would.
        const auto at =
            std::lower_bound(sidebar.visible.begin(), sidebar.visible.end(), *index, order);
        shown = static_cast<std::size_t>(at - sidebar.visible.begin());
        sidebar.visible.insert(at, *index);
    }
    select_first_visible_when_none(sidebar);
    // Both numbers count the rows before this room, so they compare directly. With rows 4, 7, 2,
    // room 7 leaves row 1; if it lands between 4 and 2 again it gets row 1 and nothing is bumped,
    // though its preview may have changed. Appearing or vanishing compares a number with nothing
    // and does bump.
    if (shown != was_shown)
        bump_navigation_revision(sidebar);
    return true;
}

// The sidebar is const, so a stale index cannot be rebuilt here; the function falls back to
// walking the shown rows.
std::optional<std::size_t> shown_position(const Sidebar& sidebar, const RoomKey& key) {
    const auto walk = [&]() -> std::optional<std::size_t> {
        for (std::size_t position = 0; position < sidebar.visible.size(); ++position)
            if (sidebar.rooms[sidebar.visible[position]].has_key(key))
                return position;
        return std::nullopt;
    };
    const auto found = sidebar.room_index.find(RoomKeyRef{key.room_id, key.account_id});
    if (found == sidebar.room_index.end())
        return sidebar.room_index.size() == sidebar.rooms.size() ? std::nullopt : walk();
    if (found->second >= sidebar.rooms.size() || !sidebar.rooms[found->second].has_key(key))
        return walk();
    const ShownOrder order(sidebar, lower_text(trim_text(sidebar.query)).empty());
    const auto at =
        std::lower_bound(sidebar.visible.begin(), sidebar.visible.end(), found->second, order);
    // The bisection gives the row where the room would belong. Another room there, or the end of
    // the list, means the filters hide it.
    if (at == sidebar.visible.end() || *at != found->second)
        return std::nullopt;
    return static_cast<std::size_t>(at - sidebar.visible.begin());
}

bool apply_room_removed(Sidebar& sidebar, const RoomKey& key) {
    if (key.account_id != sidebar.account_id)
        return false;
    // Remembered by key, since erasing shifts the indices behind it: with the third of three rooms
    // selected, removing the first turns index 2 into 1.
    std::optional<RoomKey> selected;
    if (sidebar.selected_index)
        selected = sidebar.rooms[*sidebar.selected_index].key();
    sidebar.invites_in_flight.erase(key);
    sidebar.invites_failed.erase(key);
    const auto count = sidebar.rooms.size();
    std::erase_if(sidebar.rooms, [&](const RoomEntry& e) { return e.has_key(key); });
    const bool removed = sidebar.rooms.size() != count;
    // Every place after the erased entry has moved down, so the whole index is made again before
    // anything looks a room up.
    if (removed)
        index_rooms(sidebar);
    if (removed)
        bump_navigation_revision(sidebar);
    sidebar.selected_index.reset();
    if (selected) {
        for (std::size_t i = 0; i < sidebar.rooms.size(); ++i)
            if (sidebar.rooms[i].has_key(*selected)) {
                sidebar.selected_index = i;
                break;
            }
    }
    // Must follow the erase at once, as `visible` still holds indices from before it. Only then
    // can a first visible room stand in for a selected room that was removed.
    refresh(sidebar);
    select_first_visible_when_none(sidebar);
    return removed;
}

bool apply_room_update(Sidebar& sidebar, const engine::SessionEvent& event) {
    if (const auto* updated = std::get_if<engine::session_event::RoomUpdated>(&event))
        return apply_room_updated(sidebar, updated->summary);
    if (const auto* removed = std::get_if<engine::session_event::RoomRemoved>(&event))
        return apply_room_removed(sidebar, RoomKey{removed->room_id, removed->account_id});
    return false;
}

void set_manual_order(Sidebar& sidebar, const std::vector<RoomKey>& order) {
    decltype(sidebar.engine_order) positions;
    positions.reserve(order.size());
    // A key listed twice keeps its later place: for a, b, a the places are 2 for a and 1 for b.
    // The map replaces the old one whole, so rooms left out of `order` lose their earlier place.
    for (std::size_t i = 0; i < order.size(); ++i)
        positions.insert_or_assign(order[i], static_cast<std::uint64_t>(i));
    sidebar.engine_order = std::move(positions);
    refresh_and_bump_on_change(sidebar);
}

void set_unread_only(Sidebar& sidebar, bool unread_only) {
    // The bump follows the setting, not the rows: a changed switch bumps even if the same rooms
    // stay on show, and setting the same value again just refreshes.
    if (unread_only != sidebar.unread_only)
        bump_navigation_revision(sidebar);
    sidebar.unread_only = unread_only;
    refresh(sidebar);
}

void set_show_empty(Sidebar& sidebar, bool show_empty) {
    if (show_empty != sidebar.show_empty)
        bump_navigation_revision(sidebar);
    sidebar.show_empty = show_empty;
    refresh(sidebar);
}

void set_group_filter(Sidebar& sidebar, std::optional<std::string> tag) {
    // The refresh may clear the tag straight away if no entry carries it; the bump has been made
    // by then.
    if (tag != sidebar.group_filter)
        bump_navigation_revision(sidebar);
    sidebar.group_filter = std::move(tag);
    refresh(sidebar);
}

bool set_space_filter(Sidebar& sidebar, const std::optional<RoomKey>& key) {
    // An unknown space is refused before anything changes, so the current filter stays. An empty
    // key skips the test and clears the filter.
    if (key && !has_choosable_space(sidebar, *key))
        return false;
    if (key != sidebar.space_filter)
        bump_navigation_revision(sidebar);
    sidebar.space_filter = key;
    refresh(sidebar);
    return true;
}

bool select_room(Sidebar& sidebar, const RoomKey& key) {
    // The notice goes even if the room turns out not to be on show and the call returns false.
    sidebar.room_notice.reset();
    auto found = std::find_if(sidebar.visible.begin(), sidebar.visible.end(),
                              [&](std::size_t i) { return sidebar.rooms[i].has_key(key); });
    if (found == sidebar.visible.end())
        return false;
    // Having nothing selected also differs from a found index, so a first selection bumps.
    if (sidebar.selected_index != *found)
        bump_navigation_revision(sidebar);
    sidebar.selected_index = *found;
    return true;
}

std::optional<std::size_t> move_selection(Sidebar& sidebar, SelectionMove direction) {
    if (sidebar.visible.empty())
        return std::nullopt;
    const std::size_t last = sidebar.visible.size() - 1;
    std::optional<std::size_t> p;
    // `p` stays empty if the selected room is filtered out; the moves then start from an end of
    // the list.
    if (sidebar.selected_index) {
        auto found =
            std::find(sidebar.visible.begin(), sidebar.visible.end(), *sidebar.selected_index);
        if (found != sidebar.visible.end())
            p = static_cast<std::size_t>(found - sidebar.visible.begin());
    }
    std::size_t position = 0;
    switch (direction) {
    case SelectionMove::previous:
        // The ends do not wrap. With five rows, previous from row 0 stays at 0 and next from row 4
        // gives min(5, 4) = 4. Without a current row, previous goes to the last row and next to
        // the first.
        position = p ? (*p == 0 ? 0 : *p - 1) : last;
        break;
    case SelectionMove::next:
        position = p ? std::min(*p + 1, last) : 0;
        break;
    case SelectionMove::first:
        position = 0;
        break;
    case SelectionMove::last:
        position = last;
        break;
    }
    // A move that stays on the same room does not bump, yet its row is still returned.
    if (sidebar.selected_index != sidebar.visible[position])
        bump_navigation_revision(sidebar);
    sidebar.selected_index = sidebar.visible[position];
    return position;
}

const RoomEntry* selected_room(const Sidebar& sidebar) {
    if (!sidebar.selected_index)
        return nullptr;
    // An index beyond `rooms` means some change to the rooms did not mend the selection, so the
    // program stops here and does not read past the vector.
    if (*sidebar.selected_index >= sidebar.rooms.size())
        domain::fatal("room list selection out of range");
    const RoomEntry& entry = sidebar.rooms[*sidebar.selected_index];
    // A selected invitation gives null, the same as no selection, so callers get joined rooms to
    // open and nothing else.
    return entry.summary.is_invite ? nullptr : &entry;
}

bool mark_room_read(Sidebar& sidebar, const RoomKey& key) {
    auto entry = std::find_if(sidebar.rooms.begin(), sidebar.rooms.end(),
                              [&](const RoomEntry& e) { return e.has_key(key); });
    if (entry == sidebar.rooms.end())
        return false;
    // Either count alone is enough to go on; with both at zero there is nothing to clear, so
    // neither the rows nor the revision change.
    if (entry->summary.unread_count == 0 && entry->summary.highlight_count == 0)
        return false;
    entry->summary.unread_count = 0;
    entry->summary.highlight_count = 0;
    // The counts take part in the filters: under `unread_only` the room just read leaves the list,
    // though it stays selected.
    refresh(sidebar);
    bump_navigation_revision(sidebar);
    return true;
}

InviteAnswer respond_to_invite(Sidebar& sidebar, const RoomKey& key, bool accept) {
    const RoomEntry* entry = find_entry(sidebar, key);
    // An update can put a joined room and an invite under one key only one after the other,
    // so the first entry with the key is the room.
    if (!entry || !entry->summary.is_invite)
        return InviteAnswer::nothing;
    // One answer at a time: further clicks do nothing until `finish_invite_response` or an update
    // clears the key.
    if (sidebar.invites_in_flight.contains(key))
        return InviteAnswer::nothing;
    // Accepting goes out on the first call, rejecting on the second. A bump in between disarms the
    // rejection, and the next call arms it anew.
    if (accept || sidebar.armed_rejection == key) {
        sidebar.armed_rejection.reset();
        sidebar.invites_failed.erase(key);
        // The caller must report the outcome through `finish_invite_response`, and a retry has
        // already wiped the earlier failure.
        sidebar.invites_in_flight.insert(key);
        return accept ? InviteAnswer::send_acceptance : InviteAnswer::send_rejection;
    }
    // There is one armed key for the whole list, so arming another invitation disarms this one.
    sidebar.armed_rejection = key;
    return InviteAnswer::nothing;
}

void finish_invite_response(Sidebar& sidebar, const RoomKey& key, bool success) {
    // Cleared on failure as well, which lets the user answer again. On success the row stays until
    // the worker updates or removes the room.
    sidebar.invites_in_flight.erase(key);
    if (!success)
        sidebar.invites_failed.insert(key);
}

// The order of the tests decides between overlapping states: an invitation whose answer failed can
// be armed again, and it then shows as armed while its failure is still recorded.
InviteState invite_state(const Sidebar& sidebar, const RoomKey& key) {
    if (sidebar.invites_in_flight.contains(key))
        return InviteState::in_flight;
    if (sidebar.armed_rejection == key)
        return InviteState::armed;
    if (sidebar.invites_failed.contains(key))
        return InviteState::failed;
    return InviteState::none;
}

// Counts the empty rooms whatever `show_empty` says, so the caller has to check that switch
// itself.
std::size_t count_hidden_empty_rooms(const Sidebar& sidebar) {
    return static_cast<std::size_t>(
        std::count_if(sidebar.rooms.begin(), sidebar.rooms.end(),
                      [&](const RoomEntry& e) { return room_counts_as_empty(sidebar, e); }));
}

std::string room_count_text(const Sidebar& sidebar) {
    std::size_t shown = 0;
    std::size_t invitations = 0;
    // The conditional picks which counter to raise, so each shown row counts either as an
    // invitation or as a conversation.
    for (std::size_t i : sidebar.visible)
        ++(sidebar.rooms[i].summary.is_invite ? invitations : shown);
    std::size_t total = 0;
    for (const auto& entry : sidebar.rooms)
        if (!entry.summary.is_space && !entry.summary.is_invite)
            ++total;
    // Rooms hidden as empty leave the total too. With 12 conversations of which 3 are empty, 5
    // rows shown and 2 invitations, the text is "5/9 conversazioni · 2 inviti". The `min` keeps
    // the unsigned subtraction from wrapping.
    if (!sidebar.show_empty)
        total -= std::min(total, count_hidden_empty_rooms(sidebar));
    std::string text = std::to_string(shown) + "/" + std::to_string(total);
    text += text_conversations;
    if (invitations > 0) {
        text += text_separator;
        text += std::to_string(invitations);
        text += invitations == 1 ? text_one_invitation : text_invitations;
    }
    return text;
}

} // namespace pomeli
