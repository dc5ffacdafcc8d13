// Painted elements and the drawing helpers the window's views share.
#include "dezazo-rurodir/src/theme/element.hpp"

#include "dezazo-rurodir/src/theme/qt_text.hpp"
#include "matrix-client/src/core/characters.hpp"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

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
    // A font made anew looks its glyph engines up again wherever it is drawn or laid out; the
    // window draws with a few sizes and weights, so those fonts are kept, each with what was
    // found for it. Fonts belong to the thread that draws with them.
    struct Kept {
        std::uint8_t choice;
        int pixel_size;
        int weight;
        QFont font;
    };
    constexpr std::size_t kept_fonts = 32;
    thread_local std::vector<Kept> kept;
    const std::uint8_t choice = theme_cells().font.load();
    for (const Kept& k : kept)
        if (k.choice == choice && k.pixel_size == pixel_size && k.weight == weight)
            return k.font;
    QFont font{to_qstring(font_family(choice))};
    font.setPixelSize(pixel_size);
    font.setWeight(static_cast<QFont::Weight>(weight));
    if (kept.size() == kept_fonts)
        kept.erase(kept.begin());
    kept.push_back(Kept{choice, pixel_size, weight, font});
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
