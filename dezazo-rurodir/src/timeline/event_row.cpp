// What a timeline row shows, and its paint record laid out with QTextLayout.
#include "dezazo-rurodir/src/timeline/event_row.hpp"

#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/theme/text_runs.hpp"

#include <QFontMetricsF>
#include <QTextLine>

#include <algorithm>
#include <cmath>

namespace pomeli {
namespace {

constexpr std::string_view text_read_mark = " \u2713\u2713";
constexpr std::string_view text_sent_mark = " \u2713";
constexpr std::string_view text_pending_mark = " \u25F7";
constexpr std::string_view text_failed_mark = " !";
constexpr std::string_view text_demo_suffix = " \u00B7 demo locale";
constexpr std::string_view text_retry = "Riprova";
constexpr std::string_view text_retry_demo = "Riprova (demo)";
constexpr std::string_view text_fail_demo = "Simula errore";
constexpr std::string_view text_cancel = "Annulla";
constexpr std::string_view image_placeholder = "\uFFFCImmagine";
constexpr std::string_view text_image = "Immagine";
constexpr std::string_view text_video = "\u25B6";

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The White_Space property, the same set the link finder splits at.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 scalar at i; invalid bytes count as one replacement character.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& length) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    std::size_t need = b0 < 0x80         ? 1
                       : (b0 >> 5) == 6  ? 2
                       : (b0 >> 4) == 14 ? 3
                       : (b0 >> 3) == 30 ? 4
                                         : 0;
    if (need == 0 || i + need > text.size()) {
        length = 1;
        return 0xFFFD;
    }
    char32_t c = need == 1 ? b0 : need == 2 ? (b0 & 0x1F) : need == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < need; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            length = 1;
            return 0xFFFD;
        }
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    length = need;
    return c;
}

const std::string& sender_name_of(const RowSender& sender) {
    return sender.display_name ? *sender.display_name : sender.user_id;
}

TextBlock make_block(const QString& text, const QFont& font, float line_height, float width,
                     bool wrap) {
    TextBlock block;
    // A line feed is a hard break; the layout only breaks at the line separator.
    QString shown = text;
    shown.replace(QLatin1Char('\n'), QChar(QChar::LineSeparator));
    block.layout = std::make_shared<QTextLayout>(shown, font);
    block.line_height = line_height;
    QTextOption option;
    option.setWrapMode(wrap ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
    block.layout->setTextOption(option);
    block.layout->setCacheEnabled(true);
    // Byte offsets of every UTF-16 position, so row offsets map into the layout and back.
    block.byte_at.resize(static_cast<std::size_t>(text.size()) + 1);
    std::uint32_t byte = 0;
    for (qsizetype k = 0; k < text.size(); ++k) {
        block.byte_at[static_cast<std::size_t>(k)] = byte;
        const char16_t u = text.at(k).unicode();
        if (QChar::isHighSurrogate(u)) {
            block.byte_at[static_cast<std::size_t>(k) + 1] = byte;
            byte += 4;
            ++k;
            continue;
        }
        byte += u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
    }
    block.byte_at.back() = byte;
    (void)width;
    return block;
}

// Lays the block's lines out at its line height, wrapping at width; returns the used width.
float lay_out(TextBlock& block, float width) {
    QTextLayout& layout = *block.layout;
    layout.beginLayout();
    float y = 0.0f;
    float used = 0.0f;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(std::max(width, 1.0f));
        const float inset = (block.line_height - static_cast<float>(line.height())) / 2.0f;
        line.setPosition(QPointF(0, y + inset));
        used = std::max(used, static_cast<float>(line.naturalTextWidth()));
        y += block.line_height;
    }
    layout.endLayout();
    block.rect = QRectF(0, 0, std::min(used, std::max(width, 0.0f)), y);
    return used;
}

void set_colour(TextBlock& block, Rgb colour) {
    QTextCharFormat format;
    format.setForeground(to_colour(colour));
    block.layout->setFormats(
        {QTextLayout::FormatRange{0, static_cast<int>(block.byte_at.size()), format}});
}

// Formats must be in place before the layout runs, or the laid-out lines are dropped.
TextBlock text_block(const QString& text, const QFont& font, float line_height, float width,
                     bool wrap, Rgb colour) {
    TextBlock block = make_block(text, font, line_height, width, wrap);
    set_colour(block, colour);
    lay_out(block, width);
    return block;
}

} // namespace

int TextBlock::utf16_of_byte(std::size_t byte) const {
    const auto it = std::lower_bound(byte_at.begin(), byte_at.end(), byte);
    if (it == byte_at.end())
        return static_cast<int>(byte_at.size()) - 1;
    return static_cast<int>(it - byte_at.begin());
}

std::size_t TextBlock::byte_of_utf16(int position) const {
    if (byte_at.empty())
        return 0;
    const auto k = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(position, 0)), 0,
                                           byte_at.size() - 1);
    return byte_at[k];
}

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
    return byte_of_utf16(line.xToCursor(local.x(), QTextLine::CursorBetweenCharacters));
}

std::optional<std::size_t> TextBlock::byte_under_point(QPointF point) const {
    const QPointF local = point - rect.topLeft();
    QTextLayout& text = *layout;
    const int line_index = static_cast<int>(std::floor(local.y() / line_height));
    if (local.y() < 0 || line_index >= text.lineCount() || local.x() < 0)
        return std::nullopt;
    const QTextLine line = text.lineAt(line_index);
    if (local.x() > line.naturalTextWidth())
        return std::nullopt;
    const int cursor = line.xToCursor(local.x(), QTextLine::CursorOnCharacter);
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
        const std::uint64_t gap =
            row.server_time > previous.server_time ? row.server_time - previous.server_time : 0;
        header = !same_sender || gap > sender_gap_ms;
    }
    if (!(member_count > 2 && !row.own_message && header))
        return std::nullopt;
    return sender_name_of(*row.sender);
}

std::optional<SenderBadge> sender_badge(const std::vector<TimelineRow>& rows, std::size_t index,
                                        std::uint64_t member_count) {
    const auto name = sender_header_name(rows, index, member_count);
    if (!name)
        return std::nullopt;
    return SenderBadge{rows[index].sender->avatar_url, replier_initials(*name)};
}

std::string delivery_mark(std::string_view meta_line, bool own, std::uint8_t delivery_state) {
    std::string text(meta_line);
    if (delivery_state == 0)
        text += text_pending_mark;
    else if (delivery_state == 2 && own)
        text += text_sent_mark;
    else if (delivery_state != 2)
        text += text_failed_mark;
    return text;
}

std::string status_line_text(std::string_view text, std::string_view meta_line) {
    std::string out;
    std::size_t i = 0;
    std::size_t piece_start = 0;
    bool in_piece = false;
    const auto flush = [&](std::size_t end) {
        if (!in_piece)
            return;
        if (!out.empty())
            out += ' ';
        out.append(text.substr(piece_start, end - piece_start));
        in_piece = false;
    };
    while (i < text.size()) {
        std::size_t length = 1;
        const char32_t c = decode_at(text, i, length);
        if (is_white_space(c)) {
            flush(i);
        } else if (!in_piece) {
            in_piece = true;
            piece_start = i;
        }
        i += length;
    }
    flush(text.size());
    if (!meta_line.empty()) {
        out += " \u00B7 ";
        out.append(meta_line);
    }
    return out;
}

std::string_view delivery_word(std::uint8_t delivery_state, bool signed_in) {
    switch (delivery_state) {
    case 0:
        return "pending";
    case 1:
        return "failed";
    default:
        return signed_in ? "server" : "fixture";
    }
}

std::string row_meta_text(const std::vector<TimelineRow>& rows, std::size_t index,
                          std::uint64_t member_count, bool signed_in,
                          const std::vector<std::pair<std::string, std::uint64_t>>& receipts) {
    const TimelineRow& row = rows[index];
    if (row.delivery_state == 2 && !signed_in)
        return row.meta_line + std::string(text_demo_suffix);
    if (member_count == 2 && row.own_message && row.delivery_state == 2 && !receipts.empty()) {
        // The newest row some reader has reached; every own row up to it has been read.
        std::optional<std::size_t> newest_read;
        for (std::size_t k = rows.size(); k-- > 0 && !newest_read;) {
            const TimelineRow& candidate = rows[k];
            if (candidate.identity.kind != 1)
                continue;
            for (const auto& [event_id, readers] : receipts)
                if (readers != 0 && event_id == candidate.identity.id) {
                    newest_read = k;
                    break;
                }
        }
        if (newest_read && index <= *newest_read)
            return row.meta_line + std::string(text_read_mark);
    }
    return delivery_mark(row.meta_line, row.own_message, row.delivery_state);
}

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

constexpr float row_pad_y = 8.0f;
constexpr float row_pad_x = 24.0f;
constexpr float group_badge = 32.0f;
constexpr float group_gap = 8.0f;
constexpr float bubble_max = 520.0f;
constexpr float bubble_pad_y = 12.0f;
constexpr float bubble_pad_x = 16.0f;

QColor hsla_colour(const Hsla& c) {
    return QColor::fromHslF(c.h, c.s, c.l, c.a);
}

QFont font_px(int px, int weight = QFont::Normal) {
    return ui_font(px, weight);
}

// A one-line block placed with its right edge at `right`.
TextBlock right_aligned(const QString& text, int px, float line_height, float right, float top,
                        float max_width, Rgb colour, int weight = QFont::Normal) {
    TextBlock block = make_block(text, font_px(px, weight), line_height, max_width, true);
    set_colour(block, colour);
    // Every line sits at the right edge, the way right-aligned text wraps.
    QTextOption option = block.layout->textOption();
    option.setAlignment(Qt::AlignRight);
    block.layout->setTextOption(option);
    lay_out(block, max_width);
    block.rect = QRectF(right - max_width, top, max_width, block.rect.height());
    return block;
}

} // namespace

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
        if (end > start)
            formats.push_back(QTextLayout::FormatRange{start, end - start, format});
    }
    block.layout->setFormats(formats);
}

RowPaint build_row_paint(const std::vector<TimelineRow>& rows, std::size_t index,
                         const RowInputs& inputs, const Palette& palette, float width) {
    const TimelineRow& row = rows[index];
    const RowColours colours = row_colours(palette);
    RowPaint paint;
    paint.width = width;
    paint.own = row.own_message;
    paint.delivery_word = std::string(delivery_word(row.delivery_state, inputs.signed_in));
    paint.failed = row.delivery_state == 1;
    paint.offline_control = inputs.offline_control;
    paint.copy_instance = inputs.copy_instance;
    const QString number = QString::number(index);

    if (row.status_event) {
        paint.status = true;
        const float line = 14.0f;
        float content = 0.0f;
        if (row.sender) {
            Disc disc;
            disc.initials = qs(replier_initials(sender_name_of(*row.sender)));
            disc.font_px = 7;
            disc.avatar_uri = row.sender->avatar_url;
            disc.rect = QRectF(0, 0, 12, 12);
            paint.badge = disc;
            content += 12 + 6;
        }
        TextBlock text = text_block(qs(status_line_text(row.text, row.meta_line)), font_px(11),
                                    line, 1e6f, false, colours.secondary_text);
        const float avail = std::max(width - 32.0f, 0.0f);
        const float text_width =
            std::min(static_cast<float>(text.rect.width()), std::max(avail - content, 0.0f));
        content += text_width;
        const float height = std::max(line, 12.0f) + 2.0f;
        float x = 16.0f + std::max((avail - content) / 2.0f, 0.0f);
        if (paint.badge) {
            paint.badge->rect = QRectF(x, (height - 12.0f) / 2.0f, 12, 12);
            x += 18.0f;
        }
        text.rect = QRectF(x, (height - line) / 2.0f, text_width, line);
        paint.status_text = std::move(text);
        paint.height = height;
        return paint;
    }

    const float content_width = std::max(width - 2 * row_pad_x, 0.0f);
    const bool group = inputs.member_count > 2 && !row.own_message && row.sender.has_value();
    float bubble_x = row_pad_x;
    float available = content_width;
    if (group) {
        if (const auto badge = sender_badge(rows, index, inputs.member_count)) {
            Disc disc;
            disc.rect = QRectF(row_pad_x, row_pad_y, group_badge, group_badge);
            disc.initials = qs(badge->initials);
            disc.font_px = 12;
            disc.avatar_uri = badge->avatar_uri;
            paint.badge = disc;
        }
        bubble_x += group_badge + group_gap;
        available = std::max(content_width - group_badge - group_gap, 0.0f);
    }
    const float bubble_width = std::min({content_width * 0.85f, bubble_max, available});
    if (row.own_message)
        bubble_x = row_pad_x + content_width - bubble_width;
    const float inner_x = bubble_x + bubble_pad_x;
    const float inner_width = std::max(bubble_width - 2 * bubble_pad_x, 1.0f);
    const float inner_right = inner_x + inner_width;
    float y = row_pad_y + bubble_pad_y;

    if (const auto name = sender_header_name(rows, index, inputs.member_count)) {
        TextBlock block = text_block(qs(*name), font_px(12, QFont::DemiBold), 16.0f, inner_width,
                                     false, colours.primary_text);
        block.rect.moveTo(inner_x, y);
        block.rect.setWidth(std::min(static_cast<float>(block.rect.width()), inner_width));
        paint.boxes.push_back({RowPart::sender_name, "sender-name:" + number, block.rect});
        paint.name = std::move(block);
        y += 16.0f + 4.0f;
    }

    // The media of the row, or the image placeholder; the text stays laid out beneath.
    std::optional<QSizeF> media_size;
    if (row.media_labels) {
        media_size = QSizeF(200, 60);
        QStringList labels;
        if (row.media_labels->duration)
            labels << QString::fromUtf8(text_video.data()) + " " + qs(*row.media_labels->duration);
        if (row.media_labels->size)
            labels << qs(*row.media_labels->size);
        paint.media_label = labels.join(" \u00B7 ");
    } else if (row.text == image_placeholder) {
        media_size = QSizeF(200, 150);
        paint.media_label = qs(text_image);
    }
    TextBlock body = make_block(qs(row.text), font_px(14), 20.0f, inner_width, true);
    body.layout->setFont(font_px(14));
    apply_text_runs(body, row, inputs, colours);
    lay_out(body, inner_width);
    if (media_size) {
        const QRectF media(inner_x, y,
                           std::min(static_cast<float>(media_size->width()), inner_width),
                           media_size->height());
        paint.media = media;
        // Only a preview opens the viewer here: an image opens once its picture is ready,
        // which the media requests report.
        if (row.identity.kind == row_kind::event && row.media_labels)
            paint.boxes.push_back({RowPart::media, qs(row.identity.id), media});
        body.rect.moveTo(inner_x, y + media.height());
        body.rect.setSize(QSizeF(0, 0));
        paint.body_hidden = true;
        paint.boxes.push_back({RowPart::message_text, "message-text:" + number, media});
        y += static_cast<float>(media.height());
    } else {
        body.rect = QRectF(inner_x, y, inner_width, body.rect.height());
        paint.boxes.push_back({RowPart::message_text, "message-text:" + number, body.rect});
        y += static_cast<float>(body.rect.height());
    }
    paint.body = std::move(body);

    if (const auto summary = thread_summary_text(row)) {
        y += 8.0f;
        Disc disc;
        disc.rect = QRectF(inner_x, y, 20, 20);
        disc.initials = qs(summary->initials);
        disc.font_px = 9;
        disc.avatar_uri = summary->avatar;
        TextBlock line =
            text_block(qs(summary->line), font_px(12, QFont::DemiBold), 16.0f,
                       std::max(inner_width - 28.0f, 1.0f), false, colours.primary_text);
        line.rect.moveTo(inner_x + 28.0f, y + 2.0f);
        paint.boxes.push_back({RowPart::thread_summary, "thread-summary:" + number,
                               QRectF(inner_x, y, inner_width, 20)});
        paint.thread_disc = disc;
        paint.thread_line = std::move(line);
        y += 20.0f;
    }

    // Meta row: the save button of an attachment, then the time and delivery mark.
    y += 4.0f;
    const bool save = inputs.signed_in && row.identity.kind == 1 && row.delivery_state == 2 &&
                      !row.redacted && row.attachment_file_name.has_value();
    const float meta_space = save ? std::max(inner_width - 28.0f, 1.0f) : inner_width;
    // Centred in the row of the save button when there is one.
    const float meta_top = save ? y + 5.0f : y;
    TextBlock meta =
        right_aligned(qs(inputs.meta_text), 10, 14.0f, inner_right, meta_top, meta_space,
                      paint.failed ? colours.error : colours.secondary_text);
    float meta_height = static_cast<float>(meta.rect.height());
    if (save) {
        meta_height = std::max(meta_height + 5.0f, 24.0f);
        float natural = 0.0f;
        for (int k = 0; k < meta.layout->lineCount(); ++k)
            natural =
                std::max(natural, static_cast<float>(meta.layout->lineAt(k).naturalTextWidth()));
        // The button sits just before the time, the pair at the right edge.
        const float left = std::max(inner_right - natural - 4.0f - 24.0f, inner_x);
        paint.boxes.push_back({RowPart::save, "save:" + number, QRectF(left, y, 24, 24)});
    }
    paint.boxes.push_back({RowPart::event_identity, "event-identity:" + number, meta.rect});
    paint.meta = std::move(meta);
    y += meta_height;

    if (inputs.debug && inputs.signed_in && row.identity.kind == 1) {
        TextBlock debug = right_aligned(qs(row.identity.id), 10, 14.0f, inner_right, y, inner_width,
                                        colours.secondary_text);
        paint.boxes.push_back({RowPart::event_debug_id, "event-debug-id:" + number, debug.rect});
        y += static_cast<float>(debug.rect.height());
        paint.debug_line = std::move(debug);
    }

    if (!row.reactions_line.empty()) {
        TextBlock reactions = text_block(qs(row.reactions_line), font_px(12), 16.0f, inner_width,
                                         true, colours.primary_text);
        reactions.rect.moveTo(inner_x, y);
        y += static_cast<float>(reactions.rect.height());
        paint.reactions = std::move(reactions);
    }

    const bool controls = row.delivery_state == 1 || (row.delivery_state == 0 && !inputs.signed_in);
    if (controls) {
        // Right to left: cancel, retry (hidden behind a refusal), refusal text.
        float right = inner_right;
        const float centre = y + 12.0f;
        const auto control = [&](std::string_view label) {
            TextBlock block =
                text_block(qs(label), font_px(12), 16.0f, inner_width, false, colours.primary_text);
            const float w = static_cast<float>(block.rect.width());
            block.rect = QRectF(right - w, centre - 8.0f, w, 16.0f);
            right -= w + 12.0f;
            return block;
        };
        if (inputs.signed_in) {
            paint.cancel = control(text_cancel);
            paint.boxes.push_back({RowPart::demo_cancel, "demo-cancel:" + number,
                                   paint.cancel->rect.adjusted(-4, -4, 4, 4)});
        }
        if (inputs.refusal_text) {
            paint.refusal = control(*inputs.refusal_text);
            paint.boxes.push_back(
                {RowPart::delivery_refused, "delivery-refused:" + number, paint.refusal->rect});
        } else {
            const std::string_view label = inputs.signed_in          ? text_retry
                                           : row.delivery_state == 1 ? text_retry_demo
                                                                     : text_fail_demo;
            paint.retry = control(label);
            paint.boxes.push_back({RowPart::demo_delivery, "demo-delivery:" + number,
                                   paint.retry->rect.adjusted(-4, -4, 4, 4)});
        }
        y += 24.0f;
    }

    y += bubble_pad_y;
    paint.bubble = QRectF(bubble_x, row_pad_y, bubble_width, y - row_pad_y);
    paint.boxes.push_back({RowPart::bubble, "bubble:" + number, paint.bubble});
    const float content_bottom = std::max(y, paint.badge ? row_pad_y + group_badge : 0.0f);
    paint.height = content_bottom + row_pad_y;
    return paint;
}

} // namespace pomeli
