// Grapheme boundaries through Qt's boundary finder, on a slice of the text around the offset.
#include "dezazo-rurodir/src/theme/graphemes.hpp"

#include "dezazo-rurodir/src/theme/qt_text.hpp"
#include "matrix-client/src/core/utf8.hpp"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace pomeli {
namespace {

// A key in a long draft converts this much on either side of the caret, not the whole text.
// Real clusters are far shorter; one that is longer is cut at the slice's end, which is still
// a character boundary. The bound is a multiple of a flag's eight bytes, so a slice cut inside
// a run of flags still pairs their halves the way the whole run does.
constexpr std::uint64_t reach = 512;

// Where the slice before `offset` starts: just after a line break, where a cluster always
// ends, or `reach` bytes back, moved to the start of the character there. The character just
// before `offset` stays inside, so that a line break is itself stepped over.
std::uint64_t slice_start(std::string_view text, std::uint64_t offset) {
    const std::uint64_t lower = offset > reach ? offset - reach : 0;
    const std::size_t newline = text.substr(lower, offset - 1 - lower).rfind('\n');
    if (newline != std::string_view::npos)
        return lower + newline + 1;
    return mx::char_start(text, lower);
}

std::uint64_t slice_end(std::string_view text, std::uint64_t offset) {
    if (text.size() - offset <= reach)
        return text.size();
    return mx::char_start(text, offset + reach);
}

std::uint64_t step(std::string_view text, std::uint64_t offset, bool forward) {
    const std::uint64_t start = slice_start(text, std::max<std::uint64_t>(offset, 1));
    const std::uint64_t end = slice_end(text, offset);
    const Utf16Text slice = to_utf16_text(text.substr(start, end - start));
    const auto at = std::ranges::lower_bound(slice.byte_at, offset - start) - slice.byte_at.begin();
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, slice.text);
    finder.setPosition(at);
    const qsizetype boundary = forward ? finder.toNextBoundary() : finder.toPreviousBoundary();
    if (boundary < 0)
        return forward ? end : start;
    return start + slice.byte_at[static_cast<std::size_t>(boundary)];
}

} // namespace

std::uint64_t previous_grapheme(std::string_view text, std::uint64_t offset) {
    offset = std::min<std::uint64_t>(offset, text.size());
    if (offset == 0)
        return 0;
    return step(text, offset, false);
}

std::uint64_t next_grapheme(std::string_view text, std::uint64_t offset) {
    if (offset >= text.size())
        return offset;
    return step(text, offset, true);
}

} // namespace pomeli
