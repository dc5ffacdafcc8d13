// The strokes of the composer's icons: polylines, with arcs made of short segments.
#include "dezazo-rurodir/src/composer/composer_icons.hpp"

#include "dezazo-rurodir/src/theme/element.hpp"

#include <QPainter>
#include <QPolygonF>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace pomeli::composer_view {
namespace {

// Builds each icon as polylines on the design grid, then scales, shifts and strokes them.
// icon_lines picks the points for a kind, add_arc appends curves to a line under construction, and
// paint_composer_icon draws the result. Since y points down, angles run clockwise on screen: 0 is
// right, 90 bottom, 180 left and 270 top.
QPointF arc_point(QPointF centre, qreal r, qreal degrees) {
    const qreal a = degrees * std::numbers::pi / 180.0;
    return {centre.x() + r * std::cos(a), centre.y() + r * std::sin(a)};
}

// An arc from `from` to `to` degrees through increasing angles, in steps of 7.5 degrees.
void add_arc(std::vector<QPointF>& line, QPointF centre, qreal r, qreal from, qreal to) {
    // A half circle takes 180 / 7.5 = 24 steps and so 25 points, both ends included; a very short
    // arc still gets two steps.
    const int steps = std::max(2, static_cast<int>(std::ceil((to - from) / 7.5)));
    for (int i = 0; i <= steps; ++i)
        line.push_back(arc_point(centre, r, from + (to - from) * i / steps));
}

std::vector<std::vector<QPointF>> icon_lines(ComposerIcon kind) {
    std::vector<std::vector<QPointF>> lines;
    switch (kind) {
    case ComposerIcon::attach: {
        // One unbroken stroke: up to (9, 6), over the top to (13, 6), down to (13, 13), round the
        // bottom to (7, 13) and up to (7, 7).
        std::vector<QPointF> clip{{9, 12}, {9, 6}};
        add_arc(clip, {11, 6}, 2, 180, 360);
        clip.push_back({13, 13});
        add_arc(clip, {10, 13}, 3, 0, 180);
        clip.push_back({7, 7});
        lines.push_back(std::move(clip));
        break;
    }
    case ComposerIcon::record: {
        std::vector<QPointF> capsule;
        add_arc(capsule, {10, 5.5}, 2.5, 180, 360);
        // This arc starts at (12.5, 9) and the one before ended at (12.5, 5.5), so the line
        // joining them forms the right side. The point after it closes the left.
        add_arc(capsule, {10, 9}, 2.5, 0, 180);
        capsule.push_back({7.5, 5.5});
        lines.push_back(std::move(capsule));
        std::vector<QPointF> cradle;
        add_arc(cradle, {10, 9}, 5.5, 0, 180);
        lines.push_back(std::move(cradle));
        lines.push_back({{10, 14.5}, {10, 17.5}});
        lines.push_back({{7, 17.5}, {13, 17.5}});
        break;
    }
    case ComposerIcon::emoji: {
        std::vector<QPointF> face;
        add_arc(face, {10, 10}, 7.5, 0, 360);
        lines.push_back(std::move(face));
        lines.push_back({{7.5, 8}, {7.5, 9}});
        lines.push_back({{12.5, 8}, {12.5, 9}});
        std::vector<QPointF> smile;
        // 45 to 135 degrees is the lower quarter, so the mouth curves upwards at its ends.
        add_arc(smile, {10, 10}, 4, 45, 135);
        lines.push_back(std::move(smile));
        break;
    }
    case ComposerIcon::send:
        lines.push_back({{10, 16}, {10, 4}});
        lines.push_back({{4.5, 9.5}, {10, 4}, {15.5, 9.5}});
        break;
    }
    return lines;
}

} // namespace

void paint_composer_icon(QPainter& painter, Rgb colour, ComposerIcon kind, QPointF origin) {
    QPen pen(to_colour(colour), 1.5);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    for (const auto& line : icon_lines(kind)) {
        QPolygonF polygon;
        // Only the points are scaled, not the pen: (10, 4) lands at (12, 4.8) from the origin,
        // while the stroke stays 1.5 px wide.
        for (const QPointF& point : line)
            polygon << QPointF(origin.x() + point.x() * 1.2, origin.y() + point.y() * 1.2);
        painter.drawPolyline(polygon);
    }
    painter.restore();
}

} // namespace pomeli::composer_view
