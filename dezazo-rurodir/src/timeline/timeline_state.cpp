// The timeline state's row operations and the scroll anchoring that keeps the view in place
// while rows arrive, change or leave.
#include "dezazo-rurodir/src/timeline/timeline_state.hpp"

#include "dezazo-rurodir/src/timeline/demo_history.hpp"

#include <algorithm>
#include <cstdlib>
#include <unordered_map>

namespace pomeli {
namespace {

// The thread panel's preview of a root row.
constexpr std::string_view own_sender_label = "Tu";
constexpr std::string_view image_placeholder = "\xEF\xBF\xBCImmagine"; // U+FFFC, then the word
// Stands in for the placeholder in a preview: a root whose whole text is image_placeholder shows
// as this plain word, without the U+FFFC character.
constexpr std::string_view image_label = "Immagine";

// A place in the view held by row identity rather than index, since rows added above or merged
// away shift the indices. The offset is how many pixels of that row lie above the top edge of the
// view.
struct Anchor {
    RowIdentity identity;
    float offset = 0.0f;
};

// The row at the logical top, unless the view is at the end.
std::optional<Anchor> take_anchor(const TimelineState& state) {
    const ListTop top = state.list.logical_scroll_top();
    // An index equal to the row count is the logical end, where no row can serve as anchor.
    // Callers read the empty result as "the view was at the end".
    if (top.index >= state.history.rows.size())
        return std::nullopt;
    return Anchor{state.history.rows[top.index].identity, top.offset};
}

std::optional<std::size_t> find_identity(const std::vector<TimelineRow>& rows,
                                         const RowIdentity& identity) {
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].identity == identity)
            return i;
    return std::nullopt;
}

// Follows the anchor through the identities that changed hands in a merge: a local row that
// became its event, or a local row dropped for the server's copy. Each step moves to a
// replacement recorded later, so the walk ends.
std::optional<std::size_t> find_replaced_anchor(const std::vector<TimelineRow>& rows,
                                                RowIdentity identity,
                                                const std::vector<RowReplacement>& replaced) {
    // With the records A to B and then B to C, and only C still among the rows, the first pass
    // turns A into B and the second, starting one record later, turns B into C and finds it.
    // Starting after the last match also stops a pair such as A to B, B to A from looping.
    std::size_t from = 0;
    while (from < replaced.size()) {
        auto it = std::find_if(replaced.begin() + static_cast<std::ptrdiff_t>(from), replaced.end(),
                               [&](const RowReplacement& r) { return r.before == identity; });
        if (it == replaced.end())
            break;
        identity = it->after;
        from = static_cast<std::size_t>(it - replaced.begin()) + 1;
        if (auto index = find_identity(rows, identity))
            return index;
    }
    return std::nullopt;
}

// Ask this before the list is spliced: afterwards the distance to the bottom counts the new rows,
// and a view that was following them would seem to have been scrolled up.
bool at_bottom(const TimelineState& state) {
    return state.list.distance_to_bottom() <= bottom_slack;
}

// Goes back to a position by number alone, so the view stays on the same row only where the rows
// above it kept their count.
void keep_by_index(TimelineState& state, const ListTop& top) {
    state.list.scroll_to(top.index, top.offset);
}

// Replaces every list item with one for each current row. The count in `before` must be taken
// ahead of the change to the rows, because the list still holds that many items.
void resplice_all(TimelineState& state, std::size_t before) {
    state.list.splice(0, before, state.history.rows.size());
}

bool has_owner(const TextSelection& selection) {
    return selection.owner.kind != RowKind::none;
}

// The member pointer picks which of the history's two hide flags to set. A value already in force
// returns before any splice, so repeating a setting leaves the list alone.
void refilter(TimelineState& state, bool RoomHistory::*flag, bool value) {
    const ListTop top = state.list.logical_scroll_top();
    const std::size_t before = state.history.rows.size();
    if (state.history.*flag == value)
        return;
    state.history.*flag = value;
    // Gets only the history, so the new flag has to be stored there first. The caches are pruned
    // after it, against the rows that are now visible.
    restore_hidden_rows(state.history);
    prune_row_caches(state);
    resplice_all(state, before);
    // A list that was empty had no position to return to.
    if (before > 0)
        keep_by_index(state, top);
}

} // namespace

bool timeline_probe_enabled() {
    const char* value = std::getenv("DEZAZO_RURODIR_TIMELINE_PROBE");
    return value != nullptr && std::string_view(value) == "1";
}

// Members are initialised in the order the struct declares them, and `history` stands before
// `list` and `row_extents`, which take their row count from it. The parameter is called `initial`
// so that `history` here means the member and not the moved-from argument.
TimelineState::TimelineState(RoomHistory initial, bool signed_in_room)
    : member_count(signed_in_room ? 0 : 3), history(std::move(initial)), list(history.rows.size()),
      row_extents(new_row_extents(history.rows.size())), selection(new_selection()),
      signed_in(signed_in_room), probe(timeline_probe_enabled()) {}

TimelineState new_timeline_state(RoomHistory history, bool signed_in) {
    return TimelineState(std::move(history), signed_in);
}

void timeline_apply_live(TimelineState& state, const std::vector<engine::HistoryRow>& page) {
    if (page.empty())
        return;
    // The top, the bottom test and the old count are all read before the rows change, while list
    // and rows still agree.
    const ListTop top = state.list.logical_scroll_top();
    const bool bottom = at_bottom(state);
    const std::size_t before = state.history.rows.size();
    const bool changed = apply_live_rows(state.history, page);
    prune_row_caches(state);
    const std::size_t after = state.history.rows.size();
    // Rows that were only added at the end leave the existing items untouched: going from 40 to 42
    // rows is splice(40, 40, 2). A changed or removed row can be anywhere, so then the whole list
    // is replaced.
    if (changed || after < before)
        state.list.splice(0, before, after);
    else
        state.list.splice(before, before, after - before);
    if (bottom)
        state.list.scroll_to(after, 0.0f);
    else
        keep_by_index(state, top);
}

void timeline_apply_page(TimelineState& state, const std::vector<engine::HistoryRow>& page) {
    if (page.empty())
        return;
    // Older rows come in above, so the index of the top row will not survive the call, but its
    // identity will.
    const auto anchor = take_anchor(state);
    const std::size_t before = state.history.rows.size();
    // With 50 rows before and 20 added, a total of 70 means a pure prepend and 20 new items at the
    // front. A total of 69 means a row was also replaced, and the whole list is spliced.
    const std::size_t added = apply_history_page(state.history, page, false);
    prune_row_caches(state);
    // Rows only came before the others, unless a server copy took an echo's row's place.
    if (state.history.rows.size() == before + added)
        state.list.splice(0, 0, added);
    else
        resplice_all(state, before);
    // No anchor means the view was at the end, and it is put back there.
    if (!anchor) {
        state.list.scroll_to(state.history.rows.size(), 0.0f);
        return;
    }
    // After 20 rows were prepended, an anchor that was row 5 is found at 25 and keeps its offset,
    // so the picture does not move.
    if (auto index = find_identity(state.history.rows, anchor->identity))
        state.list.scroll_to(*index, anchor->offset);
}

void timeline_merge_echoes(TimelineState& state, const std::vector<domain::LocalEcho>& echoes,
                           bool force_bottom) {
    const auto anchor = take_anchor(state);
    const bool bottom = at_bottom(state);
    const std::size_t before = state.history.rows.size();
    const auto replaced = merge_local_echoes(state.history, echoes);
    prune_row_caches(state);
    resplice_all(state, before);
    const std::size_t after = state.history.rows.size();
    // Following the end wins over the anchor, either because the caller asks for it or because the
    // view was already there.
    if (force_bottom || bottom) {
        state.list.scroll_to(after, 0.0f);
        return;
    }
    if (!anchor)
        return;
    auto index = find_identity(state.history.rows, anchor->identity);
    // An echo at the top that became its event, or gave way to the server's copy, is still
    // the same message: stay on it rather than fall back to the oldest row.
    if (!index)
        index = find_replaced_anchor(state.history.rows, anchor->identity, replaced);
    if (index)
        state.list.scroll_to(*index, anchor->offset);
}

void timeline_refilter_status(TimelineState& state, bool hide_status) {
    refilter(state, &RoomHistory::hide_status, hide_status);
}

void timeline_refilter_deleted(TimelineState& state, bool hide_deleted) {
    refilter(state, &RoomHistory::hide_deleted, hide_deleted);
}

void timeline_thread_read(TimelineState& state, std::string_view event_id) {
    const ListTop top = state.list.logical_scroll_top();
    if (!reset_thread_unread(state.history.rows, event_id))
        return;
    // The row count is unchanged, so the same index still names the same row. The splice only
    // makes the list take its items as new.
    const std::size_t n = state.history.rows.size();
    state.list.splice(0, n, n);
    keep_by_index(state, top);
}

void set_media_state_entry(std::map<std::string, std::uint8_t>& states, std::string_view event_id,
                           std::uint8_t value) {
    // Having no entry is how "no save state" is kept, so the none value is never stored. Erasing
    // an event that has no entry does nothing.
    if (value == media_state_none) {
        states.erase(std::string(event_id));
        return;
    }
    states.insert_or_assign(std::string(event_id), value);
}

void timeline_set_media_state(TimelineState& state, std::string_view event_id, std::uint8_t value) {
    // Recorded even when no visible row shows the event, so a row that appears later still finds
    // its state.
    set_media_state_entry(state.save_states, event_id, value);
    const auto& rows = state.history.rows;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The kind is compared as well as the ID, so a local row is never taken for the event.
        if (rows[i].identity.kind == RowKind::event && rows[i].identity.id == event_id) {
            state.list.splice(i, i + 1, 1);
            return;
        }
    }
}

void timeline_avatar_rows(TimelineState& state, std::string_view avatar_uri) {
    const auto& rows = state.history.rows;
    // The loop goes on after a match because one sender can have many rows. Each splice swaps one
    // item for one, so the later indices stay right.
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].sender && rows[i].sender->avatar_url == avatar_uri)
            state.list.splice(i, i + 1, 1);
}

void timeline_append_local(TimelineState& state, std::string_view text) {
    const std::size_t n = state.history.rows.size();
    // The splice below counts on exactly one row being added here. The view then goes to the end
    // wherever it was before.
    demo_append(state.history, text);
    prune_row_caches(state);
    state.list.splice(n, n, 1);
    state.list.scroll_to(state.history.rows.size(), 0.0f);
}

void timeline_demo_prepend(TimelineState& state) {
    const auto anchor = take_anchor(state);
    // The splice adds demo_page_rows items at the front, so it has to match the number of rows
    // added here.
    demo_load_history(state.history, demo_page_rows);
    state.list.splice(0, 0, demo_page_rows);
    if (!anchor)
        return;
    if (auto index = find_identity(state.history.rows, anchor->identity))
        state.list.scroll_to(*index, anchor->offset);
}

void timeline_demo_append(TimelineState& state) {
    const std::size_t n = state.history.rows.size();
    demo_simulate_received(state.history, 1);
    state.list.splice(n, n, state.history.rows.size() - n);
}

void timeline_jump(TimelineState& state, bool to_end) {
    state.list.scroll_to(to_end ? state.history.rows.size() : 0, 0.0f);
}

std::set<RowTextKey> row_text_keys(const std::vector<TimelineRow>& rows) {
    std::set<RowTextKey> keys;
    // Copies the text of each row into its key; rows with equal identity and text fall together in
    // the set.
    for (const auto& row : rows)
        keys.insert(RowTextKey{row.identity, row.text});
    return keys;
}

// Drops what the caches hold for rows that are gone or whose text changed, then the link target
// and the selection that depended on them. Call it after the rows have changed: it compares
// against the rows as they stand.
void prune_row_caches(TimelineState& state) {
    const auto& rows = state.history.rows;
    // One index over the visible rows, by ID, viewing their texts in place: copying every
    // row text into a set would cost far more than the few cache entries it is checked against.
    std::unordered_multimap<std::string_view, const TimelineRow*> by_id;
    // The keys are views into the rows' own IDs, so the rows must not change while this index is
    // in use. It is a multimap because rows of different kinds may share an ID, which is why each
    // lookup also compares the whole identity.
    by_id.reserve(rows.size());
    for (const auto& row : rows)
        by_id.emplace(row.identity.id, &row);
    const auto find_row_with = [&](const RowIdentity& identity, std::string_view text,
                                   auto&& also) {
        const auto [first, last] = by_id.equal_range(identity.id);
        for (auto it = first; it != last; ++it)
            if (it->second->identity == identity && it->second->text == text && also(*it->second))
                return true;
        return false;
    };
    const auto any_row = [](const TimelineRow&) { return true; };

    // An entry lives only while a row has its identity, its text and its delivery state, so a row
    // that moves to another state loses the entry made for the old one. Entries keyed as on the
    // server go without a lookup.
    std::erase_if(state.pending_row_cache, [&](const auto& entry) {
        const PendingRowKey& key = entry.first;
        if (key.delivery_state == DeliveryState::on_server)
            return true;
        return !find_row_with(key.identity, key.text, [&](const TimelineRow& row) {
            return row.delivery_state == key.delivery_state;
        });
    });
    std::erase_if(state.row_text_cache, [&](const auto& entry) {
        return !find_row_with(entry.first.identity, entry.first.text, any_row);
    });
    // The first link's text stands for the text the whole entry was made from. The empty test must
    // come first, since front() on an empty vector is undefined.
    std::erase_if(state.link_instances, [&](const auto& entry) {
        return entry.second.empty() ||
               !find_row_with(entry.first, entry.second.front().text, any_row);
    });
    // Runs after the link registry was pruned, so a target whose row or link just went is noticed
    // here. The confirmation is closed with it, as it would otherwise ask about a link that is no
    // longer there.
    if (state.interaction.link_target) {
        const auto it = state.link_instances.find(state.interaction.link_target->owner);
        const bool held =
            it != state.link_instances.end() &&
            std::any_of(it->second.begin(), it->second.end(), [&](const LinkInstance& link) {
                return link.id == state.interaction.link_target->id;
            });
        if (!held) {
            state.interaction.link_target.reset();
            state.interaction.link_confirmation.reset();
        }
    }
    // Only the owner's identity is checked here, not its text: a row that was edited keeps the
    // selection, one that left clears it.
    if (has_owner(state.selection)) {
        const auto [first, last] = by_id.equal_range(state.selection.owner.id);
        const bool owned = std::any_of(first, last, [&](const auto& entry) {
            return entry.second->identity == state.selection.owner;
        });
        if (!owned)
            clear_selection(state.selection);
    }
}

// Unlike pruning, this drops the entries whether or not their rows remain, and also resets the
// highlighted link and the drag. The rows, the media states and the save states stay.
void clear_timeline_caches(TimelineState& state) {
    state.pending_row_cache.clear();
    state.row_text_cache.clear();
    state.link_instances.clear();
    state.interaction.highlighted_link.reset();
    state.interaction.link_target.reset();
    state.interaction.link_confirmation.reset();
    clear_selection(state.selection);
    state.interaction.drag_state = DragState{};
}

void clone_text_list(TimelineState& state,
                     const std::vector<std::pair<std::string, std::uint64_t>>& pairs) {
    state.room_entry_pairs = pairs;
}

std::vector<std::string> timeline_avatar_requests(const TimelineState& state) {
    std::vector<std::string> uris;
    for (const auto& row : state.history.rows)
        if (row.sender && row.sender->avatar_url)
            uris.push_back(*row.sender->avatar_url);
    // std::unique removes only neighbouring duplicates, so the sort has to come first: b, a, b
    // becomes a, b, b and then a, b.
    std::sort(uris.begin(), uris.end());
    uris.erase(std::unique(uris.begin(), uris.end()), uris.end());
    return uris;
}

const MediaState* row_media_state(const TimelineState& state, const RowIdentity& identity) {
    if (identity.kind != RowKind::event)
        return nullptr;
    const auto found = state.media_states.find(identity.id);
    // Points into the map itself: it stays good while other entries are added, but not once this
    // entry is erased.
    return found == state.media_states.end() ? nullptr : &found->second;
}

std::optional<ThreadRootInfo> thread_root_of_row(const TimelineState& state,
                                                 std::string_view event_id) {
    const auto& rows = state.history.rows;
    const TimelineRow* row = find_row(rows, event_id);
    if (!row)
        return std::nullopt;
    ThreadRootInfo info;
    // A reply names its root; a row without one is taken as the root of its own thread.
    info.root_id = row->thread_root ? *row->thread_root : std::string(event_id);
    const TimelineRow* root = find_row(rows, info.root_id);
    // The root may not be among the rows. The caller then gets its ID with an empty preview and 0
    // replies, which differs from the empty result for an unknown event.
    if (!root)
        return info;
    // A root without a sender counts as the user's own. Otherwise the display name is used, and
    // the user ID where there is none.
    if (!root->sender || root->own_message)
        info.preview.sender = own_sender_label;
    else if (root->sender->display_name)
        info.preview.sender = *root->sender->display_name;
    else
        info.preview.sender = root->sender->user_id;
    info.preview.text = root->text == image_placeholder ? std::string(image_label) : root->text;
    // A local root has no event ID yet, so the preview leaves the field empty rather than pass on
    // its local ID.
    if (root->identity.kind == RowKind::event)
        info.preview.event_id = root->identity.id;
    info.preview.meta = root->meta_line;
    info.replies = root->thread_summary ? root->thread_summary->replies : 0;
    return info;
}

std::optional<RowIdentity> action_target_row(const TimelineState& state) {
    return latest_confirmed_row(state.history.rows, std::nullopt);
}

} // namespace pomeli
