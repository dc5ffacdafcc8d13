// Taking a draft out of its buffer for sending, and the attachment handed to the outbox.
#include "dezazo-rurodir/src/composer/composer_buffer.hpp"

#include "matrix-client/src/core/utf8.hpp"

#include <utility>

namespace pomeli {
namespace {

bool is_boundary(std::string_view text, std::uint64_t offset) {
    if (offset > text.size())
        return false;
    return offset == text.size() || mx::char_start(text, offset) == offset;
}

// Puts `replacement` over the selection: one undo step, the redo history gone, the cursor
// after the inserted text. Refused, changing nothing, when the draft would pass its cap.
bool replace_selection(ComposerBuffer& buffer, std::string_view replacement) {
    const ComposerRange range = buffer.marked_range.value_or(buffer.selection);
    if (range.start > range.end || !is_boundary(buffer.text, range.start) ||
        !is_boundary(buffer.text, range.end))
        return false;
    const std::uint64_t removed = range.end - range.start;
    if (buffer.text.size() - removed + replacement.size() > composer_text_cap)
        return false;
    if (!buffer.marked_range) {
        if (buffer.undo.size() >= composer_undo_cap)
            buffer.undo.erase(buffer.undo.begin());
        buffer.undo.push_back(ComposerSnapshot{buffer.text, buffer.selection});
    }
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

} // namespace

std::optional<std::string> take_composer_text(ComposerBuffer& buffer, bool newline) {
    if (buffer.locked || buffer.marked_range)
        return std::nullopt;
    if (newline) {
        (void)replace_selection(buffer, "\n");
        return std::nullopt;
    }
    if (mx::trim_white_space(buffer.text).empty())
        return std::nullopt;
    buffer.selection = ComposerRange{};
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
