// Painted elements and the drawing helpers the window's views share.
#include "dezazo-rurodir/src/theme/element.hpp"

#include "dezazo-rurodir/src/theme/qt_text.hpp"
#include "matrix-client/src/core/characters.hpp"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>

namespace pomeli {

Element::Element(QWidget* parent, const QString& id) : QWidget(parent) {
    setObjectName(id);
}

void Element::paintEvent(QPaintEvent*) {
    if (!paint)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    paint(painter);
}

void Element::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton && on_right_press) {
        // The listener may draw the view again; keep the element alive while it runs.
        auto listener = on_right_press;
        listener(mapTo(window(), event->position().toPoint()));
        event->accept();
        return;
    }
    if (event->button() == Qt::LeftButton && on_click) {
        event->accept();
        return;
    }
    event->ignore();
}

void Element::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !on_click) {
        event->ignore();
        return;
    }
    event->accept();
    if (rect().contains(event->position().toPoint())) {
        auto listener = on_click;
        listener();
    }
}

QColor to_colour(Rgb rgb) {
    return QColor::fromRgb(rgb & 0xFFFFFFu);
}

QFont ui_font(int pixel_size, int weight) {
    const auto family = font_family(theme_cells().font.load());
    QFont font{to_qstring(family)};
    font.setPixelSize(pixel_size);
    font.setWeight(static_cast<QFont::Weight>(weight));
    return font;
}

QFont emoji_font(int pixel_size) {
    QFont font = ui_font(pixel_size);
    font.setFamilies({QStringLiteral("Noto Color Emoji"), font.family()});
    return font;
}

int text_advance(const QFont& font, const QString& text) {
    return static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance(text)));
}

QString collapse_white_space(const QString& text) {
    QString out;
    out.reserve(text.size());
    bool in_space = false;
    for (QChar c : text) {
        if (mx::is_white_space(c.unicode())) {
            if (!in_space)
                out.append(QLatin1Char(' '));
            in_space = true;
        } else {
            out.append(c);
            in_space = false;
        }
    }
    return out;
}

} // namespace pomeli
