// The text model of one message draft, with its selection, the range an input method is
// composing and its undo and redo history, under a hard size cap; and what the send path takes
// from the composer besides the text: its one attachment and the mentions it recorded.
#pragma once

#include "dezazo-rurodir/src/theme/utf16_range.hpp"
#include "zidaru-zozado/src/channel/outbox_messages.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli {

// A draft never grows past this many bytes; a draft of exactly this size is accepted.
inline constexpr std::size_t composer_text_cap = 65536;
// Undo keeps this many states; the oldest goes first.
inline constexpr std::size_t composer_undo_cap = 32;

// Byte offsets into the draft, each on a character boundary; start <= end.
struct ComposerRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    friend bool operator==(const ComposerRange&, const ComposerRange&) = default;
};

// A full copy of the draft and its selection, not a delta.
struct ComposerSnapshot {
    std::string text;
    ComposerRange selection;

    friend bool operator==(const ComposerSnapshot&, const ComposerSnapshot&) = default;
};

struct ComposerBuffer {
    // The text an input method is composing; none while no composition runs.
    std::optional<ComposerRange> marked_range;
    std::string text;
    std::vector<ComposerSnapshot> undo; // oldest first, at most composer_undo_cap
    std::vector<ComposerSnapshot> redo;
    ComposerRange selection;
    // Set while the draft is on its way as a reply or an edit: the draft may then be neither
    // taken nor queued as a new message, or the user's text would go out twice.
    bool locked = false;

    friend bool operator==(const ComposerBuffer&, const ComposerBuffer&) = default;
};

// Puts `replacement` over `range`, or when none is given over the composition, or when none
// runs over the selection. One undo step outside a composition (a whole composition is one
// step with the edit that started it), the redo history gone, the composition ended, the
// cursor after the inserted text. Refused, changing nothing, for an inverted range, an offset
// off a character boundary or past the end, or a result longer than composer_text_cap.
bool replace_composer_range(ComposerBuffer& buffer, std::optional<ComposerRange> range,
                            std::string_view replacement);

// As replace_composer_range, then the replacement becomes the composition (none when it is
// empty); `selected`, in UTF-16 units inside the replacement and in either order, becomes the
// selection. Nothing changes when the replacement is refused.
void replace_and_mark_composer_range(ComposerBuffer& buffer, std::optional<ComposerRange> range,
                                     std::string_view replacement,
                                     std::optional<Utf16Range> selected);

// Back to the state before the last edit, or forward again; each ends a running composition.
// Nothing happens on an empty history.
void undo_composer(ComposerBuffer& buffer);
void redo_composer(ComposerBuffer& buffer);

// Sets the selection; ignored unless start <= end and both are character boundaries.
void select_composer_range(ComposerBuffer& buffer, std::uint64_t start, std::uint64_t end);

// Whether `offset` is where a character of `text` starts, or the text's end.
bool is_composer_boundary(std::string_view text, std::uint64_t offset);

// UTF-16 offsets to byte offsets of `text`, each on its own: an offset inside a surrogate pair
// gives the start of its character, one at or past the end gives the text's length.
ComposerRange utf16_to_byte_range(std::string_view text, Utf16Range range);
// Byte offsets, both character boundaries of `text`, to UTF-16 offsets.
Utf16Range byte_to_utf16_range(std::string_view text, ComposerRange range);

// With `newline`, puts a line break at the selection (refused silently at the size cap) and
// answers nothing. Otherwise takes the whole draft as typed, white space included, leaving an
// empty buffer with no history; nothing, and no change, for a blank draft. Nothing at all
// happens while a composition runs or the buffer is locked.
std::optional<std::string> take_composer_text(ComposerBuffer& buffer, bool newline);

// The mention the composer recorded when the user picked a room member; the send path hands
// the list on as it stands.
using Mention = engine::Mention;

// A voice note's extra data: peak levels 0 to 1 and its length.
struct VoiceClip {
    std::vector<float> waveform;
    std::uint64_t duration_ms = 0;

    friend bool operator==(const VoiceClip&, const VoiceClip&) = default;
};

// The composer's one attachment: a file, a pasted image or a recorded voice note.
struct ComposerAttachment {
    std::string name; // shown in the composer and sent with the file
    std::vector<std::uint8_t> bytes;
    std::optional<VoiceClip> voice; // only for voice notes

    friend bool operator==(const ComposerAttachment&, const ComposerAttachment&) = default;
};

// The attachment as the outbox carries it.
engine::OutboxAttachment outbox_attachment(ComposerAttachment attachment);

} // namespace pomeli
