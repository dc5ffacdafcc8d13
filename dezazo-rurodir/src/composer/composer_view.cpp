// The composer's state changes: room switches with their parked drafts, focus and tab stops,
// the keys in the order the palette, the suggestions and the editor take them, the send step
// and the platform's text input.
#include "dezazo-rurodir/src/composer/composer_view.hpp"

#include "dezazo-rurodir/src/composer/mentions.hpp"
#include "dezazo-rurodir/src/theme/graphemes.hpp"
#include "matrix-client/src/core/utf8.hpp"
#include "matrix-domain/src/invariant.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace pomeli::composer_view {
namespace {

// Turns keys, clicks and platform text input into edits of one ComposerBuffer. A key enters
// through composer_key_listener, which drops it if its captured generation is old, then
// composer_key_down offers it to the palette or the suggestions before handle_composer_key. Edits
// made here end in bump_send_generation, which advances the shared generation, rereads anchor and
// cursor from the buffer's selection and asks for a redraw through notify. Caret moves, focus
// changes and palette browsing call notify alone, so listeners already built stay current. After a
// paint, reveal_cursor_after_paint stores the layout that the point and bounds queries read.
void notify(ComposerView& view) {
    ++view.redraws;
}

ComposerKeyOutcome handled_key() {
    ComposerKeyOutcome outcome;
    outcome.handled = true;
    return outcome;
}

bool selection_empty(const ComposerBuffer& buffer) {
    return buffer.selection.start == buffer.selection.end;
}

// While the platform's input method holds a marked range, Tab, the editor's keys, emoji insertion
// and an online send are all held back.
bool composing(const ComposerView& view) {
    return view.buffer.marked_range.has_value();
}

// A draft of spaces and newlines counts as blank, but the trimming serves only this test: the text
// that is sent keeps its white space.
bool draft_is_blank(const ComposerView& view) {
    return mx::trim_white_space(view.buffer.text).empty();
}

// The search begins one byte before the offset, because a newline at the offset ends the current
// line. In "ab\ncd", offset 2 gives 0 and offset 3 gives 3. Offset 0 returns early, as subtracting
// 1 would wrap around.
std::uint64_t line_start(std::string_view text, std::uint64_t offset) {
    if (offset == 0)
        return 0;
    const std::size_t newline = text.rfind('\n', std::min<std::uint64_t>(offset, text.size()) - 1);
    return newline == std::string_view::npos ? 0 : newline + 1;
}

// A newline at the offset is itself the answer, so End pressed at the end of a line leaves the
// caret where it is.
std::uint64_t line_end(std::string_view text, std::uint64_t offset) {
    const std::size_t newline = text.find('\n', offset);
    return newline == std::string_view::npos ? text.size() : newline;
}

std::string selected_text(const ComposerBuffer& buffer) {
    return buffer.text.substr(buffer.selection.start,
                              buffer.selection.end - buffer.selection.start);
}

// Backspace and delete: the selection, or the visible character the key points at when there is
// none, goes; at an end of the draft that is an empty range, which still counts as one edit.
ComposerKeyOutcome delete_at_cursor(ComposerView& view, bool forward) {
    ComposerBuffer& buffer = view.buffer;
    // With no selection, the neighbouring character is selected first, so that both cases delete
    // through the same replacement of buffer.selection.
    if (selection_empty(buffer)) {
        if (forward)
            select_composer_range(buffer, view.cursor, next_grapheme(buffer.text, view.cursor));
        else
            select_composer_range(buffer, previous_grapheme(buffer.text, view.cursor), view.cursor);
    }
    (void)replace_composer_range(buffer, buffer.selection, "");
    bump_send_generation(view);
    return handled_key();
}

// Home and End go to the ends of the whole draft here, while editor_key takes them to the ends of
// the line. Copy and cut without a selection still count as handled, so they do not travel on to
// the window; names not listed do.
ComposerKeyOutcome control_key(ComposerView& view, const ComposerKey& key) {
    ComposerBuffer& buffer = view.buffer;
    const std::string& name = key.name;
    ComposerKeyOutcome outcome = handled_key();
    if (name == "home") {
        move_cursor(view, 0, key.shift);
    } else if (name == "end") {
        move_cursor(view, buffer.text.size(), key.shift);
    } else if (name == "a") {
        // The anchor goes to 0 before the extending move, which leaves the caret at the end of the
        // draft with everything selected.
        view.anchor = 0;
        move_cursor(view, buffer.text.size(), true);
    } else if (name == "c") {
        if (!selection_empty(buffer))
            outcome.copy = selected_text(buffer);
    } else if (name == "x") {
        if (!selection_empty(buffer)) {
            // The text is copied out before the replacement, which removes it from the buffer.
            outcome.copy = selected_text(buffer);
            (void)replace_composer_range(buffer, buffer.selection, "");
            bump_send_generation(view);
        }
    } else if (name == "v" && !key.shift) {
        // ctrl+shift+v is the window's device page key, from the composer too.
        outcome.paste = true;
    } else if (name == "y") {
        redo_composer(buffer);
        bump_send_generation(view);
    } else if (name == "z") {
        if (key.shift)
            redo_composer(buffer);
        else
            undo_composer(buffer);
        bump_send_generation(view);
    } else {
        outcome.handled = false;
    }
    return outcome;
}

// Printable keys without control match no branch and come back unhandled; their text enters the
// draft through replace_text_in_range instead.
ComposerKeyOutcome editor_key(ComposerView& view, const ComposerKey& key) {
    if (key.control)
        return control_key(view, key);
    ComposerBuffer& buffer = view.buffer;
    const std::string& name = key.name;
    if (name == "home") {
        move_cursor(view, line_start(buffer.text, view.cursor), key.shift);
    } else if (name == "end") {
        move_cursor(view, line_end(buffer.text, view.cursor), key.shift);
    } else if (name == "left") {
        // Without shift, Left on a selection only collapses it to its start, and Right to its end.
        // With bytes 2 to 5 selected, Left puts the caret at 2, not one character before the old
        // caret.
        if (!key.shift && !selection_empty(buffer))
            move_cursor(view, buffer.selection.start, false);
        else
            move_cursor(view, previous_grapheme(buffer.text, view.cursor), key.shift);
    } else if (name == "right") {
        if (!key.shift && !selection_empty(buffer))
            move_cursor(view, buffer.selection.end, false);
        else
            move_cursor(view, next_grapheme(buffer.text, view.cursor), key.shift);
    } else if (name == "enter") {
        // Plain Enter is handled even when submit_composer finds nothing to send, so it neither
        // adds a newline nor reaches the window.
        if (!key.shift) {
            ComposerKeyOutcome outcome = handled_key();
            outcome.send = submit_composer(view);
            return outcome;
        }
        (void)replace_composer_range(buffer, std::nullopt, "\n");
        bump_send_generation(view);
    } else if (name == "backspace") {
        return delete_at_cursor(view, false);
    } else if (name == "delete") {
        return delete_at_cursor(view, true);
    } else {
        return {};
    }
    return handled_key();
}

// Keys while the palette is open, with the editor focused.
std::optional<ComposerKeyOutcome> palette_key(ComposerView& view, const ComposerKey& key) {
    const std::string& name = key.name;
    if (name == "escape") {
        view.emoji_open = false;
    } else if (name == "up" || name == "left") {
        // The selection wraps at both ends: up from 0 goes to 31, and down from 31 goes to 0. Left
        // and right walk the same single sequence, not rows.
        view.emoji_selected =
            view.emoji_selected == 0 ? composer_emoji_count - 1 : view.emoji_selected - 1;
    } else if (name == "down" || name == "right") {
        view.emoji_selected =
            view.emoji_selected >= composer_emoji_count - 1 ? 0 : view.emoji_selected + 1;
    } else if (name == "enter") {
        view.emoji_open = false;
        // During a composition Enter closes the palette without inserting, which leaves the marked
        // text undisturbed.
        if (view.emoji_selected < composer_emoji_count && !composing(view))
            (void)replace_composer_range(view.buffer, std::nullopt,
                                         COMPOSER_EMOJI[view.emoji_selected].emoji);
        view.focus = ComposerFocus::editor;
        bump_send_generation(view);
    } else {
        return std::nullopt;
    }
    notify(view);
    return handled_key();
}

// Keys while suggestions show, with the editor focused.
std::optional<ComposerKeyOutcome> suggestion_key(ComposerView& view, const ComposerKey& key,
                                                 std::size_t count) {
    // The count must be at least 1, or this subtraction wraps; composer_key_down calls here only
    // with a non-empty list.
    const std::uint64_t last = count - 1;
    // The stored index may exceed a list that has become shorter, so it is capped first. With 3
    // suggestions and a stored 7, up counts from 2 and gives 1, Enter inserts number 2, and down
    // wraps to 0.
    const std::uint64_t selected = std::min(view.mention_selected, last);
    const std::string& name = key.name;
    if (name == "tab" || name == "enter") {
        insert_mention(view, selected);
    } else if (name == "down") {
        view.mention_selected = view.mention_selected >= last ? 0 : selected + 1;
    } else if (name == "up") {
        view.mention_selected = selected == 0 ? last : selected - 1;
    } else if (name == "escape") {
        // The position of the "@" is remembered rather than a plain flag, so the dismissal covers
        // this one mention. bump_send_generation drops it once the caret's mention query starts
        // elsewhere or is gone.
        if (const auto query = mention_query(view.buffer.text, view.cursor))
            view.dismissed_mention = query->at;
    } else {
        view.mention_selected = selected;
        return std::nullopt;
    }
    notify(view);
    return handled_key();
}

} // namespace

// Each new view gets a generation cell of its own, since the cell's valid flag stands for the life
// of exactly one composer.
ComposerView::ComposerView()
    : send_generation(std::make_shared<SendGenerationCell>()), palette(default_palette()) {}

// The cell pointer is null in a view that was moved from, hence the test; the cell then belongs to
// the new view and must stay valid.
ComposerView::~ComposerView() {
    // Listeners of the last drawing may outlive the composer; they must find it gone.
    if (send_generation)
        send_generation->valid = false;
}

// Moving the shared pointer empties the source, so destroying the source later does not invalidate
// the cell that came here.
ComposerView::ComposerView(ComposerView&&) noexcept = default;

// Written out because the cell being replaced must first be marked invalid: listeners may still
// hold it, and a defaulted assignment would leave it looking alive. A field added to ComposerView
// has to be added to this list too, or assignment silently keeps the old value.
ComposerView& ComposerView::operator=(ComposerView&& other) noexcept {
    if (this == &other)
        return *this;
    if (send_generation)
        send_generation->valid = false;
    buffer = std::move(other.buffer);
    dismissed_mention = other.dismissed_mention;
    upload_limit = other.upload_limit;
    members = std::move(other.members);
    mentions = std::move(other.mentions);
    room = std::move(other.room);
    drafts = std::move(other.drafts);
    attachment = std::move(other.attachment);
    recording = std::move(other.recording);
    focus = other.focus;
    send_generation = std::move(other.send_generation);
    editor_scroll = other.editor_scroll;
    mention_selected = other.mention_selected;
    emoji_selected = other.emoji_selected;
    notice = other.notice;
    submit_focus_generation = other.submit_focus_generation;
    text_layout = std::move(other.text_layout);
    anchor = other.anchor;
    cursor = other.cursor;
    palette = other.palette;
    online = other.online;
    emoji_open = other.emoji_open;
    dragging = other.dragging;
    scroll_to_cursor = other.scroll_to_cursor;
    redraws = other.redraws;
    return *this;
}

std::string_view composer_element_id(ComposerFocus element) {
    switch (element) {
    case ComposerFocus::editor:
        return "composer-editor";
    case ComposerFocus::submit:
        return "composer-submit";
    case ComposerFocus::emoji_toggle:
        return "composer-emoji-toggle";
    case ComposerFocus::attach:
        return "composer-attach";
    case ComposerFocus::record:
        return "composer-record";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so compilers can
    // warn when a new element lacks an id.
    return "composer-editor";
}

ComposerView create_composer_view(RoomKey room) {
    ComposerView view;
    view.room = std::move(room);
    return view;
}

ComposerView create_composer_view(RoomKey room, const ThemePalette& palette, bool online) {
    ComposerView view = create_composer_view(std::move(room));
    view.palette = palette;
    view.online = online;
    return view;
}

// For the room already open, the draft and its history stay and only the per-room state below is
// cleared. Focus, palette colours, online flag and upload limit survive either way.
void reset_composer(ComposerView& view, const RoomKey& room) {
    if (room != view.room) {
        // A composition cannot carry over: its input method is talking to the new room's
        // draft once the switch is done.
        view.buffer.marked_range.reset();
        ComposerBuffer next;
        // The open room's draft lives in buffer and never in drafts as well, so a parked draft is
        // taken out of the map when it comes back. Going from A to B removes B's entry and adds
        // A's; a room without an entry starts empty.
        if (auto parked = view.drafts.find(room); parked != view.drafts.end()) {
            next = std::move(parked->second);
            view.drafts.erase(parked);
        }
        // The outgoing draft is stored under view.room, so this has to happen before view.room
        // takes the new key.
        view.drafts.insert_or_assign(view.room, std::exchange(view.buffer, std::move(next)));
        view.room = room;
    }
    view.attachment.reset();
    view.members.clear();
    view.mentions.clear();
    view.emoji_open = false;
    view.notice.reset();
    view.recording.reset();
    view.text_layout.reset();
    view.editor_scroll = EditorScroll{};
    view.dragging = false;
    // Comes last because it takes anchor, cursor and the mention query from the draft now in
    // place, and makes listeners drawn for the old room stale.
    bump_send_generation(view);
}

void apply_composer_theme(ComposerView& view, std::uint8_t theme) {
    // Relaxed order is enough, as only the accent value itself is read and no other data depends
    // on it.
    view.palette = palette_of_theme(static_cast<Theme>(theme),
                                    theme_cells().accent.load(std::memory_order_relaxed));
    notify(view);
}

// The highlighted suggestion may now lie beyond the new matches; suggestion_key caps it at the
// next key.
void set_composer_members(ComposerView& view, std::vector<RoomMember> members) {
    view.members = std::move(members);
    notify(view);
}

void focus_composer(ComposerView& view) {
    view.focus = ComposerFocus::editor;
    notify(view);
}

void focus_composer_last(ComposerView& view) {
    // Brings submit_focus_generation up to date before the send button can receive focus.
    // Otherwise the next refresh would see an older generation and take the new focus away at
    // once.
    refresh_submit_focus(view);
    view.focus = composer_tab_stops(view).back();
    notify(view);
}

// The editor is always the first stop, so the list is never empty and focus_composer_last may call
// back() on it. The rest depends on the current state, so the stops can differ from one key to the
// next.
std::vector<ComposerFocus> composer_tab_stops(const ComposerView& view) {
    std::vector<ComposerFocus> stops{ComposerFocus::editor};
    if (view.online && !view.recording) {
        stops.push_back(ComposerFocus::emoji_toggle);
        stops.push_back(ComposerFocus::attach);
        stops.push_back(ComposerFocus::record);
    }
    if (!composing(view) && !draft_is_blank(view))
        stops.push_back(ComposerFocus::submit);
    return stops;
}

// If the button got focus at generation 5 and an edit moved the counter to 6, the next call clears
// the focus and records 6. Focus on other elements is kept, and a second call at the same
// generation does nothing.
void refresh_submit_focus(ComposerView& view) {
    const std::uint64_t generation = view.send_generation->generation;
    if (view.submit_focus_generation == generation)
        return;
    if (view.focus == ComposerFocus::submit)
        view.focus.reset();
    view.submit_focus_generation = generation;
}

bool composer_focus_at_end(const ComposerView& view) {
    const auto stops = composer_tab_stops(view);
    return view.focus && !stops.empty() && *view.focus == stops.back();
}

// The view is const here, so an outdated focus on the send button is reported as absent instead of
// being cleared, by the same comparison that refresh_submit_focus makes.
bool composer_has_focus(const ComposerView& view) {
    if (!view.focus)
        return false;
    if (*view.focus != ComposerFocus::submit)
        return true;
    const SendGenerationCell& cell = *view.send_generation;
    return cell.valid && cell.generation == view.submit_focus_generation;
}

// The cell is missing in a view that was moved from, and that case gives no generation just as an
// invalid cell does.
std::optional<std::uint64_t> capture_send_generation(const ComposerView& view) {
    if (!view.send_generation || !view.send_generation->valid)
        return std::nullopt;
    return view.send_generation->generation;
}

// An empty capture is tested separately because two empty optionals compare equal, which would let
// the key through. A dropped key returns unhandled.
ComposerKeyOutcome composer_key_listener(ComposerView& view, std::optional<std::uint64_t> captured,
                                         const ComposerKey& key) {
    // A key typed after a change and before the next drawing would act on a draft the user
    // has not seen yet.
    if (!captured || capture_send_generation(view) != captured)
        return {};
    return composer_key_down(view, key);
}

ComposerKeyOutcome composer_key_down(ComposerView& view, const ComposerKey& key) {
    // Must run before focus is read, so that neither Tab nor the focus tests below work with a
    // send button focus from an earlier draft.
    refresh_submit_focus(view);
    const bool editor_focused = view.focus == ComposerFocus::editor;
    // The open palette outranks the suggestions: with both available, the arrows and Enter act on
    // the emoji, and the suggestions are not consulted even for keys the palette declines.
    if (view.emoji_open && editor_focused) {
        if (auto outcome = palette_key(view, key))
            return *outcome;
        return handle_composer_key(view, key);
    }
    if (editor_focused) {
        const auto suggestions = mention_suggestions(view);
        if (!suggestions.empty()) {
            if (auto outcome = suggestion_key(view, key, suggestions.size()))
                return *outcome;
            return handle_composer_key(view, key);
        }
    }
    return handle_composer_key(view, key);
}

ComposerKeyOutcome handle_composer_key(ComposerView& view, const ComposerKey& key) {
    // Tab with control, alt or the platform key is not a focus move, and during a composition Tab
    // is left to others.
    if (key.name == "tab" && !key.control && !key.alt && !key.platform && !composing(view)) {
        const auto stops = composer_tab_stops(view);
        // Focus may rest on an element that has since left the list, such as the attach button
        // after going offline. The search then fails and Tab goes on to the window.
        const auto here = view.focus ? std::ranges::find(stops, *view.focus) : stops.end();
        if (here != stops.end()) {
            const auto index = static_cast<std::size_t>(here - stops.begin());
            std::optional<std::size_t> next;
            // Online with text and no recording there are five stops, the editor at index 0 and
            // the send button at 4. Tab from 0 goes to 1; shift with Tab from 0, or Tab from 4,
            // finds no next stop.
            if (key.shift && index > 0)
                next = index - 1;
            else if (!key.shift && index + 1 < stops.size())
                next = index + 1;
            if (next) {
                view.focus = stops[*next];
                notify(view);
                return handled_key();
            }
        }
        // At either end the window moves focus on.
        return {};
    }
    if ((view.focus && *view.focus != ComposerFocus::editor) || composing(view))
        return {};
    return editor_key(view, key);
}

// Calls notify and not bump_send_generation, which would set the anchor to the selection's start
// and the cursor to its end. A selection extended backwards from 5 to 2 would then lose its
// direction, and the next extending move would start from the wrong end.
void move_cursor(ComposerView& view, std::uint64_t pos, bool extend) {
    const std::string& text = view.buffer.text;
    pos = std::min<std::uint64_t>(pos, text.size());
    if (!is_composer_boundary(text, pos))
        return;
    if (!extend)
        view.anchor = pos;
    view.cursor = pos;
    view.scroll_to_cursor = true;
    // The buffer's range is kept ordered whichever way the selection grew: anchor 5 and caret 2
    // store 2 to 5. An anchor that falls inside a character leaves the stored selection as it was.
    if (is_composer_boundary(text, view.anchor))
        view.buffer.selection =
            ComposerRange{std::min(view.anchor, pos), std::max(view.anchor, pos)};
    notify(view);
}

void paste_composer_text(ComposerView& view, std::string_view text) {
    (void)replace_composer_range(view.buffer, view.buffer.selection, text);
    bump_send_generation(view);
}

// The generation moves even when nothing is sent, so a second Enter captured by the same drawing
// is dropped by composer_key_listener instead of sending twice.
std::optional<ComposerSend> submit_composer(ComposerView& view) {
    std::optional<ComposerSend> send;
    if (view.online) {
        // An attachment is enough by itself online, so the event may carry blank text. The text is
        // copied, not moved, because the draft must survive until it is queued.
        if (!composing(view) && (!draft_is_blank(view) || view.attachment))
            send = ComposerSend{view.buffer.text};
    } else if (auto text = take_composer_text(view.buffer, false)) {
        send = ComposerSend{std::move(*text)};
    }
    bump_send_generation(view);
    return send;
}

// The queue receives the draft itself but only a copy of the mentions, so whatever it does to
// them, a refusal leaves the composer's own list intact.
bool send_composer_draft(ComposerView& view, const QueueComposerDraft& queue) {
    std::optional<ComposerAttachment> attachment = std::exchange(view.attachment, std::nullopt);
    std::vector<Mention> mentions = view.mentions;
    const bool queued = queue(view.buffer, attachment, mentions);
    if (queued)
        view.mentions.clear();
    // The attachment returns whenever the optional still holds one, whatever the result. Moving
    // out of an optional does not empty it, so a queue that takes the attachment must also reset
    // it.
    if (attachment)
        view.attachment = std::move(attachment);
    bump_send_generation(view);
    return queued;
}

// Call it after the buffer has changed, since all it derives comes from the buffer. The caret
// always lands at the end of the selection, and the highlighted suggestion returns to the first.
// The view must own a cell, so this is not for one that was moved from.
void bump_send_generation(ComposerView& view) {
    (void)domain::next_or_exhausted(view.send_generation->generation, "Send generation");
    view.scroll_to_cursor = true;
    view.mention_selected = 0;
    view.anchor = view.buffer.selection.start;
    view.cursor = view.buffer.selection.end;
    const auto query = mention_query(view.buffer.text, view.buffer.selection.end);
    // After a dismissal of the "@" at byte 4, typing more of that name keeps the query at 4 and
    // the dismissal holds. A query at 9, or none, clears it, so suggestions can appear again.
    if (!query || view.dismissed_mention != query->at)
        view.dismissed_mention.reset();
    notify(view);
}

// Follows the same rules as Enter in palette_key: an index out of range or a running composition
// closes the palette without inserting, and the editor gets the keyboard back.
void pick_emoji(ComposerView& view, std::uint64_t index) {
    view.emoji_open = false;
    if (index < composer_emoji_count && !composing(view))
        (void)replace_composer_range(view.buffer, std::nullopt, COMPOSER_EMOJI[index].emoji);
    view.focus = ComposerFocus::editor;
    bump_send_generation(view);
}

void toggle_emoji_palette(ComposerView& view) {
    view.emoji_open = !view.emoji_open;
    // Reset on opening and closing alike, so the palette always opens on its first emoji.
    view.emoji_selected = 0;
    notify(view);
}

bool reveal_cursor_after_paint(ComposerView& view,
                               std::shared_ptr<const ComposerTextLayout> layout) {
    bool scrolled = false;
    if (view.scroll_to_cursor && layout) {
        // The caret is looked up in the layout just painted, because view.text_layout still holds
        // the one from the paint before.
        if (const auto caret = layout->position_for_index(view.cursor)) {
            // The caret is 20 px high; the area must show all of it.
            const EditorScroll& scroll = view.editor_scroll;
            float change = 0;
            // With top 40 and height 60 the visible area ends at 100. A caret at 95 reaches 115,
            // so the change is -15 and an offset of -40 becomes -55; a caret at 30 gives +10 and
            // -30.
            if (caret->y < scroll.top)
                change = scroll.top - caret->y;
            else if (caret->y + 20 > scroll.top + scroll.height)
                change = (scroll.top + scroll.height) - (caret->y + 20);
            // Differences of up to half a pixel are ignored, so rounding in the layout does not
            // cause another scroll and repaint.
            if (std::abs(change) > 0.5f) {
                // The limit is kept from going negative because clamp needs its lower bound not
                // above its upper one; text that fits the area then stays at offset 0.
                const float next =
                    std::clamp(scroll.offset + change, -std::max(scroll.max_offset, 0.0f), 0.0f);
                // Compared before the assignment below, since scroll refers to view.editor_scroll
                // and would already show the new value afterwards.
                scrolled = next != scroll.offset;
                view.editor_scroll.offset = next;
            }
        }
    }
    // Cleared even when the caret could not be placed, so a request lasts for one paint and later
    // scrolling by the user is not pulled back.
    view.scroll_to_cursor = false;
    view.text_layout = std::move(layout);
    return scrolled;
}

// The stored range is ordered and cannot show direction, so that comes from comparing cursor with
// anchor.
SelectedTextRange selected_text_range(const ComposerView& view) {
    return SelectedTextRange{byte_to_utf16_range(view.buffer.text, view.buffer.selection),
                             view.cursor < view.anchor};
}

std::optional<Utf16Range> marked_text_range(const ComposerView& view) {
    if (!view.buffer.marked_range)
        return std::nullopt;
    return byte_to_utf16_range(view.buffer.text, *view.buffer.marked_range);
}

TextForRange text_for_range(const ComposerView& view, Utf16Range range) {
    const std::string& text = view.buffer.text;
    const ComposerRange bytes = utf16_to_byte_range(text, range);
    TextForRange out;
    // Converting the bytes back reports the span the returned text really covers, which may differ
    // from the one asked for.
    out.adjusted = byte_to_utf16_range(text, bytes);
    // Both tests guard substr: a start past the text would throw, and an inverted range would wrap
    // the length and return the rest of the draft.
    if (bytes.start <= bytes.end && bytes.end <= text.size())
        out.text = text.substr(bytes.start, bytes.end - bytes.start);
    return out;
}

namespace {
// Offsets are converted against the draft as it stands, so this must happen before the edit. In
// "caffè!" the "!" is at UTF-16 offset 5 but byte 6, because "è" takes two bytes. An absent range
// stays absent and leaves the choice to the buffer.
std::optional<ComposerRange> to_bytes(const ComposerView& view, std::optional<Utf16Range> range) {
    if (!range)
        return std::nullopt;
    return utf16_to_byte_range(view.buffer.text, *range);
}
} // namespace

void replace_text_in_range(ComposerView& view, std::optional<Utf16Range> range,
                           std::string_view text) {
    // A refused edit still moves the generation, so the platform sees the draft redrawn as it
    // stands.
    (void)replace_composer_range(view.buffer, to_bytes(view, range), text);
    bump_send_generation(view);
}

// Only the range to replace is turned into bytes here; the selection is handed to the buffer still
// in UTF-16 units.
void replace_and_mark_text_in_range(ComposerView& view, std::optional<Utf16Range> range,
                                    std::string_view text, std::optional<Utf16Range> selected) {
    replace_and_mark_composer_range(view.buffer, to_bytes(view, range), text, selected);
    bump_send_generation(view);
}

// The composed text stays in the draft and only its mark goes. The editor's keys work again from
// then on, and the send button becomes a tab stop if the draft is not blank.
void unmark_text(ComposerView& view) {
    view.buffer.marked_range.reset();
    bump_send_generation(view);
}

// Only the start of the range counts: the result is a box of caret size, 2 by 20, and not the
// extent of the text. There is none between a room switch and the next paint, as reset_composer
// drops the layout.
std::optional<ComposerBox> bounds_for_range(const ComposerView& view, Utf16Range range) {
    if (!view.text_layout)
        return std::nullopt;
    const ComposerRange bytes = utf16_to_byte_range(view.buffer.text, range);
    const auto point = view.text_layout->position_for_index(bytes.start);
    if (!point)
        return std::nullopt;
    return ComposerBox{point->x, point->y, 2, 20};
}

std::optional<std::uint64_t> character_index_for_point(const ComposerView& view,
                                                       ComposerPoint point) {
    if (!view.text_layout)
        return std::nullopt;
    // The layout dates from the last paint and the draft may have become shorter since, so its
    // index is capped at the current length.
    const std::uint64_t index =
        std::min<std::uint64_t>(view.text_layout->index_for_point(point), view.buffer.text.size());
    // An empty range at the index lets the range conversion serve for a single offset.
    return byte_to_utf16_range(view.buffer.text, ComposerRange{index, index}).start;
}

} // namespace pomeli::composer_view
