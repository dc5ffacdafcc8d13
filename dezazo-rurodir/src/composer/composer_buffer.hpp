// The text model of one message draft, with its selection, the range an input method is
// composing and its undo and redo history, under a hard size cap; and what the send path takes
// from the composer besides the text: its one attachment and the mentions it recorded.
#pragma once

#include "zidaru-zozado/src/channel/outbox_messages.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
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
