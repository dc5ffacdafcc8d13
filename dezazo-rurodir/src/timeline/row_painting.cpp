/*
 * Draws one timeline row that has already been laid out: positions, text layouts and labels come
 * ready in the RowPaint, while colours, avatars and the media state are passed beside it, and
 * nothing is kept between calls. A status row is a badge and one clipped line. A bubble row is
 * painted from back to front, the bubble first, then its outline, the media box and the texts, so
 * the order of the calls matters. drawn_bounds walks the same parts to tell how much area the row
 * covers, so a part added to the painting has to be added there too.
 */
#include "dezazo-rurodir/src/timeline/row_painting.hpp"

#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/theme/qt_text.hpp"
#include "dezazo-rurodir/src/timeline/avatar_view.hpp"
#include "dezazo-rurodir/src/timeline/media_viewer_view.hpp"
#include "dezazo-rurodir/src/timeline/row_metrics.hpp"

#include <QColor>
#include <QFont>
#include <QPen>

#include <string_view>

namespace pomeli {
namespace {

// Both are drawn as text in the save button's box: a downwards arrow to a bar, and an ellipsis
// while a save is busy.
constexpr std::string_view text_save_glyph = "\u2913";
constexpr std::string_view text_save_busy = "\u2026";

// The sender's picture once the avatar store has it, initials until then.
void draw_disc(QPainter& painter, const Disc& disc, Rgb initials, const RowAvatars& avatars) {
    if (disc.avatar_uri) {
        const auto found = avatars.find(*disc.avatar_uri);
        // A missing address, an address not in the map and an entry without a picture all end at
        // the initials below.
        if (found != avatars.end() && found->second) {
            draw_avatar_picture(painter, disc.rect, *found->second);
            return;
        }
    }
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setBrush(to_colour(avatar_disc_colour));
    painter.drawEllipse(disc.rect);
    painter.setPen(to_colour(initials));
    painter.setFont(ui_font(disc.font_px, QFont::DemiBold));
    painter.drawText(disc.rect, Qt::AlignCenter, disc.initials);
    painter.restore();
}

// Sets the pen and leaves it set, so whatever is drawn next must choose its own colour if it
// depends on the pen.
void draw_block(QPainter& painter, const TextBlock& block, Rgb colour) {
    painter.setPen(to_colour(colour));
    block.layout->draw(&painter, block.rect.topLeft());
}

void paint_media_box(QPainter& painter, const RowPaint& paint, const RowColours& colours,
                     const MediaState* media) {
    constexpr const BubbleMetrics& b = bubble_metrics;
    painter.setPen(Qt::NoPen);
    painter.setBrush(to_colour(colours.code_background));
    // The background is painted even under a picture, which is shown whole and may not fill the
    // box: in a box of 200 by 150 a square picture covers at most 150 by 150.
    painter.drawRoundedRect(*paint.media, b.media_corner, b.media_corner);
    QString label = paint.media_label;
    // Ready alone is not enough. Without a picture to draw, the box falls back to its label.
    if (media && media->kind == MediaState::Kind::ready && media->picture) {
        draw_media_picture(painter, *paint.media, *media->picture, b.media_corner);
        if (paint.kind != RowLayoutKind::media)
            return;
        // A video's labels stay readable over its picture.
        painter.setPen(Qt::NoPen);
        // The product is 165.75, and the cast cuts it to an alpha of 165, so the picture still
        // shows through the dark layer.
        painter.setBrush(QColor(0, 0, 0, static_cast<int>(0.65 * 255)));
        painter.drawRoundedRect(*paint.media, b.media_corner, b.media_corner);
        painter.setPen(Qt::white);
    } else {
        // Only an image row swaps its label for the failure text; a media row keeps the label it
        // was laid out with.
        if (media && media->kind == MediaState::Kind::failed && paint.kind == RowLayoutKind::image)
            label = to_qstring(preview_failure_text(media->code));
        painter.setPen(to_colour(colours.secondary_text));
    }
    painter.setFont(ui_font(b.media_label_px));
    // The insets leave a box of 200 by 60 with 184 by 52 for the label, which wraps inside it.
    painter.drawText(paint.media->adjusted(b.media_label_inset_x, b.media_label_inset_y,
                                           -b.media_label_inset_x, -b.media_label_inset_y),
                     Qt::AlignCenter | Qt::TextWordWrap, label);
}

} // namespace

void paint_status_row(QPainter& painter, const RowPaint& paint, const RowColours& colours,
                      const RowAvatars& avatars) {
    if (paint.badge)
        draw_disc(painter, *paint.badge, colours.initials, avatars);
    if (paint.status_text) {
        painter.save();
        // A line longer than its box is cut off at the edge. The restore lifts the clip again, or
        // later drawing would be cut too.
        painter.setClipRect(paint.status_text->rect);
        paint.status_text->layout->draw(&painter, paint.status_text->rect.topLeft());
        painter.restore();
    }
}

// A row's media box: its picture once ready, a failure text for an image that could not be
// shown, the placeholder's label until then.
void paint_bubble_row(QPainter& painter, const RowPaint& paint, const RowColours& colours,
                      const RowAvatars& avatars, const MediaState* media) {
    constexpr const BubbleMetrics& b = bubble_metrics;
    if (paint.badge)
        draw_disc(painter, *paint.badge, colours.initials, avatars);
    painter.setPen(Qt::NoPen);
    painter.setBrush(to_colour(paint.own ? colours.own_bubble : colours.other_bubble));
    painter.drawRoundedRect(paint.bubble, b.corner, b.corner);
    if (paint.action_target) {
        painter.setPen(QPen(to_colour(colours.link), 2.0));
        painter.setBrush(Qt::NoBrush);
        // A stroke 2 wide lies half on each side of its path, so moving the path in by 1 keeps the
        // whole outline inside the bubble.
        painter.drawRoundedRect(paint.bubble.adjusted(1.0, 1.0, -1.0, -1.0), b.corner, b.corner);
        painter.setPen(Qt::NoPen);
    }
    if (paint.name) {
        painter.save();
        painter.setClipRect(paint.name->rect);
        paint.name->layout->draw(&painter, paint.name->rect.topLeft());
        painter.restore();
    }
    if (paint.media)
        paint_media_box(painter, paint, colours, media);
    // A hidden body is still present in the layout; drawn_bounds makes the same test, and the two
    // must agree.
    if (paint.body && !paint.body_hidden)
        draw_block(painter, *paint.body, colours.primary_text);
    if (paint.thread_disc)
        draw_disc(painter, *paint.thread_disc, colours.initials, avatars);
    if (paint.thread_line)
        paint.thread_line->layout->draw(&painter, paint.thread_line->rect.topLeft());
    for (const RowBox& box : paint.boxes)
        if (box.part == RowPart::save) {
            painter.setPen(to_colour(colours.primary_text));
            painter.setFont(ui_font(b.save_glyph_px));
            painter.drawText(box.rect, Qt::AlignCenter,
                             to_qstring(paint.save_busy ? text_save_busy : text_save_glyph));
        }
    for (const auto* block :
         {&paint.caption, &paint.meta, &paint.download_status, &paint.save_retry, &paint.debug_line,
          &paint.reactions, &paint.refusal, &paint.retry, &paint.cancel})
        if (*block)
            (*block)->layout->draw(&painter, (*block)->rect.topLeft());
}

QRectF drawn_bounds(const RowPaint& paint) {
    QRectF all = paint.bubble;
    // While the area is empty the first rectangle replaces it, so a row without a bubble starts
    // from its first real part.
    const auto add = [&](const QRectF& rect) { all = all.isEmpty() ? rect : all.united(rect); };
    for (const auto* disc : {&paint.badge, &paint.thread_disc})
        if (*disc)
            add((*disc)->rect);
    if (paint.media)
        add(*paint.media);
    if (paint.body && !paint.body_hidden)
        add(paint.body->rect);
    for (const auto* block :
         {&paint.status_text, &paint.name, &paint.caption, &paint.thread_line, &paint.meta,
          &paint.download_status, &paint.save_retry, &paint.debug_line, &paint.reactions,
          &paint.refusal, &paint.retry, &paint.cancel})
        if (*block)
            add((*block)->rect);
    // All boxes count here, including those for which paint_bubble_row draws nothing.
    for (const RowBox& box : paint.boxes)
        add(box.rect);
    // Parts at x 10 to 30 and 50 to 60, both from y 10 to 30, unite to 50 by 20 at (10, 10); the
    // margin makes that 58 by 28 at (6, 6).
    constexpr qreal margin = 4.0;
    return all.adjusted(-margin, -margin, margin, margin);
}

} // namespace pomeli
