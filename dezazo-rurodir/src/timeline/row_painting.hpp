// How one timeline row is painted from its paint record, in row coordinates.
#pragma once

#include "dezazo-rurodir/src/timeline/event_row.hpp"
#include "dezazo-rurodir/src/timeline/timeline_state.hpp"

#include <QImage>
#include <QPainter>
#include <QRectF>

#include <memory>
#include <string>
#include <unordered_map>

namespace pomeli {

// The senders' pictures the avatar store has so far, by user ID.
using RowAvatars = std::unordered_map<std::string, std::shared_ptr<const QImage>>;

void paint_status_row(QPainter& painter, const RowPaint& paint, const RowColours& colours,
                      const RowAvatars& avatars);
void paint_bubble_row(QPainter& painter, const RowPaint& paint, const RowColours& colours,
                      const RowAvatars& avatars, const MediaState* media);

// Everything a row draws, in row coordinates, with a margin for antialiasing and glyphs that
// reach past their line.
QRectF drawn_bounds(const RowPaint& paint);

} // namespace pomeli
