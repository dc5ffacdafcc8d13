// The notification option row's drawing.
#include "dezazo-rurodir/src/panels/notification_option_row.hpp"

#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/theme/qt_text.hpp"

#include <QPainter>

namespace pomeli {
namespace {

constexpr int row_height = 36;
constexpr int pad_x = 12;

} // namespace

// The drawing and the click are stored on the row as closures holding this call's values, so a
// changed option, choice or palette shows only after another call.
int render_notification_option(Element& row, const NotificationOption& option,
                               std::optional<std::uint8_t> choice, const Palette& palette,
                               NotificationOptionClick click) {
    row.setObjectName(QStringLiteral("notification-setting:%1").arg(option.value));
    const QString text = to_qstring(option.text);
    // An empty choice equals no value, so then no row is selected.
    const bool selected = choice == option.value;
    row.setAccessibleName(text);
    row.setAccessibleDescription(selected ? QStringLiteral("selected") : QString());
    if (option.enabled)
        row.setCursor(Qt::PointingHandCursor);
    else
        row.unsetCursor();
    // A row that cannot be changed reads as such; the selected one stands out from the rest.
    const Rgb ink = selected ? palette.accent : option.enabled ? palette.text : palette.muted_text;
    const Rgb fill = selected ? palette.selected : palette.rail;
    // Text and colours are captured by value because painting happens after the arguments may be
    // gone; the row's size is read at each paint.
    row.paint = [&row, text, ink, fill](QPainter& painter) {
        const QRectF box = QRectF(row.rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setPen(Qt::NoPen);
        painter.setBrush(to_colour(fill));
        painter.drawRoundedRect(box, 6, 6);
        painter.setPen(to_colour(ink));
        painter.setFont(ui_font(text_size_px));
        // A row 200 wide gives a box of 199 and a text line of 175; longer text ends in an
        // ellipsis.
        const QRectF line = box.adjusted(pad_x, 0, -pad_x, 0);
        painter.drawText(
            line, Qt::AlignLeft | Qt::AlignVCenter,
            painter.fontMetrics().elidedText(text, Qt::ElideRight, static_cast<int>(line.width())));
    };
    // A disabled row still reports its click, with the flag false, leaving the decision to the
    // listener.
    row.on_click = [click = std::move(click), value = option.value, enabled = option.enabled] {
        if (click)
            click(value, enabled);
    };
    row.update();
    return row_height;
}

} // namespace pomeli
