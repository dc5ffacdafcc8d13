// The panel row's action button: its drawing, its focus border and its probe line.
#include "dezazo-rurodir/src/room_list/panel_row.hpp"

#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/theme/qt_text.hpp"
#include "dezazo-rurodir/src/timeline/timeline_probe.hpp"

#include <QPainter>

namespace pomeli {
namespace {

// Turns one entry into a drawn, clickable button: render_panel_row sets the element's accessible
// name and pointer shape, installs a paint closure and a click handler, and returns the size
// without applying it. Drawing happens later, on each paint, so the closure carries its own copies
// and asks `focus` for the keyboard only then. Name, drawing and width share one string.
constexpr std::string_view text_unavailable = " \u00B7 n/d";

constexpr int text_px = 12;
constexpr int button_height = 24;
constexpr int pad_x = 8;

} // namespace

QString panel_row_text(const PanelRowEntry& entry) {
    QString text = to_qstring(entry.label);
    if (!entry.enabled)
        text += to_qstring(text_unavailable);
    return text;
}

QSize render_panel_row(Element& button, const PanelRowEntry& entry, Rgb muted, Rgb accent,
                       bool probe, const QWidget& focus, bool cursor, std::function<void()> click) {
    const QString text = panel_row_text(entry);
    button.setAccessibleName(text);
    if (entry.enabled)
        button.setCursor(Qt::PointingHandCursor);
    else
        button.unsetCursor();
    const bool focusable = cursor;
    const std::string_view id = entry.id;
    const bool enabled = entry.enabled;
    // `button` and `focus` are held by reference and `id` is only a view, so the widgets and the
    // ID's characters must outlive this closure. The label is copied into `text` and may go away.
    button.paint = [&button, &focus, text, id, enabled, focusable,
                    colour = enabled ? accent : muted, accent, probe](QPainter& painter) {
        const QRectF box(0.5, 0.5, button.width() - 1, button.height() - 1);
        if (focusable && focus.hasFocus()) {
            painter.setPen(to_colour(accent));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(box, 4, 4);
        }
        painter.setPen(to_colour(colour));
        painter.setFont(ui_font(text_px));
        painter.drawText(box, Qt::AlignCenter, text);
        if (probe) {
            const QPoint at = button.mapTo(button.window(), QPoint(0, 0));
            write_operation_probe(id, enabled,
                                  Bounds{static_cast<float>(at.x()), static_cast<float>(at.y()),
                                         static_cast<float>(button.width()),
                                         static_cast<float>(button.height())});
        }
    };
    button.on_click = std::move(click);
    button.update();
    const QFontMetrics metrics(ui_font(text_px));
    // Measured with the same font the closure paints with; a text 50 px wide gives 66 by 24.
    return QSize(metrics.horizontalAdvance(text) + 2 * pad_x, button_height);
}

} // namespace pomeli
