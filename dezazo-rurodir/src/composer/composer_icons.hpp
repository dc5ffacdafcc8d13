// The icons of the composer's four buttons, drawn as strokes rather than taken from a font or
// a picture. Used by the composer's widget only.
#pragma once

#include "dezazo-rurodir/src/theme/palette.hpp"

#include <QPointF>

#include <cstdint>

class QPainter;

namespace pomeli::composer_view {

// Each designed on a 20-unit grid, y pointing down, scaled by 1.2 into a 24 × 24 px box.
enum class ComposerIcon : std::uint8_t { attach = 0, record = 1, emoji = 2, send = 3 };

// Strokes the icon `kind` into the 24 × 24 box whose top left is `origin`.
void paint_composer_icon(QPainter& painter, Rgb colour, ComposerIcon kind, QPointF origin);

} // namespace pomeli::composer_view
