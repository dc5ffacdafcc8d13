// The room menu's widgets and their painting.
#include "dezazo-rurodir/src/room_list/room_menu.hpp"

#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/theme/qt_text.hpp"

#include <QPainter>

#include <algorithm>
#include <array>
#include <string_view>

namespace pomeli {
namespace {

// Builds a three-row popup menu: two mark entries and a leave entry. The constructor creates the
// rows once and wires their clicks to the listeners; each render call then sets texts, colours,
// sizes and position, and shows the menu. The rows paint themselves through closures set by
// render, over the rounded panel that the menu paints.
constexpr std::array<std::string_view, 2> text_items{"Segna come letto", "Segna come non letto"};
constexpr std::string_view text_leave = "Esci";
constexpr std::string_view text_leave_armed = "Uscire?";

constexpr int item_height = 34; // 13 px text with 0.5 rem above and below
constexpr int pad_y = 4;
constexpr int min_width = 180;
constexpr int edge = 8;

void paint_item(QPainter& painter, const QWidget& item, const QString& text, Rgb colour,
                const Palette& p) {
    // Depends on WA_Hover, set on each row, to get a repaint when the pointer enters or leaves.
    if (item.underMouse())
        painter.fillRect(item.rect(), to_colour(p.border));
    painter.setPen(to_colour(colour));
    painter.setFont(ui_font(13));
    painter.drawText(QRectF(item.rect()).adjusted(16, 0, -16, 0), Qt::AlignLeft | Qt::AlignVCenter,
                     text);
}

} // namespace

QRect room_menu_geometry(QPoint anchor, QSize size, QSize window) {
    // The outer max wins when the menu doesn't fit, so its left edge stays visible. With a 180 px
    // menu in a 400 px window, an anchor at 300 moves to 212; in a 150 px window x is 8.
    const int x = std::max(std::min(anchor.x(), window.width() - edge - size.width()), edge);
    const int y = std::max(std::min(anchor.y(), window.height() - edge - size.height()), edge);
    return QRect(QPoint(x, y), size);
}

RoomMenu::RoomMenu(QWidget* parent) : QWidget(parent) {
    setObjectName("room-menu");
    for (int i = 0; i < 2; ++i) {
        items_[i] = new Element(this, QStringLiteral("room-menu-item:%1").arg(i));
        items_[i]->setCursor(Qt::PointingHandCursor);
        items_[i]->setAttribute(Qt::WA_Hover);
        // The listener is looked up at click time, so it may be set or replaced after
        // construction. The index passed is 0 for read, 1 for unread.
        items_[i]->on_click = [this, i] {
            if (listeners_.mark)
                listeners_.mark(i);
        };
    }
    leave_ = new Element(this, "room-menu-leave");
    leave_->setCursor(Qt::PointingHandCursor);
    leave_->setAttribute(Qt::WA_Hover);
    leave_->on_click = [this] {
        if (listeners_.leave)
            listeners_.leave();
    };
    hide();
}

void RoomMenu::set_listeners(RoomMenuListeners listeners) {
    listeners_ = std::move(listeners);
}

void RoomMenu::render(QPoint anchor, bool leave_armed, const Palette& palette) {
    palette_ = palette;
    const Palette p = palette;
    const QFontMetrics metrics(ui_font(13));
    int width = min_width;
    for (std::string_view text : text_items)
        width = std::max(width, metrics.horizontalAdvance(to_qstring(text)) + 32);
    for (int i = 0; i < 2; ++i) {
        // The 1 px inset keeps the hover fill off the panel's side borders.
        items_[i]->setGeometry(1, pad_y + i * item_height, width - 2, item_height);
        // Text and palette are captured by value, so later repaints don't depend on render's
        // arguments.
        items_[i]->paint = [p, item = items_[i], text = to_qstring(text_items[i])](
                               QPainter& painter) { paint_item(painter, *item, text, p.text, p); };
        items_[i]->update();
    }
    leave_->setGeometry(1, pad_y + 2 * item_height, width - 2, item_height);
    leave_->paint = [p, item = leave_,
                     text = to_qstring(leave_armed ? text_leave_armed : text_leave)](
                        QPainter& painter) { paint_item(painter, *item, text, p.danger, p); };
    leave_->update();
    const QSize size(width, 2 * pad_y + 3 * item_height);
    // The anchor is in the parent's coordinates, and a parent is required.
    setGeometry(room_menu_geometry(anchor, size, parentWidget()->size()));
    show();
    raise();
    update();
}

void RoomMenu::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(to_colour(palette_.border), 1));
    painter.setBrush(to_colour(palette_.background));
    // The half-pixel inset centres the 1 px pen within the outermost pixels, so the border isn't
    // clipped.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
}

} // namespace pomeli
