// The composer below the chat column as a model: the open room's draft and the parked drafts of
// the rooms visited before, its attachment or recording, the members offered for mentions, the
// emoji palette, which of its elements holds the keyboard, its keys and the platform's text
// input in UTF-16 offsets, and the send event it hands to the window. The widget beside it
// paints it and maps Qt's events onto these operations.
#pragma once

#include "dezazo-rurodir/src/composer/composer_buffer.hpp"
#include "dezazo-rurodir/src/composer/room_member.hpp"
#include "dezazo-rurodir/src/theme/palette.hpp"
#include "matrix-domain/src/room_key.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli {
// A voice note being recorded. Dropping the last reference stops the capture and discards
// whatever it recorded, so the composer never has to know how a recording is stopped.
struct VoiceRecording;
} // namespace pomeli

namespace pomeli::composer_view {

using domain::RoomKey;

// The one-line notices of the attachment row.
inline constexpr std::string_view notice_not_attachable = "File non allegabile";
inline constexpr std::string_view notice_no_audio = "Nessun audio registrato";
inline constexpr std::string_view notice_no_microphone = "Microfono non disponibile";

struct ComposerEmoji {
    std::string_view name; // carried with the emoji, never shown or inserted
    std::string_view emoji;
};

inline constexpr std::size_t composer_emoji_count = 32;

// The palette, in the order it shows and its keys walk.
inline constexpr std::array<ComposerEmoji, composer_emoji_count> COMPOSER_EMOJI{{
    {"Faccina sorridente", "\U0001F600"},
    {"Faccina raggiante", "\U0001F601"},
    {"Faccina che ride fino alle lacrime", "\U0001F602"},
    {"Faccina che rotola dalle risate", "\U0001F923"},
    {"Faccina con occhi sorridenti", "\U0001F60A"},
    {"Faccina con occhi a cuore", "\U0001F60D"},
    {"Faccina che manda un bacio", "\U0001F618"},
    {"Faccina con occhiali da sole", "\U0001F60E"},
    {"Faccina pensierosa", "\U0001F914"},
    {"Faccina sorridente con sudore", "\U0001F605"},
    {"Faccina che fa l'occhiolino", "\U0001F609"},
    {"Faccina capovolta", "\U0001F643"},
    {"Faccina triste", "\U0001F622"},
    {"Faccina che piange forte", "\U0001F62D"},
    {"Faccina arrabbiata", "\U0001F621"},
    {"Faccina spaventata", "\U0001F631"},
    {"Pollice in su", "\U0001F44D"},
    {"Pollice in giù", "\U0001F44E"},
    {"Applauso", "\U0001F44F"},
    {"Mani giunte", "\U0001F64F"},
    {"Bicipite", "\U0001F4AA"},
    {"Mano che saluta", "\U0001F44B"},
    {"Stretta di mano", "\U0001F91D"},
    {"Mani alzate", "\U0001F64C"},
    {"Festa", "\U0001F389"},
    {"Fuoco", "\U0001F525"},
    {"Scintille", "\u2728"},
    {"Cento punti", "\U0001F4AF"},
    {"Segno di spunta", "\u2705"},
    {"Croce rossa", "\u274C"},
    {"Occhi", "\U0001F440"},
    {"Tazza di caffè", "\u2615"},
}};

// The composer's elements that can hold the keyboard. The widget gives each the element id
// below as its objectName and tells the model which one holds focus.
enum class ComposerFocus : std::uint8_t {
    editor,
    submit,
    emoji_toggle,
    attach,
    record,
};

// "composer-editor", "composer-submit", "composer-emoji-toggle", "composer-attach",
// "composer-record".
std::string_view composer_element_id(ComposerFocus element);

// The draft's change counter, shared with the listeners built at each drawing: a listener that
// captured an older generation belongs to a drawing of a draft that is gone.
struct SendGenerationCell {
    std::uint64_t generation = 0;
    bool valid = true; // false once the composer is gone
};

// The event the composer hands to the window when the user sends.
struct ComposerSend {
    std::string text;

    friend bool operator==(const ComposerSend&, const ComposerSend&) = default;
};

struct ComposerPoint {
    float x = 0;
    float y = 0;

    friend bool operator==(const ComposerPoint&, const ComposerPoint&) = default;
};

struct ComposerBox {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;

    friend bool operator==(const ComposerBox&, const ComposerBox&) = default;
};

// The editor's text as the last paint laid it out, in byte offsets of the draft and the
// editor's own coordinates. The widget implements it over its text layout.
class ComposerTextLayout {
  public:
    virtual ~ComposerTextLayout() = default;
    // The top of the caret placed before byte `index`; none when the layout cannot place it.
    virtual std::optional<ComposerPoint> position_for_index(std::uint64_t index) const = 0;
    // The byte index nearest to `point`, also for a point outside the text.
    virtual std::uint64_t index_for_point(ComposerPoint point) const = 0;
};

// The editor's vertical scroll: `offset` runs from -max_offset (scrolled to the end) to 0;
// `top` and `height` are the visible area in the text's coordinates.
struct EditorScroll {
    float offset = 0;
    float max_offset = 0;
    float top = 0;
    float height = 0;

    friend bool operator==(const EditorScroll&, const EditorScroll&) = default;
};

// A key as the widget describes it: the key's name ("enter", "tab", "escape", "up", "down",
// "left", "right", "home", "end", "backspace", "delete", or a lower-case letter such as "z")
// and the modifiers held.
struct ComposerKey {
    std::string name;
    bool control = false;
    bool alt = false;
    bool shift = false;
    bool platform = false;
    bool function = false;
};

// What a key asks of the widget besides the change of the model.
struct ComposerKeyOutcome {
    // The composer took the key: stop its propagation. Otherwise it goes on to the window.
    bool handled = false;
    // Write this to the clipboard as one plain text item.
    std::optional<std::string> copy;
    // Read the clipboard: an image goes to the attachment when the composer is online,
    // otherwise its text goes to paste_composer_text.
    bool paste = false;
    // The user sent: hand this to the window's send step.
    std::optional<ComposerSend> send;
};

struct ComposerView {
    ComposerView();
    ~ComposerView();
    ComposerView(ComposerView&&) noexcept;
    ComposerView& operator=(ComposerView&&) noexcept;
    // Two views must never share one generation cell.
    ComposerView(const ComposerView&) = delete;
    ComposerView& operator=(const ComposerView&) = delete;

    ComposerBuffer buffer; // the draft of `room`
    // Where the "@" stands whose suggestions the user dismissed with escape.
    std::optional<std::uint64_t> dismissed_mention;
    // The server's largest accepted upload, in bytes, when known.
    std::optional<std::uint64_t> upload_limit;
    std::vector<RoomMember> members;
    std::vector<Mention> mentions; // in insertion order
    RoomKey room;
    std::map<RoomKey, ComposerBuffer> drafts; // the other rooms visited
    std::optional<ComposerAttachment> attachment;
    std::shared_ptr<VoiceRecording> recording;
    // Which element holds the keyboard, none when it is outside the composer. The widget
    // reports focus changes here; operations that move focus write it and the widget follows.
    std::optional<ComposerFocus> focus;
    std::shared_ptr<SendGenerationCell> send_generation;
    EditorScroll editor_scroll;
    std::uint64_t mention_selected = 0;
    std::uint64_t emoji_selected = 0; // 0 to 31
    std::optional<std::string_view> notice;
    // The generation the send button's focus belongs to: a focus on the button for an older
    // draft is dropped, so Enter cannot send a text the user has not seen on it.
    std::uint64_t submit_focus_generation = 0;
    std::shared_ptr<const ComposerTextLayout> text_layout;
    std::uint64_t anchor = 0; // fixed end of a selection
    std::uint64_t cursor = 0; // the caret
    ThemePalette palette;
    bool online = false;
    bool emoji_open = false;
    bool dragging = false;
    bool scroll_to_cursor = false;
    // Counts the times the composer asked to be drawn again; the widget repaints when it moved.
    std::uint64_t redraws = 0;
};

// A new composer for `room`: empty draft, the light palette with its own accent, offline.
ComposerView create_composer_view(RoomKey room);
// The same, then the given palette and online flag.
ComposerView create_composer_view(RoomKey room, const ThemePalette& palette, bool online);

// Switches the draft to `room` (the current one is parked with its history, the room's own
// comes back or a new one starts) and clears what belongs to the open room: attachment,
// members, mentions, palette, notice, recording, text layout, scroll and mouse selection.
void reset_composer(ComposerView& view, const RoomKey& room);

// The palette of theme 0 to 3 with the accent in use.
void apply_composer_theme(ComposerView& view, std::uint8_t theme);

// Replaces the members offered for mentions.
void set_composer_members(ComposerView& view, std::vector<RoomMember> members);

// The editor takes the keyboard; or the last of the tab stops.
void focus_composer(ComposerView& view);
void focus_composer_last(ComposerView& view);

// The focusable elements in tab order: the editor; the three tool buttons when online and not
// recording; the send button while the draft could be sent.
std::vector<ComposerFocus> composer_tab_stops(const ComposerView& view);

// Drops the send button's focus once the draft changed since it was given.
void refresh_submit_focus(ComposerView& view);

// Whether the keyboard is on the last tab stop; whether it is anywhere in the composer (on the
// send button only while that focus is still current).
bool composer_focus_at_end(const ComposerView& view);
bool composer_has_focus(const ComposerView& view);

// The generation a listener captures when it is built; none once the composer is gone.
std::optional<std::uint64_t> capture_send_generation(const ComposerView& view);

// The root's key listener: drops a key meant for an older drawing, else composer_key_down.
ComposerKeyOutcome composer_key_listener(ComposerView& view, std::optional<std::uint64_t> captured,
                                         const ComposerKey& key);
// The palette's keys, then the suggestions' keys, then the editor's.
ComposerKeyOutcome composer_key_down(ComposerView& view, const ComposerKey& key);
// Tab between the stops and the editor's own keys.
ComposerKeyOutcome handle_composer_key(ComposerView& view, const ComposerKey& key);

// Puts the caret at byte `pos` (capped at the text's length), extending the selection from the
// anchor with `extend`; nothing for a position inside a character.
void move_cursor(ComposerView& view, std::uint64_t pos, bool extend);

// The clipboard's text over the selection, after control with "v" found no image to attach.
void paste_composer_text(ComposerView& view, std::string_view text);

// Enter or the send button: the event to hand on, when there is something to send. An online
// composer keeps its draft until the window's send step has queued it; an offline one gives
// its text up at once.
std::optional<ComposerSend> submit_composer(ComposerView& view);

// The window's outbox step as the composer's send calls it: queues the draft with the
// attachment and the mentions, clearing the draft on success. True when it queued.
using QueueComposerDraft =
    std::function<bool(ComposerBuffer& draft, std::optional<ComposerAttachment>& attachment,
                       std::vector<Mention>& mentions)>;

// The window's handling of an online composer's send: the attachment and a copy of the
// mentions go to `queue`; the mentions are emptied when it queued, an attachment it did not
// take comes back to the composer. True when it queued.
bool send_composer_draft(ComposerView& view, const QueueComposerDraft& queue);

// Bookkeeping after every change of the draft, its selection or its composition.
void bump_send_generation(ComposerView& view);

// A click on palette cell `index`.
void pick_emoji(ComposerView& view, std::uint64_t index);

// The click on "composer-emoji-toggle".
void toggle_emoji_palette(ComposerView& view);

// After a paint: keeps `layout` and scrolls the caret into view when asked to. True when the
// scroll offset changed; the widget then draws again after the paint, never inside it.
bool reveal_cursor_after_paint(ComposerView& view,
                               std::shared_ptr<const ComposerTextLayout> layout);

// The platform's text input, in UTF-16 offsets of the draft.
struct SelectedTextRange {
    Utf16Range range;
    bool reversed = false; // the caret is at the start

    friend bool operator==(const SelectedTextRange&, const SelectedTextRange&) = default;
};
struct TextForRange {
    std::optional<std::string> text; // none for an inverted range or one past the text
    Utf16Range adjusted;
};

SelectedTextRange selected_text_range(const ComposerView& view);
std::optional<Utf16Range> marked_text_range(const ComposerView& view);
TextForRange text_for_range(const ComposerView& view, Utf16Range range);
void replace_text_in_range(ComposerView& view, std::optional<Utf16Range> range,
                           std::string_view text);
void replace_and_mark_text_in_range(ComposerView& view, std::optional<Utf16Range> range,
                                    std::string_view text, std::optional<Utf16Range> selected);
void unmark_text(ComposerView& view);
std::optional<ComposerBox> bounds_for_range(const ComposerView& view, Utf16Range range);
std::optional<std::uint64_t> character_index_for_point(const ComposerView& view,
                                                       ComposerPoint point);

} // namespace pomeli::composer_view
