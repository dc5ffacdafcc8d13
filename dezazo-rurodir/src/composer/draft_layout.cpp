// Laying the composer's draft out in paragraphs and blocks of lines, and keeping what an edit
// did not change.
#include "dezazo-rurodir/src/composer/draft_layout.hpp"

#include "dezazo-rurodir/src/theme/element.hpp"

#include <QHash>

#include <cmath>
#include <utility>

namespace pomeli::composer_view {
namespace {

constexpr int line_px = editor_line_px;
// Every layout ends in this, so an empty paragraph still has its line.
constexpr char16_t zero_width_space = u'\u200B';

} // namespace

QFont editor_font() {
    return ui_font(14);
}

DraftLayout::DraftLayout(std::string_view draft, qreal width, const DraftLayout* before,
                         const QString& placeholder)
    : map_(to_utf16_text(draft)), placeholder_(draft.empty()), width_(width) {
    const bool reusable = before && before->width_ == width;
    QHash<QString, const Paragraph*> kept;
    if (reusable)
        for (const Paragraph& p : before->paragraphs_)
            kept.insert(p.text, &p);
    const QString shown = placeholder_ ? placeholder : map_.text;
    int start = 0;
    int top = 0;
    while (true) {
        int end = static_cast<int>(shown.indexOf(QLatin1Char('\n'), start));
        const bool last = end < 0;
        if (last)
            end = static_cast<int>(shown.size());
        Paragraph p;
        p.text = shown.mid(start, end - start);
        if (const Paragraph* same = kept.value(p.text)) {
            p.blocks = same->blocks;
            p.height = same->height;
        } else {
            // The paragraph in the same place before is most likely the one just edited.
            const std::size_t i = paragraphs_.size();
            const Paragraph* old =
                reusable && i < before->paragraphs_.size() ? &before->paragraphs_[i] : nullptr;
            lay_out_paragraph(p, old);
        }
        p.start = start;
        p.length = end - start;
        p.top = top;
        top += p.height;
        paragraphs_.push_back(std::move(p));
        if (last)
            break;
        start = end + 1;
    }
    height_ = top;
}

std::optional<int> DraftLayout::utf16_of(std::uint64_t index) const {
    if (placeholder_)
        return index == 0 ? std::optional(0) : std::nullopt;
    const auto at = std::lower_bound(map_.byte_at.begin(), map_.byte_at.end(), index);
    if (at == map_.byte_at.end() || *at != index)
        return std::nullopt;
    return static_cast<int>(at - map_.byte_at.begin());
}

std::optional<ComposerPoint> DraftLayout::position_for_index(std::uint64_t index) const {
    const auto k = utf16_of(index);
    if (!k)
        return std::nullopt;
    if (placeholder_)
        return ComposerPoint{0, 0};
    const Paragraph& p = *find_by(paragraphs_, *k, [](const Paragraph& q) { return q.start; });
    const int local = *k - p.start;
    // A block's end is the start of the next block's first line.
    auto block = find_by(p.blocks, local, [](const Block& b) { return b.start; });
    const int in_block = local - block->start;
    const QTextLine line = block->layout->lineForTextPosition(in_block);
    if (!line.isValid() || line.lineNumber() >= block->lines)
        return std::nullopt;
    return ComposerPoint{static_cast<float>(line.cursorToX(in_block)),
                         static_cast<float>(p.top + block->top + line.y())};
}

std::uint64_t DraftLayout::index_for_point(ComposerPoint point) const {
    if (placeholder_)
        return 0;
    // The paragraph, block and line under the point; the first above the text and the last
    // below it.
    const Paragraph& p = *find_by(paragraphs_, point.y,
                                  [](const Paragraph& q) { return static_cast<float>(q.top); });
    const float y = point.y - static_cast<float>(p.top);
    const Block& b =
        *find_by(p.blocks, y, [](const Block& q) { return static_cast<float>(q.top); });
    const int line = std::clamp(static_cast<int>(std::floor((y - b.top) / line_px)), 0,
                                std::max(b.lines - 1, 0));
    int local = b.layout->lineAt(line).xToCursor(point.x);
    local = std::clamp(b.start + local, b.start, b.end);
    return map_.byte_at[static_cast<std::size_t>(p.start + local)];
}

std::shared_ptr<QTextLayout> DraftLayout::lay_out_text(const QString& text, qreal width) {
    auto layout = std::make_shared<QTextLayout>(text, editor_font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout->setTextOption(option);
    layout->setCacheEnabled(true);
    layout->beginLayout();
    int y = 0;
    for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line_px;
    }
    layout->endLayout();
    return layout;
}

void DraftLayout::lay_out_paragraph(Paragraph& p, const Paragraph* old) const {
    const int length = static_cast<int>(p.text.size());
    int start = 0;
    int top = 0;
    if (old) {
        // Blocks laid out over text that did not change stay as they were.
        int same = 0;
        const int most = static_cast<int>(std::min(p.text.size(), old->text.size()));
        while (same < most && p.text[same] == old->text[same])
            ++same;
        // Only a block that was cut ends where a line starts; the paragraph's last block ends
        // wherever its text did.
        const int old_length = static_cast<int>(old->text.size());
        for (const Block& b : old->blocks) {
            const int laid = b.start + static_cast<int>(b.layout->text().size()) - 1;
            if (laid > same || b.end >= old_length || b.end >= length)
                break;
            p.blocks.push_back(b);
            start = b.end;
            top = b.top + b.lines * line_px;
        }
    }
    while (true) {
        int cut = length;
        if (length - start > 2 * block_chars) {
            // Cut after a space, so no word is split at the cut and every line before the
            // cut one breaks as it would in the whole paragraph.
            cut = start + block_chars;
            const auto space = p.text.lastIndexOf(QLatin1Char(' '), cut - 1);
            if (space > start + block_chars / 2)
                cut = static_cast<int>(space) + 1;
        }
        // Every layout ends in a zero-width space, so an empty paragraph still has its line.
        QString text = p.text.mid(start, cut - start);
        text.append(QChar(zero_width_space));
        std::shared_ptr<QTextLayout> layout = lay_out_text(text, width_);
        Block b{start, cut, layout->lineCount(), top, layout};
        if (cut < length && layout->lineCount() >= 2) {
            // The cut line is laid out again with what follows it.
            b.lines = layout->lineCount() - 1;
            b.end = start + layout->lineAt(b.lines).textStart();
        } else if (cut < length) {
            // A block too narrow to hold two lines takes the rest of the paragraph.
            text = p.text.mid(start);
            text.append(QChar(zero_width_space));
            layout = lay_out_text(text, width_);
            b = Block{start, length, layout->lineCount(), top, layout};
        }
        p.blocks.push_back(b);
        top += b.lines * line_px;
        if (b.end >= length)
            break;
        start = b.end;
    }
    p.height = top;
}

} // namespace pomeli::composer_view
