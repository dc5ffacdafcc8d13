// The rail's entries, focus and edits over the window's rail state.
#include "dezazo-rurodir/src/room_list/rail_view.hpp"

#include "matrix-client/src/core/characters.hpp"
#include "matrix-client/src/core/utf8.hpp"

#include <algorithm>
#include <limits>

namespace pomeli {
namespace {

// The rows of the edit panel: every space entry, hidden ones included, in rail order.
std::vector<RailEntry> edit_rows(const RailContext& context) {
    // The first entry is the one for all conversations, which has no space key and can't be moved
    // or hidden here. Dropping it makes row i of the panel entry i + 1 of the rail, so row numbers
    // and rail positions must not be mixed.
    auto entries = rail_entries(context.rail, context.sidebar, context.account);
    entries.erase(entries.begin());
    return entries;
}

// The room IDs in row order, as move_rail_entry takes them. A row without a key is skipped, which
// would shift the later positions against the row numbers.
std::vector<std::string> rail_keys(const std::vector<RailEntry>& rows) {
    std::vector<std::string> keys;
    keys.reserve(rows.size());
    for (const auto& row : rows)
        if (row.choice.key)
            keys.push_back(row.choice.key->room_id);
    return keys;
}

// Every edit is kept in the map at once and saved; a failed save is dropped on purpose, the
// edit stays for this run and the next edit writes the whole map again.
void store_and_save(RailContext& context, RailLayout layout) {
    // The context holds a reference to the window's rail state, so this reaches the window even
    // though the public functions take the context by value.
    context.rail.rail_layouts.insert_or_assign(context.account, std::move(layout));
    if (context.config_dir)
        (void)save_rail_layouts(context.rail.rail_layouts, *context.config_dir);
}

// Needs `row` in range and a key on that row, because both are used unchecked; the callers test
// them first. `target` is the row's index once it has been taken out and put back.
void move_row_to(RailContext& context, const std::vector<RailEntry>& rows, std::size_t row,
                 std::size_t target) {
    // The edit works on a local layout, and the map changes when the finished layout is stored.
    RailLayout layout = rail_layout_for_account(context.rail.rail_layouts, context.account);
    move_rail_entry(layout, rail_keys(rows), rows[row].choice.key->room_id, target);
    store_and_save(context, std::move(layout));
    // The cursor follows the moved row, so repeated moves by key keep carrying the same one.
    context.rail.edit_cursor = target;
}

std::size_t units_of(char32_t c) {
    return c < 0x2000 ? 1 : 2;
}

// How wide one line of a short label may be: ten narrow characters fill the entry's width.
constexpr std::size_t rail_line_units = 10;

std::size_t units_in(std::string_view text) {
    // The decoder moves `i` past the character it reads, which is why the loop has no step of its
    // own. Two characters from U+2000 up and three below it make 2 * 2 + 3 = 7 units.
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();)
        units += units_of(mx::next_code_point_or_replacement(text, i));
    return units;
}

// The byte length of the longest start of `text` within `limit` units.
std::size_t fitting_prefix(std::string_view text, std::size_t limit) {
    std::size_t units = 0;
    // `end` moves on after a whole character was accepted, so a cut there never splits a UTF-8
    // sequence. With a limit of 10, nine narrow characters followed by a wide one would need 11
    // units, so the result ends after the ninth.
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t width = units_of(mx::next_code_point_or_replacement(text, i));
        if (units + width > limit)
            break;
        units += width;
        end = i;
    }
    return end;
}

// Where the longest end of `text` within `limit` units starts.
std::size_t fitting_suffix_start(std::string_view text, std::size_t limit) {
    std::size_t units = 0;
    std::size_t start = text.size();
    while (start > 0) {
        // Walks back one character at a time. The decoder moves the index it is given forward, so
        // it gets the copy `at`, while `before` keeps the character's start for the next step.
        const std::size_t before = mx::char_start(text, start - 1);
        std::size_t at = before;
        const std::size_t width = units_of(mx::next_code_point_or_replacement(text, at));
        if (units + width > limit)
            break;
        units += width;
        start = before;
    }
    return start;
}

} // namespace

std::vector<RailEntry> rail_entries(const RailViewState& rail, const Sidebar& sidebar,
                                    AccountId account) {
    return sort_rail_entries(rail_layout_for_account(rail.rail_layouts, account),
                             space_choices(sidebar));
}

std::vector<SpaceChoice> visible_rail_entries(const RailViewState& rail, const Sidebar& sidebar,
                                              AccountId account) {
    std::vector<SpaceChoice> visible;
    // The entries belong to this loop's own vector, so their choices can be moved out without
    // touching the rail's state.
    for (auto& entry : rail_entries(rail, sidebar, account))
        if (!entry.hidden)
            visible.push_back(std::move(entry.choice));
    return visible;
}

std::size_t rail_focus_position(const std::vector<SpaceChoice>& visible,
                                const std::optional<RoomKey>& focused) {
    // Both sides are optional keys, so an empty focus matches the entry without a key. The
    // fallback 0 is also returned for an empty list, so a caller must check the size before using
    // it as an index.
    const auto found =
        std::ranges::find_if(visible, [&](const SpaceChoice& c) { return c.key == focused; });
    return found == visible.end() ? 0 : static_cast<std::size_t>(found - visible.begin());
}

bool activate_rail_entry(RailContext context) {
    const auto visible = visible_rail_entries(context.rail, context.sidebar, context.account);
    const SpaceChoice& entry = visible[rail_focus_position(visible, context.rail.focused)];
    // A copy, because the next call changes the filter in place and the result compares the value
    // before with the one after.
    const std::optional<RoomKey> before = context.sidebar.space_filter;
    set_space_filter(context.sidebar, entry.key);
    return context.sidebar.space_filter != before;
}

RailCursorKey rail_cursor_key(RailViewState& rail, const std::vector<SpaceChoice>& visible,
                              std::string_view key, bool shift) {
    if (visible.empty())
        return RailCursorKey::not_mine;
    // The step is taken from the position the focus resolves to now. If the focused space has left
    // the rail, that is 0, so "down" goes to entry 1.
    const std::size_t last = visible.size() - 1;
    std::size_t m = rail_focus_position(visible, rail.focused);
    if (key == "up" && !shift)
        m = m == 0 ? 0 : m - 1;
    else if (key == "down" && !shift)
        m = std::min(m + 1, last);
    else if (key == "home" && !shift)
        m = 0;
    else if (key == "end" && !shift)
        m = last;
    else if (key == "tab" && !shift) {
        // At the last entry the focus stays as it is and the caller takes over. With three
        // entries, tab goes from 1 to 2, and the next tab returns leave_forward.
        if (m == last)
            return RailCursorKey::leave_forward;
        ++m;
    } else if (key == "tab" && shift) {
        if (m == 0)
            return RailCursorKey::leave_backward;
        --m;
    } else {
        return RailCursorKey::not_mine;
    }
    rail.focused = visible[m].key;
    return RailCursorKey::moved;
}

void edit_rail_layout(RailContext context, std::size_t row, RailEdit kind, std::int64_t value) {
    const auto rows = edit_rows(context);
    // Applies to cursor edits too: with no rows at all, no edit does anything.
    if (row >= rows.size() || !rows[row].choice.key)
        return;
    switch (kind) {
    case RailEdit::cursor:
        // Negative values become 0. The upper end is not limited here; rail_edit_key limits the
        // cursor to the last row when it reads it.
        context.rail.edit_cursor = static_cast<std::size_t>(std::max<std::int64_t>(value, 0));
        return;
    case RailEdit::move: {
        std::size_t target = row;
        if (value < 0) {
            // Negating the smallest 64-bit value would overflow, so 1 is added before the sign
            // change and again after it as unsigned. For -3 this gives -(-2) + 1 = 3 rows back,
            // which from row 1 stops at 0.
            const auto back = static_cast<std::size_t>(-(value + 1)) + 1;
            target = back > row ? 0 : row - back;
        } else {
            const auto ahead = static_cast<std::size_t>(value);
            // The sum is held at the largest size_t instead of wrapping round to a small row; the
            // min below then brings it down to the last row.
            target = ahead > std::numeric_limits<std::size_t>::max() - row
                         ? std::numeric_limits<std::size_t>::max()
                         : row + ahead;
        }
        move_row_to(context, rows, row, std::min(target, rows.size() - 1));
        return;
    }
    case RailEdit::toggle: {
        // The reference points into the local `rows`, so it stays valid while the stored layout is
        // replaced.
        const RoomKey& key = *rows[row].choice.key;
        RailLayout layout = rail_layout_for_account(context.rail.rail_layouts, context.account);
        toggle_rail_hidden(layout, key.room_id);
        store_and_save(context, std::move(layout));
        // A space hidden while it filters the list would leave the user in a space the rail
        // no longer offers: the list goes back to all rooms.
        if (context.sidebar.space_filter == key) {
            // Must come after the store above, because the visible entries are worked out from the
            // layouts in the map. If the toggle showed the space again, it is found here and the
            // filter stays.
            const auto visible =
                visible_rail_entries(context.rail, context.sidebar, context.account);
            const bool shown =
                std::ranges::any_of(visible, [&](const SpaceChoice& c) { return c.key == key; });
            if (!shown)
                set_space_filter(context.sidebar, std::nullopt);
        }
        return;
    }
    }
}

void drop_rail_entry(RailContext context, std::size_t row, std::size_t slot) {
    const auto rows = edit_rows(context);
    const std::size_t n = rows.size();
    if (row >= n || !rows[row].choice.key)
        return;
    // Slots count the gaps with the dragged row still in place, so taking out a row above the slot
    // shifts the target up by one. With four rows, row 1 dropped on slot 3 lands at 2, row 3 on
    // slot 1 lands at 1, and row 1 on slot 1 or 2 stays put.
    const std::size_t s = std::min(n, slot);
    const std::size_t target = row < s ? s - 1 : s;
    move_row_to(context, rows, row, target);
}

bool rail_edit_key(RailContext context, std::string_view key, bool shift, bool alt, bool held) {
    const std::size_t n = edit_rows(context).size();
    const std::size_t r = context.rail.edit_cursor;
    // The stored cursor can point past the end after rows have gone, so the edits use this limited
    // row.
    const std::size_t c = n == 0 ? 0 : std::min(r, n - 1);
    const bool modified = shift || alt;
    if (key == "down" && !modified) {
        edit_rail_layout(context, c, RailEdit::cursor,
                         static_cast<std::int64_t>(std::min(n == 0 ? 0 : n - 1, r + 1)));
    } else if (key == "up" && !modified) {
        edit_rail_layout(context, c, RailEdit::cursor,
                         static_cast<std::int64_t>(r == 0 ? 0 : r - 1));
    } else if (key == "down") {
        // Reached with shift or alt held, since the plain key was taken above.
        edit_rail_layout(context, c, RailEdit::move, 1);
    } else if (key == "up") {
        edit_rail_layout(context, c, RailEdit::move, -1);
    } else if ((key == "enter" || key == "space") && !alt) {
        // An auto-repeated key does nothing but still counts as handled; otherwise holding it
        // would flip the row back and forth.
        if (n > 0 && !held)
            edit_rail_layout(context, c, RailEdit::toggle, 0);
    } else {
        return false;
    }
    return true;
}

std::optional<RailEditOpen> rail_edit_open_key(RailEditFocus situation, bool edit_open,
                                               std::string_view key, bool shift) {
    using T = RailFocusTarget;
    // Changes nothing itself: the caller applies the returned target and panel state, and no value
    // leaves the key to others. Tab on the button keeps the panel as it is, while enter or space
    // flips it.
    switch (situation) {
    case RailEditFocus::edit_button:
        if (key == "tab")
            return RailEditOpen{shift ? T::rail : T::main_key_target, edit_open};
        if (key == "enter" || key == "space")
            return edit_open ? RailEditOpen{T::edit_button, false}
                             : RailEditOpen{T::edit_panel, true};
        if (key == "escape")
            return RailEditOpen{T::edit_button, false};
        return std::nullopt;
    case RailEditFocus::edit_panel:
        if (key == "escape")
            return RailEditOpen{T::edit_button, false};
        // The focus stays inside the open panel until escape.
        if (key == "tab")
            return RailEditOpen{T::edit_panel, true};
        return std::nullopt;
    case RailEditFocus::main_key_target:
        if (key == "escape" && edit_open)
            return RailEditOpen{T::edit_button, false};
        return std::nullopt;
    }
    return std::nullopt;
}

std::string rail_short_label(std::string_view label) {
    // Tested before trimming, so a label that already fits comes back with its outer white space
    // intact.
    if (units_in(label) <= rail_line_units)
        return std::string(label);
    label = mx::trim_white_space(label);
    if (units_in(label) <= rail_line_units)
        return std::string(label);
    // The first line breaks at its last white space, else where its units run out.
    const std::size_t fits = fitting_prefix(label, rail_line_units);
    std::size_t first_end = fits;
    std::size_t rest_start = fits;
    // White space that starts exactly at `fits` still counts, as the first line then ends just
    // before it. "Progetto Alpha Nord" fits up to byte 10 and breaks at the space at 8, giving
    // "Progetto" and "Alpha Nord". "Conversazioni" has no space and is cut into "Conversazi" and
    // "oni".
    for (std::size_t i = 0; i < label.size();) {
        const std::size_t start = i;
        const bool space = mx::is_white_space(mx::next_code_point_or_replacement(label, i));
        if (start > fits)
            break;
        if (space && start > 0) {
            first_end = start;
            rest_start = i;
        }
    }
    const std::string_view first = mx::trim_white_space(label.substr(0, first_end));
    std::string_view rest = mx::trim_white_space(label.substr(rest_start));
    std::string text(first);
    text += '\n';
    if (units_in(rest) <= rail_line_units)
        return text.append(rest);
    // Names of one prefix usually differ at their end, so the second line keeps that.
    rest = mx::trim_white_space(rest.substr(fitting_suffix_start(rest, rail_line_units - 1)));
    // "Matrix Rust SDK room" leaves "Rust SDK room" for the second line, 13 units. Its last 9 are
    // " SDK room", trimmed to "SDK room" and put after the ellipsis.
    return text.append("\u2026").append(rest);
}

std::string rail_badge_text(std::uint64_t unread) {
    // The painter takes the empty text as no badge and draws no pill.
    if (unread == 0)
        return {};
    return unread > 99 ? "99+" : std::to_string(unread);
}

} // namespace pomeli
