// What a timeline row shows, and its paint record laid out with QTextLayout.
#include "dezazo-rurodir/src/timeline/event_row.hpp"

#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/theme/qt_text.hpp"
#include "dezazo-rurodir/src/theme/text_runs.hpp"
#include "dezazo-rurodir/src/timeline/row_metrics.hpp"
#include "matrix-client/src/core/characters.hpp"
#include "matrix-client/src/core/utf8.hpp"

#include <QFontMetricsF>
#include <QTextLine>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace pomeli {
namespace {

// Turns one timeline row into a paint record: positioned text blocks, discs and named hit boxes,
// plus the row's height. build_row_paint picks the layout by row kind. A status row gets one
// centred line, while the other kinds go through BubbleLayout, which moves a y cursor down and
// ends in its footer. Text becomes a TextBlock in a fixed order: build, set options and formats,
// then lay out. Body and meta texts go through a per-thread cache of finished layouts. The small
// functions between them decide names, marks and meta text from the rows alone.
constexpr std::string_view text_read_mark = " \u2713\u2713";
// The marks and the demo suffix begin with their own space because they are appended straight to
// the meta line.
constexpr std::string_view text_sent_mark = " \u2713";
constexpr std::string_view text_pending_mark = " \u25F7";
constexpr std::string_view text_failed_mark = " !";
constexpr std::string_view text_demo_suffix = " \u00B7 demo locale";
constexpr std::string_view text_retry = "Riprova";
constexpr std::string_view text_retry_demo = "Riprova (demo)";
constexpr std::string_view text_fail_demo = "Simula errore";
constexpr std::string_view text_cancel = "Annulla";
constexpr std::string_view text_file_too_large = "File troppo grande";
constexpr std::string_view text_download_failed = "Download non riuscito";
constexpr std::string_view text_image = "Immagine";
constexpr std::string_view text_video = "\u25B6";

// Falls back to the user ID when no display name is set. The reference points into the sender, so
// it lasts only as long as the row does.
const std::string& sender_name_of(const RowSender& sender) {
    return sender.display_name ? *sender.display_name : sender.user_id;
}

// Only the text and its options: the formats must be set before the lines are laid out, so the
// width comes later, with `lay_out`.
TextBlock make_block(std::string_view text, const QFont& font, float line_height, bool wrap) {
    // The block comes back without lines and with its rect unset; lay_out fills both in.
    TextBlock block;
    // Byte offsets of every UTF-16 position, so row offsets map into the layout and back.
    Utf16Text converted = to_utf16_text(text);
    block.byte_at = std::move(converted.byte_at);
    // A line feed is a hard break; the layout only breaks at the line separator.
    QString shown = std::move(converted.text);
    // One UTF-16 unit replaces one unit, so the positions in byte_at still match the shown text.
    shown.replace(QLatin1Char('\n'), QChar(QChar::LineSeparator));
    block.layout = std::make_shared<QTextLayout>(shown, font);
    block.line_height = line_height;
    QTextOption option;
    option.setWrapMode(wrap ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
    block.layout->setTextOption(option);
    // Keeps the shaped glyph data after endLayout, so drawing and cursor lookups need not shape
    // the text again.
    block.layout->setCacheEnabled(true);
    return block;
}

// Lays the block's lines out at its line height, wrapping at width; returns the used width.
float lay_out(TextBlock& block, float width) {
    // Lines are stacked at the block's fixed line height, not at the font's own height, so three
    // lines at 20 make a rect 60 high. The point and byte lookups divide and multiply by the same
    // line height and rely on this.
    QTextLayout& layout = *block.layout;
    layout.beginLayout();
    float y = 0.0f;
    float used = 0.0f;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        // A width of zero or less is raised to one pixel here, so the layout still has a positive
        // width to break lines at.
        line.setLineWidth(std::max(width, 1.0f));
        const float inset = (block.line_height - static_cast<float>(line.height())) / 2.0f;
        line.setPosition(QPointF(0, y + inset));
        used = std::max(used, static_cast<float>(line.naturalTextWidth()));
        y += block.line_height;
    }
    layout.endLayout();
    // The rect is held to the given width, while the returned value is the full natural width,
    // which an unwrapped line can exceed. The rect starts at the origin, and callers move it into
    // place.
    block.rect = QRectF(0, 0, std::min(used, std::max(width, 0.0f)), y);
    return used;
}

// Texts already laid out, by all their layout is made of. A row is built again when only its
// meta line or delivery state changed, or under a new identity once the server has its event;
// its text then keeps the lines it had, shaped once, and the meta lines, which repeat from row
// to row, are shaped once for all. Bounded: the rows on show and those just scrolled past. The
// layouts are never changed once laid out, so rows share them.
class LaidOutTexts {
  public:
    // Takes a block that has its text, options and formats but no lines yet. The result is a copy
    // with its own rect, so a caller may move it freely, but it shares the layout with the cache.
    std::optional<TextBlock> find(const TextBlock& block, float width) const {
        const QTextLayout& layout = *block.layout;
        const QString text = layout.text();
        for (const Entry& entry : entries_) {
            // The cheap number comparisons come first, so most entries drop out before texts and
            // formats are compared. Widths must match exactly, so a resized row is laid out anew.
            if (entry.width != width || entry.block.line_height != block.line_height ||
                entry.text != text)
                continue;
            const QTextLayout& kept = *entry.block.layout;
            const QTextOption option = layout.textOption();
            const QTextOption kept_option = kept.textOption();
            // Formats are part of the match because colours live in them: the same words in the
            // error colour must not return the layout made for the normal colour.
            if (kept.font() == layout.font() && kept_option.wrapMode() == option.wrapMode() &&
                kept_option.alignment() == option.alignment() && kept.formats() == layout.formats())
                return entry.block;
        }
        return std::nullopt;
    }
    // Does not look for an equal entry, so it is meant to be called after find has missed;
    // otherwise the same text would take two slots.
    void keep(const TextBlock& block, float width) {
        Entry entry{block.layout->text(), width, block};
        if (entries_.size() < kept_texts) {
            entries_.push_back(std::move(entry));
            return;
        }
        // Once all 64 slots are filled, the oldest kept entry is overwritten, however often it was
        // found: the 65th text goes into slot 0, the 66th into slot 1, and after slot 63 the index
        // returns to 0.
        entries_[next_] = std::move(entry);
        next_ = (next_ + 1) % kept_texts;
    }

  private:
    static constexpr std::size_t kept_texts = 64;
    struct Entry {
        QString text;
        float width = 0.0f;
        TextBlock block;
    };
    std::vector<Entry> entries_;
    std::size_t next_ = 0;
};

// Text layouts belong to the thread that draws them.
LaidOutTexts& laid_out_texts() {
    // One cache for each thread, built on first use, so no lock is needed and no layout passes
    // from one thread to another.
    thread_local LaidOutTexts texts;
    return texts;
}

// Replaces whatever formats the layout had with a single one over the whole text; byte_at has an
// entry for every UTF-16 position, so its size covers them all.
void set_colour(TextBlock& block, Rgb colour) {
    QTextCharFormat format;
    format.setForeground(to_colour(colour));
    block.layout->setFormats(
        {QTextLayout::FormatRange{0, static_cast<int>(block.byte_at.size()), format}});
}

// Formats must be in place before the layout runs, or the laid-out lines are dropped.
TextBlock text_block(std::string_view text, const QFont& font, float line_height, float width,
                     bool wrap, Rgb colour) {
    // Bypasses the cache: each call shapes its text again, and the block's layout is not shared
    // through it.
    TextBlock block = make_block(text, font, line_height, wrap);
    set_colour(block, colour);
    lay_out(block, width);
    return block;
}

} // namespace

// Finds the first position at or after the byte, so a byte inside a multi-byte character rounds
// up. With byte_at holding 0, 1, 3, byte 2 gives position 2, and byte 9, past the end, is held to
// the last position, also 2.
int TextBlock::utf16_of_byte(std::size_t byte) const {
    const auto it = std::lower_bound(byte_at.begin(), byte_at.end(), byte);
    if (it == byte_at.end())
        return static_cast<int>(byte_at.size()) - 1;
    return static_cast<int>(it - byte_at.begin());
}

// Positions outside the table are clamped to its ends: a negative one gives the first entry and
// one too large gives the last.
std::size_t TextBlock::byte_of_utf16(int position) const {
    if (byte_at.empty())
        return 0;
    const auto k = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(position, 0)), 0,
                                           byte_at.size() - 1);
    return byte_at[k];
}

// Answers for any point, as dragging a selection needs: above the text it gives the start, below
// the last line the end. Compare byte_under_point, which answers only on the text itself.
std::size_t TextBlock::byte_at_point(QPointF point) const {
    const QPointF local = point - rect.topLeft();
    QTextLayout& text = *layout;
    if (text.lineCount() == 0)
        return 0;
    int line_index = static_cast<int>(std::floor(local.y() / line_height));
    if (line_index < 0)
        return 0;
    if (line_index >= text.lineCount())
        return byte_of_utf16(text.text().size());
    const QTextLine line = text.lineAt(line_index);
    // Picks the nearest gap between characters, so a point on the right half of a letter gives the
    // offset after it.
    return byte_of_utf16(line.xToCursor(local.x(), QTextLine::CursorBetweenCharacters));
}

// The strict lookup: a point beside, above or below the text gives nothing, so blank space after a
// short line does not count as its last character.
std::optional<std::size_t> TextBlock::byte_under_point(QPointF point) const {
    const QPointF local = point - rect.topLeft();
    QTextLayout& text = *layout;
    const int line_index = static_cast<int>(std::floor(local.y() / line_height));
    if (local.y() < 0 || line_index >= text.lineCount() || local.x() < 0)
        return std::nullopt;
    const QTextLine line = text.lineAt(line_index);
    if (local.x() > line.naturalTextWidth())
        return std::nullopt;
    // Picks the character the point lies on, not the nearest gap, so both halves of a letter give
    // the same offset.
    const int cursor = line.xToCursor(local.x(), QTextLine::CursorOnCharacter);
    // A cursor at the line's end stands after its last character, and there is no character of
    // this line there to report.
    if (cursor >= line.textStart() + line.textLength())
        return std::nullopt;
    return byte_of_utf16(cursor);
}

std::optional<QPointF> TextBlock::position_of_byte(std::size_t byte) const {
    QTextLayout& text = *layout;
    const int position = utf16_of_byte(byte);
    const QTextLine line = text.lineForTextPosition(position);
    if (!line.isValid())
        return std::nullopt;
    return rect.topLeft() + QPointF(line.cursorToX(position), line.lineNumber() * line_height);
}

// A name is shown for other people's messages in rooms of more than two members, at the start of a
// run by one sender. The first row starts a run, and so does a row after a status event, even one
// from the same sender.
std::optional<std::string> sender_header_name(const std::vector<TimelineRow>& rows,
                                              std::size_t index, std::uint64_t member_count) {
    if (index >= rows.size() || !rows[index].sender)
        return std::nullopt;
    const TimelineRow& row = rows[index];
    bool header = true;
    if (index > 0) {
        const TimelineRow& previous = rows[index - 1];
        const bool same_sender = !previous.status_event && previous.sender &&
                                 previous.sender->user_id == row.sender->user_id;
        // The times are unsigned, so a previous row with a later time would wrap to a huge gap; it
        // counts as no gap instead.
        const std::uint64_t gap =
            row.server_time > previous.server_time ? row.server_time - previous.server_time : 0;
        // The gap must exceed sender_gap_ms: a message exactly that long after the last one still
        // belongs to the run.
        header = !same_sender || gap > sender_gap_ms;
    }
    if (!(member_count > 2 && !row.own_message && header))
        return std::nullopt;
    return sender_name_of(*row.sender);
}

// Depends on the same rule as the name, so a badge and a name appear on the same rows.
std::optional<SenderBadge> sender_badge(const std::vector<TimelineRow>& rows, std::size_t index,
                                        std::uint64_t member_count) {
    const auto name = sender_header_name(rows, index, member_count);
    if (!name)
        return std::nullopt;
    return SenderBadge{rows[index].sender->avatar_url, replier_initials(*name)};
}

// A pending or failed state is marked whoever sent the row, but the sent mark goes on own messages
// alone; another person's delivered message keeps its plain meta line.
std::string delivery_mark(std::string_view meta_line, bool own, DeliveryState delivery_state) {
    std::string text(meta_line);
    switch (delivery_state) {
    case DeliveryState::pending:
        return text.append(text_pending_mark);
    case DeliveryState::on_server:
        return own ? text.append(text_sent_mark) : text;
    case DeliveryState::failed:
        break;
    }
    // Failed, and any state byte this build does not know.
    return text.append(text_failed_mark);
}

// Joins the words of the text with single spaces and drops leading and trailing white space, line
// feeds included, so the status stays one paragraph. The text " a \n b " with meta line "12:00"
// gives "a b · 12:00".
std::string status_line_text(std::string_view text, std::string_view meta_line) {
    std::string out;
    std::size_t i = 0;
    std::size_t piece_start = 0;
    bool in_piece = false;
    const auto flush = [&](std::size_t end) {
        if (!in_piece)
            return;
        // The separator is added before each piece but the first, which leaves no space at the
        // end.
        if (!out.empty())
            out += ' ';
        out.append(text.substr(piece_start, end - piece_start));
        in_piece = false;
    };
    while (i < text.size()) {
        // Decoding moves i past the code point, so its start is saved first: a piece ends where
        // the white space begins, not after it.
        const std::size_t start = i;
        if (mx::is_white_space(mx::next_code_point_or_replacement(text, i))) {
            flush(start);
        } else if (!in_piece) {
            in_piece = true;
            piece_start = start;
        }
    }
    // A text that ends in a word has no white space after it to close the last piece.
    flush(text.size());
    if (!meta_line.empty()) {
        out += " \u00B7 ";
        out.append(meta_line);
    }
    return out;
}

std::string_view delivery_word(DeliveryState delivery_state, bool signed_in) {
    switch (delivery_state) {
    case DeliveryState::pending:
        return "pending";
    case DeliveryState::failed:
        return "failed";
    case DeliveryState::on_server:
        break;
    }
    return signed_in ? "server" : "fixture";
}

// The index must be a valid row. Outcomes are tried in order: the demo suffix when signed out, the
// read mark, then the plain delivery mark.
std::string row_meta_text(const std::vector<TimelineRow>& rows, std::size_t index,
                          std::uint64_t member_count, bool signed_in,
                          const std::vector<std::pair<std::string, std::uint64_t>>& receipts) {
    const TimelineRow& row = rows[index];
    const bool on_server = row.delivery_state == DeliveryState::on_server;
    if (on_server && !signed_in)
        return row.meta_line + std::string(text_demo_suffix);
    // The read mark is limited to rooms of two, where a receipt can be taken as the other
    // person's.
    if (member_count == 2 && row.own_message && on_server && !receipts.empty()) {
        // The newest row some reader has reached; every own row up to it has been read.
        std::optional<std::size_t> newest_read;
        // Searches from the newest row back and stops at the first hit. The receipt may name a row
        // later than this one, so the search starts at the end of the list and not at index.
        for (std::size_t k = rows.size(); k-- > 0 && !newest_read;) {
            const TimelineRow& candidate = rows[k];
            if (candidate.identity.kind != RowKind::event)
                continue;
            // A receipt with no readers is skipped, so it cannot mark anything as read.
            for (const auto& [event_id, readers] : receipts)
                if (readers != 0 && event_id == candidate.identity.id) {
                    newest_read = k;
                    break;
                }
        }
        // With a receipt on row 3, own rows 0 to 3 show the read mark and row 4 keeps the sent
        // mark. If no listed row has a receipt, the sent mark stays as well.
        if (newest_read && index <= *newest_read)
            return row.meta_line + std::string(text_read_mark);
    }
    return delivery_mark(row.meta_line, row.own_message, row.delivery_state);
}

// Several roles can draw on one palette colour, as primary and tooltip text do, so a change to
// that palette entry moves both.
RowColours row_colours(const Palette& palette) {
    // The row's colour words by role, as the window's palette names them.
    return RowColours{
        .primary_text = palette.text,
        .other_bubble = palette.background,
        .tooltip_text = palette.text,
        .secondary_text = palette.muted_text,
        .link = palette.accent,
        .own_bubble = palette.colour_5,
        .tooltip_border = palette.border,
        .code_background = palette.rail,
        .selection = palette.colour_10,
        .error = palette.danger,
        .initials = palette.on_avatar,
        .timeline_background = palette.colour_4,
    };
}

namespace {

// Qt answers a component outside 0 to 1 with an invalid colour, drawn black.
QColor hsla_colour(const Hsla& c) {
    // Holds each component in range, so a value pushed just past 1 by rounding, such as 1.0001,
    // becomes 1.
    const auto unit = [](float v) { return std::clamp(v, 0.0f, 1.0f); };
    return QColor::fromHslF(unit(c.h), unit(c.s), unit(c.l), unit(c.a));
}

QFont font_of(const TextMetrics& text) {
    return ui_font(text.px, text.weight);
}

// A one-line block placed with its right edge at `right`.
TextBlock right_aligned(std::string_view text, const TextMetrics& metrics, float right, float top,
                        float max_width, Rgb colour) {
    TextBlock block = make_block(text, font_of(metrics), metrics.line_height, true);
    set_colour(block, colour);
    // Every line sits at the right edge, the way right-aligned text wraps.
    QTextOption option = block.layout->textOption();
    // The alignment is set before the cache lookup because it is part of the match, and before the
    // lines are laid out.
    option.setAlignment(Qt::AlignRight);
    block.layout->setTextOption(option);
    if (auto kept = laid_out_texts().find(block, max_width)) {
        block = std::move(*kept);
    } else {
        lay_out(block, max_width);
        laid_out_texts().keep(block, max_width);
    }
    // The rect keeps the full width instead of the used one, since the lines were aligned against
    // that width. With right at 300 and a width of 200 the box runs from 100 to 300, and narrowing
    // it would push the text past the edge.
    block.rect = QRectF(right - max_width, top, max_width, block.rect.height());
    return block;
}

// The disc starts at the origin, and each caller moves it into place. It carries both the initials
// and the avatar, if there is one.
Disc initials_disc(const QString& initials, const DiscMetrics& metrics,
                   std::optional<std::string> avatar_uri) {
    Disc disc;
    disc.rect = QRectF(0, 0, metrics.side, metrics.side);
    disc.initials = initials;
    disc.font_px = metrics.initials_px;
    disc.avatar_uri = std::move(avatar_uri);
    return disc;
}

// A status event: one centred line, its sender's small badge before it. A line longer than the
// row has room for (a narrow chat, or one beside the details panel) wraps inside it, its badge
// beside the first line, rather than lose its end.
void lay_out_status_row(RowPaint& paint, const TimelineRow& row, const RowColours& colours,
                        float width) {
    constexpr RowMetrics m = row_metrics(RowLayoutKind::status);
    // Measured on one unbounded line first: most status lines fit.
    constexpr float unbounded = 1e6f;
    float content = 0.0f;
    if (row.sender) {
        // The badge has no position yet: x depends on the text's width and its top on whether the
        // text wraps, so it is moved below.
        paint.badge = initials_disc(to_qstring(replier_initials(sender_name_of(*row.sender))),
                                    m.badge, row.sender->avatar_url);
        content += m.badge.side + m.badge_gap;
    }
    const std::string line = status_line_text(row.text, row.meta_line);
    TextBlock text = text_block(line, font_of(m.text), m.text.line_height, unbounded, false,
                                colours.secondary_text);
    const float avail = std::max(width - 2 * m.pad_x, 0.0f);
    // The badge and its gap come off first. With 280 available, a badge of 16 and a gap of 4, the
    // text has 260.
    const float room = std::max(avail - content, 0.0f);
    // The second layout, now wrapping, replaces the first.
    if (static_cast<float>(text.rect.width()) > room)
        text = text_block(line, font_of(m.text), m.text.line_height, room, true,
                          colours.secondary_text);
    const float text_width = std::min(static_cast<float>(text.rect.width()), room);
    const float text_height = std::max(static_cast<float>(text.rect.height()), m.text.line_height);
    content += text_width;
    const float height = std::max(text_height, m.badge.side) + 2 * m.pad_y;
    const float first_line_middle = m.pad_y + m.text.line_height / 2.0f;
    // Badge, gap and text are centred as one group: with 280 available and 200 of content, the
    // group starts 40 past the padding. Content wider than the space starts at the padding.
    float x = m.pad_x + std::max((avail - content) / 2.0f, 0.0f);
    if (paint.badge) {
        const float badge_top = text_height > m.text.line_height
                                    ? first_line_middle - m.badge.side / 2.0f
                                    : (height - m.badge.side) / 2.0f;
        // A badge taller than the line could otherwise start above the row.
        paint.badge->rect.moveTo(x, std::max(badge_top, 0.0f));
        x += m.badge.side + m.badge_gap;
    }
    text.rect = QRectF(x, (height - text_height) / 2.0f, text_width, text_height);
    paint.status_text = std::move(text);
    paint.height = height;
}

// A message bubble laid out from its top down. Each kind of message row places its own body;
// the header above it and the footer under it are the same for all of them.
class BubbleLayout {
  public:
    BubbleLayout(RowPaint& paint, const std::vector<TimelineRow>& rows, std::size_t index,
                 const RowInputs& inputs, const RowColours& colours, float width)
        : paint_(paint), rows_(rows), row_(rows[index]), index_(index), inputs_(inputs),
          colours_(colours), number_(QString::number(index)),
          frame_(row_metrics(row_layout_kind(row_))) {
        const float content_width = std::max(width - 2 * frame_.pad_x, 0.0f);
        // Others' messages in rooms of more than two members leave a column for badges; own
        // messages and two-person rooms use the full width.
        const bool group = inputs.member_count > 2 && !row_.own_message && row_.sender.has_value();
        bubble_x_ = frame_.pad_x;
        float available = content_width;
        if (group) {
            // The column stays even when there is no badge, so every bubble of a group room
            // starts at the same place.
            if (const auto badge = sender_badge(rows, index, inputs.member_count)) {
                paint.badge =
                    initials_disc(to_qstring(badge->initials), frame_.badge, badge->avatar_uri);
                paint.badge->rect.moveTo(frame_.pad_x, frame_.pad_y);
            }
            bubble_x_ += frame_.badge.side + frame_.badge_gap;
            available = std::max(content_width - frame_.badge.side - frame_.badge_gap, 0.0f);
        }
        // The share is taken of the full content width, not of what the badge column leaves, and
        // the smallest limit wins. With a content width of 600, a share of 0.7, a cap of 480 and
        // 560 available, the bubble is 420 wide.
        bubble_width_ = std::min({content_width * b.share, b.max_width, available});
        if (row_.own_message)
            bubble_x_ = frame_.pad_x + content_width - bubble_width_;
        inner_x_ = bubble_x_ + b.pad_x;
        // Kept at 1 or more, so the text blocks in a very narrow window still have a positive
        // width.
        inner_width_ = std::max(bubble_width_ - 2 * b.pad_x, 1.0f);
        inner_right_ = inner_x_ + inner_width_;
        // The first part starts below both paddings. From here each part places itself at y_ and
        // adds its height, so the order of calls is the order on screen.
        y_ = frame_.pad_y + b.pad_y;
    }

    // Moves the cursor only when a name is shown, so later messages in a run sit closer to the
    // bubble's top.
    void sender_name() {
        const auto name = sender_header_name(rows_, index_, inputs_.member_count);
        if (!name)
            return;
        TextBlock block = text_block(*name, font_of(b.name), b.name.line_height, inner_width_,
                                     false, colours_.primary_text);
        block.rect.moveTo(inner_x_, y_);
        block.rect.setWidth(std::min(static_cast<float>(block.rect.width()), inner_width_));
        paint_.boxes.push_back({RowPart::sender_name, "sender-name:" + number_, block.rect});
        paint_.name = std::move(block);
        y_ += b.name.line_height + b.name_gap;
    }

    // The text wraps at the bubble's inner width.
    void text_body() {
        TextBlock body = styled_body();
        // The rect takes the full inner width even if the text is narrower, so the hit box also
        // covers the blank space beside short lines.
        body.rect = QRectF(inner_x_, y_, inner_width_, body.rect.height());
        paint_.boxes.push_back({RowPart::message_text, "message-text:" + number_, body.rect});
        y_ += static_cast<float>(body.rect.height());
        paint_.body = std::move(body);
    }

    // The media box stands where the text would; the text stays laid out, unseen, beneath.
    void media_body(QString label, bool opens_viewer) {
        const QRectF media(inner_x_, y_, std::min(frame_.media_width, inner_width_),
                           frame_.media_height);
        paint_.media = media;
        paint_.media_label = std::move(label);
        // This box is named by the event's ID, unlike the others here, which use the row number.
        if (opens_viewer)
            paint_.boxes.push_back({RowPart::media, to_qstring(row_.identity.id), media});
        TextBlock body = styled_body();
        body.rect.moveTo(inner_x_, y_ + media.height());
        // An empty rect takes no room, so the hidden text adds nothing to the height. Its
        // message-text box covers the media instead.
        body.rect.setSize(QSizeF(0, 0));
        paint_.body_hidden = true;
        paint_.boxes.push_back({RowPart::message_text, "message-text:" + number_, media});
        y_ += static_cast<float>(media.height());
        paint_.body = std::move(body);
    }

    // An image's caption, under its picture.
    void caption() {
        if (!row_.caption)
            return;
        TextBlock block = text_block(*row_.caption, font_of(frame_.text), frame_.text.line_height,
                                     inner_width_, true, colours_.primary_text);
        block.rect.moveTo(inner_x_, y_);
        // The caption's box has the same part as the bubble's own, so only its name tells the two
        // apart.
        paint_.boxes.push_back({RowPart::bubble, "caption:" + number_, block.rect});
        y_ += static_cast<float>(block.rect.height());
        paint_.caption = std::move(block);
    }

    // Thread summary, meta line, debug line, reactions and delivery controls, then the
    // bubble closes and the row takes its height.
    void footer() {
        // These steps set the vertical order and must come last: the bubble's height below is read
        // from where they leave y_.
        thread_summary();
        meta();
        download_status();
        debug_line();
        reactions();
        delivery_controls();
        y_ += b.pad_y;
        paint_.bubble = QRectF(bubble_x_, frame_.pad_y, bubble_width_, y_ - frame_.pad_y);
        paint_.boxes.push_back({RowPart::bubble, "bubble:" + number_, paint_.bubble});
        const float content_bottom =
            std::max(y_, paint_.badge ? frame_.pad_y + frame_.badge.side : 0.0f);
        // A badge taller than its bubble still fits in the row. With a padding of 4, a badge of 32
        // and content ending at 30, the bottom is 36 and the row is 40 high.
        paint_.height = content_bottom + frame_.pad_y;
    }

    const TimelineRow& row() const { return row_; }
    const RowInputs& inputs() const { return inputs_; }

  private:
    static constexpr const BubbleMetrics& b = bubble_metrics;

    TextBlock styled_body() {
        TextBlock body = make_block(row_.text, font_of(frame_.text), frame_.text.line_height, true);
        body.layout->setFont(font_of(frame_.text));
        // Formats are applied before the lookup because they are part of the match. When a new
        // selection or link highlight changes them, the cache misses and the body is laid out
        // again.
        apply_text_runs(body, row_, inputs_, colours_);
        if (auto kept = laid_out_texts().find(body, inner_width_))
            return std::move(*kept);
        lay_out(body, inner_width_);
        // Kept before the caller moves the rect, so the cached copy stays at the origin.
        laid_out_texts().keep(body, inner_width_);
        return body;
    }

    void thread_summary() {
        const auto summary = thread_summary_text(row_);
        if (!summary)
            return;
        y_ += b.thread_gap;
        Disc disc = initials_disc(to_qstring(summary->initials), b.thread_disc, summary->avatar);
        disc.rect.moveTo(inner_x_, y_);
        // The line does not wrap, so the summary takes exactly the height of its disc.
        TextBlock line = text_block(
            summary->line, font_of(b.thread_line), b.thread_line.line_height,
            std::max(inner_width_ - b.thread_line_x, 1.0f), false, colours_.primary_text);
        line.rect.moveTo(inner_x_ + b.thread_line_x, y_ + b.thread_line_y);
        paint_.boxes.push_back({RowPart::thread_summary, "thread-summary:" + number_,
                                QRectF(inner_x_, y_, inner_width_, b.thread_disc.side)});
        paint_.thread_disc = disc;
        paint_.thread_line = std::move(line);
        y_ += b.thread_disc.side;
    }

    // The save button of an attachment, then the time and delivery mark.
    void meta() {
        y_ += b.meta_gap;
        // A save button needs an event the server holds: signed in, delivered, not redacted and
        // with a file name.
        const bool save = inputs_.signed_in && row_.identity.kind == RowKind::event &&
                          row_.delivery_state == DeliveryState::on_server && !row_.redacted &&
                          row_.attachment_file_name.has_value();
        // The button's side and gap come off before the meta text wraps, so the two cannot
        // overlap.
        const float meta_space =
            save ? std::max(inner_width_ - b.save_side - b.save_gap, 1.0f) : inner_width_;
        // Centred in the row of the save button when there is one.
        const float meta_top = save ? y_ + b.save_inset : y_;
        TextBlock block =
            right_aligned(inputs_.meta_text, b.meta, inner_right_, meta_top, meta_space,
                          paint_.failed ? colours_.error : colours_.secondary_text);
        float meta_height = static_cast<float>(block.rect.height());
        if (save) {
            // Room for whichever is taller. With a button of 20 and an inset of 2, one line of 16
            // gives 20, while two lines of 32 in all give 34.
            meta_height = std::max(meta_height + b.save_inset, b.save_side);
            // The block's rect spans the whole meta space, so the text's real width has to be read
            // from its lines.
            float natural = 0.0f;
            for (int k = 0; k < block.layout->lineCount(); ++k)
                natural = std::max(natural,
                                   static_cast<float>(block.layout->lineAt(k).naturalTextWidth()));
            // The button sits just before the time, the pair at the right edge.
            const float left =
                std::max(inner_right_ - natural - b.save_gap - b.save_side, inner_x_);
            paint_.boxes.push_back({RowPart::save, "save-attachment:" + number_,
                                    QRectF(left, y_, b.save_side, b.save_side)});
            // An absent save state compares unequal, so the button is busy only when a state is
            // present and equals media_state_none.
            paint_.save_busy = inputs_.save_state == media_state_none;
        }
        paint_.boxes.push_back({RowPart::event_identity, "event-identity:" + number_, block.rect});
        paint_.meta = std::move(block);
        y_ += meta_height;
    }

    // Under the time, after a failed save: what went wrong, and a retry unless the file is too
    // large to save at all.
    void download_status() {
        // Nothing is shown while no state is present or while the save is busy, as both leave no
        // outcome to report.
        if (!inputs_.save_state || *inputs_.save_state == media_state_none ||
            !row_.attachment_file_name)
            return;
        const bool too_large = *inputs_.save_state == 2;
        TextBlock status =
            text_block(too_large ? text_file_too_large : text_download_failed, font_of(b.control),
                       b.control.line_height, inner_width_, false, colours_.error);
        const float w = static_cast<float>(status.rect.width());
        status.rect = QRectF(inner_x_, y_, w, b.control.line_height);
        if (!too_large) {
            TextBlock retry = text_block(text_retry, font_of(b.control), b.control.line_height,
                                         inner_width_, false, colours_.link);
            retry.rect = QRectF(inner_x_ + w + b.control_gap, y_,
                                static_cast<float>(retry.rect.width()), b.control.line_height);
            const float margin = b.control_hit_margin;
            // The hit box is larger than the word by the margin on every side: 40 by 16 with a
            // margin of 4 becomes 48 by 24.
            paint_.boxes.push_back({RowPart::save_retry, "save-retry:" + number_,
                                    retry.rect.adjusted(-margin, -margin, margin, margin)});
            paint_.save_retry = std::move(retry);
        }
        paint_.download_status = std::move(status);
        y_ += b.controls_height;
    }

    void debug_line() {
        // Shown for server events alone, and only in debug mode while signed in. A long ID wraps
        // at the inner width, and the cursor moves by its real height.
        if (!(inputs_.debug && inputs_.signed_in && row_.identity.kind == RowKind::event))
            return;
        TextBlock debug = right_aligned(row_.identity.id, b.debug, inner_right_, y_, inner_width_,
                                        colours_.secondary_text);
        paint_.boxes.push_back({RowPart::event_debug_id, "event-debug-id:" + number_, debug.rect});
        y_ += static_cast<float>(debug.rect.height());
        paint_.debug_line = std::move(debug);
    }

    void reactions() {
        if (row_.reactions_line.empty())
            return;
        // Reactions wrap at the inner width and add no hit box, so a click there meets the
        // bubble's box.
        TextBlock block =
            text_block(row_.reactions_line, font_of(b.reactions), b.reactions.line_height,
                       inner_width_, true, colours_.primary_text);
        block.rect.moveTo(inner_x_, y_);
        y_ += static_cast<float>(block.rect.height());
        paint_.reactions = std::move(block);
    }

    void delivery_controls() {
        const bool failed = row_.delivery_state == DeliveryState::failed;
        const bool demo_pending =
            row_.delivery_state == DeliveryState::pending && !inputs_.signed_in;
        // When signed in, only a failed row gets controls. When signed out, a pending row gets one
        // too, so its failure can be simulated.
        if (!failed && !demo_pending)
            return;
        // Right to left: cancel (none once the server may hold it), retry (hidden behind a
        // refusal), refusal text or the note on why there is no cancel.
        float right = inner_right_;
        const float centre = y_ + b.controls_height / 2.0f;
        const auto control = [&](std::string_view label) {
            TextBlock block = text_block(label, font_of(b.control), b.control.line_height,
                                         inner_width_, false, colours_.primary_text);
            const float w = static_cast<float>(block.rect.width());
            block.rect =
                QRectF(right - w, centre - b.control.line_height / 2.0f, w, b.control.line_height);
            // The next control ends a gap to the left of this one. With right at 300, a label 50
            // wide and a gap of 12, this one runs from 250 to 300 and the next ends at 238. The
            // calls below therefore run from right to left.
            right -= w + b.control_gap;
            return block;
        };
        const float margin = b.control_hit_margin;
        // Cancel must be placed first to stand at the right edge; without it, the next control
        // takes that place.
        if (inputs_.signed_in && !inputs_.unconfirmed_note) {
            paint_.cancel = control(text_cancel);
            paint_.boxes.push_back(
                {RowPart::demo_cancel, "demo-cancel:" + number_,
                 paint_.cancel->rect.adjusted(-margin, -margin, margin, margin)});
        }
        if (inputs_.refusal_text) {
            paint_.refusal = control(*inputs_.refusal_text);
            paint_.boxes.push_back(
                {RowPart::delivery_refused, "delivery-refused:" + number_, paint_.refusal->rect});
        } else {
            // Signed in, the row has failed and the label is a real retry. Signed out, a failed
            // row offers the demo retry and a pending one the simulated error.
            const std::string_view label = inputs_.signed_in ? text_retry
                                           : failed          ? text_retry_demo
                                                             : text_fail_demo;
            paint_.retry = control(label);
            paint_.boxes.push_back({RowPart::demo_delivery, "demo-delivery:" + number_,
                                    paint_.retry->rect.adjusted(-margin, -margin, margin, margin)});
            if (inputs_.signed_in && inputs_.unconfirmed_note) {
                // The note uses the same paint slot as a refusal. The two cannot meet, since this
                // branch runs only without a refusal text; the box's part tells them apart.
                paint_.refusal = control(*inputs_.unconfirmed_note);
                paint_.boxes.push_back(
                    {RowPart::delivery_note, "delivery-note:" + number_, paint_.refusal->rect});
            }
        }
        // One strip of fixed height, however many controls stand in it.
        y_ += b.controls_height;
    }

    // The layout holds references, not copies, to the paint record, rows, inputs and colours, so
    // it must not outlive them. build_row_paint keeps it as a local for one call.
    RowPaint& paint_;
    const std::vector<TimelineRow>& rows_;
    const TimelineRow& row_;
    std::size_t index_;
    const RowInputs& inputs_;
    const RowColours& colours_;
    QString number_;
    // Initialised from row_, so it must stay declared after it.
    RowMetrics frame_;
    float bubble_x_ = 0.0f;
    float bubble_width_ = 0.0f;
    float inner_x_ = 0.0f;
    float inner_width_ = 0.0f;
    float inner_right_ = 0.0f;
    float y_ = 0.0f;
};

void lay_out_message_row(BubbleLayout& bubble) {
    bubble.sender_name();
    bubble.text_body();
    bubble.footer();
}

// A video or file preview with its duration and size; it opens the viewer only for an event
// the server knows.
void lay_out_media_row(BubbleLayout& bubble) {
    const TimelineRow& row = bubble.row();
    // The row's media_labels must be set, as it is read here without a check. A duration of "0:42"
    // and a size of "3 MB" give "▶ 0:42 · 3 MB"; if one is absent, the separator goes too.
    QStringList labels;
    if (row.media_labels->duration)
        labels << to_qstring(text_video) + " " + to_qstring(*row.media_labels->duration);
    if (row.media_labels->size)
        labels << to_qstring(*row.media_labels->size);
    bubble.sender_name();
    bubble.media_body(labels.join(" \u00B7 "), row.identity.kind == RowKind::event);
    bubble.footer();
}

// An image opens the viewer once its picture is ready, which the media requests report; its
// placeholder takes no click.
void lay_out_image_row(BubbleLayout& bubble) {
    bubble.sender_name();
    // The viewer's hit box appears once media_ready is set, so the row has to be built again when
    // the picture arrives.
    bubble.media_body(to_qstring(text_image),
                      bubble.inputs().media_ready && bubble.row().identity.kind == RowKind::event);
    bubble.caption();
    bubble.footer();
}

} // namespace

// The block must be built from row.text, since the runs' byte offsets refer to it. Call this only
// on a fresh block: a layout from the cache is shared, and new formats would drop its lines for
// every row using it.
void apply_text_runs(TextBlock& block, const TimelineRow& row, const RowInputs& inputs,
                     const RowColours& colours) {
    const auto spans = find_links(row.text);
    const TextRunColours run_colours{colours.secondary_text, colours.link, colours.code_background,
                                     colours.selection};
    const auto runs = build_text_runs(row.text, row.text_ranges, spans, inputs.selected,
                                      inputs.instances, inputs.highlighted_link, run_colours);
    QList<QTextLayout::FormatRange> formats;
    formats.reserve(static_cast<qsizetype>(runs.size()));
    for (const RowTextRun& run : runs) {
        QTextCharFormat format;
        // A run without a colour leaves the foreground unset, so the text is drawn in the
        // painter's own pen colour.
        if (run.colour)
            format.setForeground(hsla_colour(*run.colour));
        if (run.bold)
            format.setFontWeight(QFont::Bold);
        if (run.italic)
            format.setFontItalic(true);
        if (run.underline) {
            format.setFontUnderline(true);
            format.setUnderlineStyle(QTextCharFormat::SingleUnderline);
        }
        if (run.strikethrough)
            format.setFontStrikeOut(true);
        if (run.background)
            format.setBackground(hsla_colour(*run.background));
        const int start = block.utf16_of_byte(run.start);
        const int end = block.utf16_of_byte(run.end);
        // A run that covers no position after conversion is dropped instead of becoming an empty
        // format.
        if (end > start)
            formats.push_back(QTextLayout::FormatRange{start, end - start, format});
    }
    block.layout->setFormats(formats);
}

// The index must be a valid row, and all rows are needed, not just this one: the name and badge
// depend on the row before it.
RowPaint build_row_paint(const std::vector<TimelineRow>& rows, std::size_t index,
                         const RowInputs& inputs, const Palette& palette, float width) {
    const TimelineRow& row = rows[index];
    const RowColours colours = row_colours(palette);
    RowPaint paint;
    paint.kind = row_layout_kind(row);
    paint.width = width;
    paint.own = row.own_message;
    paint.delivery_word = std::string(delivery_word(row.delivery_state, inputs.signed_in));
    // Set before the layout runs, because the meta line reads it to choose the error colour.
    paint.failed = row.delivery_state == DeliveryState::failed;
    paint.action_target = inputs.action_target;
    paint.offline_control = inputs.offline_control;
    paint.copy_instance = inputs.copy_instance;

    // The fields above are filled for every kind. A kind not listed here returns with those alone,
    // without text, boxes or a computed height.
    switch (paint.kind) {
    case RowLayoutKind::status:
        lay_out_status_row(paint, row, colours, width);
        return paint;
    case RowLayoutKind::message: {
        // The constructor fixes the columns and places the badge; the call after it then fills the
        // bubble from its top down.
        BubbleLayout bubble(paint, rows, index, inputs, colours, width);
        lay_out_message_row(bubble);
        return paint;
    }
    case RowLayoutKind::media: {
        BubbleLayout bubble(paint, rows, index, inputs, colours, width);
        lay_out_media_row(bubble);
        return paint;
    }
    case RowLayoutKind::image: {
        BubbleLayout bubble(paint, rows, index, inputs, colours, width);
        lay_out_image_row(bubble);
        return paint;
    }
    }
    return paint;
}

} // namespace pomeli
