// The draft's edits under its size cap with their undo history, its selection, and the
// conversions between its byte offsets and the platform's UTF-16 offsets.
#include "dezazo-rurodir/src/composer/composer_buffer.hpp"

#include "matrix-client/src/core/utf8.hpp"

#include <algorithm>
#include <utility>

namespace pomeli {
namespace {

// Edits the draft as UTF-8 bytes and keeps its undo history. Insertions and deletions go through
// replace_composer_range, which checks the range and the cap before it changes anything; marking a
// composition and typing a line break build on it. Undo and redo swap whole snapshots between two
// stacks instead of replaying edits. An edit without an explicit range falls on the composition
// first and on the selection only when none runs. The UTF-16 conversions walk the text from its
// start, so their cost grows with the offset.
ComposerRange resolve_range(const ComposerBuffer& buffer, std::optional<ComposerRange> range) {
    if (range)
        return *range;
    return buffer.marked_range.value_or(buffer.selection);
}

// UTF-16 units of the character that starts with `lead`; none for a continuation byte.
std::uint64_t utf16_units_of_lead(unsigned char lead) {
    // Continuation bytes have the form 10xxxxxx. Counting them as zero lets a caller add up every
    // byte and still count each character once: the two bytes of "é" give 1 + 0.
    if ((lead & 0xC0) == 0x80)
        return 0;
    // Lead bytes from 0xF0 start four-byte characters, those from U+10000 up, which UTF-16 writes
    // as a surrogate pair.
    return lead >= 0xF0 ? 2 : 1;
}

// Returns the start of the first character whose units would pass `units`. In "a😀b" the counts run
// 1, 3, 4: for 2 units the emoji passes the limit and its start, byte 1, is returned; for 3 units
// "b" does, giving byte 5.
std::uint64_t utf16_to_byte(std::string_view text, std::uint64_t units) {
    std::uint64_t counted = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const char32_t c = mx::next_code_point_or_replacement(text, i);
        counted += c >= 0x10000 ? 2 : 1;
        if (counted > units)
            return start;
    }
    return text.size();
}

std::uint64_t byte_to_utf16(std::string_view text, std::uint64_t offset) {
    std::uint64_t units = 0;
    // An offset past the end counts as the end, so the loop stays inside the text.
    const std::size_t end = std::min<std::uint64_t>(offset, text.size());
    for (std::size_t i = 0; i < end; ++i)
        units += utf16_units_of_lead(static_cast<unsigned char>(text[i]));
    return units;
}

void push_capped(std::vector<ComposerSnapshot>& stack, ComposerSnapshot snapshot) {
    // Making room before the push keeps the stack at 32 entries or fewer.
    if (stack.size() >= composer_undo_cap)
        stack.erase(stack.begin());
    stack.push_back(std::move(snapshot));
}

} // namespace

bool is_composer_boundary(std::string_view text, std::uint64_t offset) {
    if (offset > text.size())
        return false;
    // The end is answered first, so char_start is asked only about offsets inside the text.
    return offset == text.size() || mx::char_start(text, offset) == offset;
}

bool replace_composer_range(ComposerBuffer& buffer, std::optional<ComposerRange> requested,
                            std::string_view replacement) {
    const ComposerRange range = resolve_range(buffer, requested);
    // These checks also protect the arithmetic below: start <= end keeps `removed` from wrapping,
    // and an end inside the text keeps size minus `removed` from doing so.
    if (range.start > range.end || !is_composer_boundary(buffer.text, range.start) ||
        !is_composer_boundary(buffer.text, range.end))
        return false;
    const std::uint64_t removed = range.end - range.start;
    // In a full draft of 65536 bytes with 3 selected, a 3-byte replacement fits and a 4-byte one
    // is refused.
    if (buffer.text.size() - removed + replacement.size() > composer_text_cap)
        return false;
    // A composition and the edit that started it undo as one step.
    if (!buffer.marked_range)
        push_capped(buffer.undo, ComposerSnapshot{buffer.text, buffer.selection});
    buffer.redo.clear();
    buffer.marked_range.reset();
    // Built anew rather than replaced in place: GCC 12 misreads the in-place replace of a
    // string_view as an overlapping copy (-Wrestrict) at -O2.
    std::string next;
    next.reserve(buffer.text.size() - removed + replacement.size());
    next.append(buffer.text, 0, range.start);
    next.append(replacement);
    next.append(buffer.text, range.end);
    buffer.text = std::move(next);
    const std::uint64_t cursor = range.start + replacement.size();
    buffer.selection = ComposerRange{cursor, cursor};
    return true;
}

void replace_and_mark_composer_range(ComposerBuffer& buffer, std::optional<ComposerRange> range,
                                     std::string_view replacement,
                                     std::optional<Utf16Range> selected) {
    // Resolved before the edit, which clears the composition and moves the selection; the old
    // start is still needed afterwards.
    const ComposerRange resolved = resolve_range(buffer, range);
    if (!replace_composer_range(buffer, resolved, replacement))
        return;
    if (!replacement.empty())
        buffer.marked_range = ComposerRange{resolved.start, resolved.start + replacement.size()};
    if (selected) {
        const std::uint64_t lo = std::min(selected->start, selected->end);
        const std::uint64_t hi = std::max(selected->start, selected->end);
        // Offsets are converted within the replacement, then shifted. For "né" placed at byte 4,
        // UTF-16 offset 2 is byte 3 of the replacement, so byte 7 of the draft.
        buffer.selection = ComposerRange{resolved.start + utf16_to_byte(replacement, lo),
                                         resolved.start + utf16_to_byte(replacement, hi)};
    }
}

void undo_composer(ComposerBuffer& buffer) {
    if (buffer.undo.empty())
        return;
    ComposerSnapshot previous = std::move(buffer.undo.back());
    buffer.undo.pop_back();
    // The current text is moved away here, before the snapshot's text takes its place.
    buffer.redo.push_back(ComposerSnapshot{std::move(buffer.text), buffer.selection});
    buffer.text = std::move(previous.text);
    buffer.selection = previous.selection;
    buffer.marked_range.reset();
}

void redo_composer(ComposerBuffer& buffer) {
    if (buffer.redo.empty())
        return;
    ComposerSnapshot next = std::move(buffer.redo.back());
    buffer.redo.pop_back();
    // Every entry of redo came off undo, so undo cannot outgrow its cap here.
    buffer.undo.push_back(ComposerSnapshot{std::move(buffer.text), buffer.selection});
    buffer.text = std::move(next.text);
    buffer.selection = next.selection;
    buffer.marked_range.reset();
}

void select_composer_range(ComposerBuffer& buffer, std::uint64_t start, std::uint64_t end) {
    if (start > end || !is_composer_boundary(buffer.text, start) ||
        !is_composer_boundary(buffer.text, end))
        return;
    buffer.selection = ComposerRange{start, end};
}

ComposerRange utf16_to_byte_range(std::string_view text, Utf16Range range) {
    if (text.empty())
        return ComposerRange{};
    return ComposerRange{utf16_to_byte(text, range.start), utf16_to_byte(text, range.end)};
}

Utf16Range byte_to_utf16_range(std::string_view text, ComposerRange range) {
    return Utf16Range{byte_to_utf16(text, range.start), byte_to_utf16(text, range.end)};
}

std::optional<std::string> take_composer_text(ComposerBuffer& buffer, bool newline) {
    if (buffer.locked || buffer.marked_range)
        return std::nullopt;
    if (newline) {
        (void)replace_composer_range(buffer, std::nullopt, "\n");
        return std::nullopt;
    }
    if (mx::trim_white_space(buffer.text).empty())
        return std::nullopt;
    // Offsets left from the old text would lie past the end of the emptied one, and the next edit
    // at the selection would be refused.
    buffer.selection = ComposerRange{};
    // With the history kept, an undo would bring the taken draft back.
    buffer.undo.clear();
    buffer.redo.clear();
    return std::exchange(buffer.text, std::string());
}

engine::OutboxAttachment outbox_attachment(ComposerAttachment attachment) {
    engine::OutboxAttachment out;
    out.file_name = std::move(attachment.name);
    out.bytes = std::move(attachment.bytes);
    if (attachment.voice) {
        out.waveform = std::move(attachment.voice->waveform);
        out.duration_ms = attachment.voice->duration_ms;
    }
    return out;
}

} // namespace pomeli
