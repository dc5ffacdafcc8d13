// The rail edit panel's widgets, painting, drag and drop and drag autoscroll.
#include "dezazo-rurodir/src/room_list/rail_edit_panel.hpp"

#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/theme/qt_text.hpp"

#include <QApplication>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>

namespace pomeli {
namespace {

// Paints the panel and turns mouse input into calls on the listeners. render() stores the inputs
// and palette in the panel, and the list reads them through its back reference whenever it paints
// or tests a point, adding only its own scroll offset and drag state. A drag runs from a press
// through a move past the start distance to a drop, while a timer scrolls the list near its edges.
// Clicks and drops only report row and slot numbers; the rows themselves change with the next
// render().
constexpr std::string_view text_groups = "Gruppi";
constexpr std::string_view text_create = "Crea";
constexpr std::string_view text_close = "Chiudi";
constexpr std::string_view text_hide = "Nascondi";
constexpr std::string_view text_show = "Mostra";

constexpr int header_height = 56;
// Each row is preceded by its drop slot, so one step is 2 + 44 = 46 px and row 2 starts at 2 * 46
// + 2 = 94 in the unscrolled list.
constexpr int row_pitch = rail_edit_slot_height + rail_edit_row_height;
constexpr int pad_x = 12;
constexpr int hide_width = 76;
constexpr int edge_zone = 40;

struct DragColours {
    Rgb background;
    Rgb text;
};

// The ghost's fill and text depend on the theme alone, not on the palette. The return after the
// switch covers a value outside the four enumerators.
DragColours drag_colours(Theme theme) {
    switch (theme) {
    case Theme::light:
        return {0xFFFFFF, 0x17231B};
    case Theme::day:
        return {0xFFFFFF, 0x111512};
    case Theme::dark:
        return {0x17231B, 0xE5EFE8};
    case Theme::night:
        return {0x0B0F0C, 0xE8EEEA};
    }
    return {0xFFFFFF, 0x17231B};
}

} // namespace

// The label comes last for two reasons: a line break in it cannot shift the fields before it, and
// a "%1" in it is not taken for a placeholder by a later arg(). The caller receives the object and
// must hand it on or delete it.
QMimeData* rail_drag_payload(std::size_t row, Theme theme, const QString& label) {
    auto* data = new QMimeData;
    data->setData(
        rail_drag_mime,
        QStringLiteral("%1\n%2\n%3").arg(row).arg(std::to_underlying(theme)).arg(label).toUtf8());
    return data;
}

// Reads only the first line of the payload, the row index; nothing comes back when the format is
// absent or that line is not a number. The drag handlers use this to tell a rail row from foreign
// data.
std::optional<std::size_t> rail_drag_row(const QMimeData& data) {
    if (!data.hasFormat(rail_drag_mime))
        return std::nullopt;
    const QString text = QString::fromUtf8(data.data(rail_drag_mime));
    bool ok = false;
    const qulonglong row = text.section('\n', 0, 0).toULongLong(&ok);
    if (!ok)
        return std::nullopt;
    return static_cast<std::size_t>(row);
}

// The pixmap starts transparent so that the corners outside the rounded frame stay clear. The
// label gets 280 - 2 * 12 = 256 px and is elided beyond that.
QPixmap render_rail_drag(const QString& label, Theme theme, const Palette& palette) {
    QPixmap ghost(280, rail_edit_row_height);
    ghost.fill(Qt::transparent);
    QPainter painter(&ghost);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(0.9);
    const DragColours colours = drag_colours(theme);
    painter.setPen(QPen(to_colour(palette.accent), 1));
    painter.setBrush(to_colour(colours.background));
    painter.drawRoundedRect(QRectF(ghost.rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    painter.setPen(to_colour(colours.text));
    painter.setFont(ui_font(14));
    painter.drawText(QRectF(pad_x, 0, 280 - 2 * pad_x, rail_edit_row_height),
                     Qt::AlignLeft | Qt::AlignVCenter,
                     painter.fontMetrics().elidedText(label, Qt::ElideRight, 280 - 2 * pad_x));
    return ghost;
}

// The scrolled list, a child widget of the panel. It keeps no copy of the rows, so a row index
// means a position in the panel's current inputs and may name another row after a render().
class RailEditPanel::RowList : public QWidget {
  public:
    explicit RowList(RailEditPanel& panel) : QWidget(&panel), panel_(panel) {
        setObjectName("rail-edit-list");
        setAcceptDrops(true);
    }

    int offset = 0; // pixels scrolled, from 0 to the largest offset
    // From 0 to rows(): slot i lies above row i, and rows() is the slot after the last row. Empty
    // while no drag marks a place.
    std::optional<std::size_t> drop_slot;
    // True between a drag's entry and its leave or drop; autoscroll_tick() stops the timer once it
    // is false.
    bool dragging = false;

    std::size_t rows() const { return panel_.inputs_.rows.size(); }
    // The content ends with one more slot and a row's height of free space, which leaves room to
    // drop after the last row. Ten rows make 460 + 46 = 506 px, so a list 400 px high scrolls by
    // up to 106; content that fits gives 0.
    int largest_offset() const {
        const int content =
            static_cast<int>(rows()) * row_pitch + rail_edit_slot_height + rail_edit_row_height;
        return std::max(content - height(), 0);
    }
    QRect row_rect(std::size_t row) const {
        return QRect(0, static_cast<int>(row) * row_pitch + rail_edit_slot_height - offset, width(),
                     rail_edit_row_height);
    }
    // 9 px above and below the 26 px button fill the row's 44 px.
    QRect hide_rect(std::size_t row) const {
        const QRect r = row_rect(row);
        return QRect(r.right() - pad_x - hide_width, r.top() + 9, hide_width, 26);
    }
    // Covers everything from below the last row to the bottom of the list, but at least 46 px.
    // With three rows, no scrolling and a height of 400 it starts at 138 and is 262 high.
    QRect end_slot() const {
        const int top = static_cast<int>(rows()) * row_pitch - offset;
        return QRect(0, top, width(),
                     std::max(height() - top, rail_edit_slot_height + rail_edit_row_height));
    }
    // Slots are counted with the dragged row still in its place. Unscrolled, with more than two
    // rows, y = 100 is 8 px into row 2 and gives slot 2, while y = 120 is 28 px into it, past the
    // half at 23, and gives slot 3.
    std::size_t slot_at(QPoint point) const {
        const int y = point.y() + offset;
        // Tested before the cast below, where a negative quotient would become a huge index and
        // land on the last slot instead of the first.
        if (y < 0)
            return 0;
        const auto row = static_cast<std::size_t>(y / row_pitch);
        if (row >= rows())
            return rows();
        // The upper half of a row drops above it, the lower half below it.
        return y % row_pitch < row_pitch / 2 ? row : row + 1;
    }
    // The 2 px slots between rows belong to no row, so a press there yields nothing.
    std::optional<std::size_t> row_at(QPoint point) const {
        for (std::size_t i = 0; i < rows(); ++i)
            if (row_rect(i).contains(point))
                return i;
        return std::nullopt;
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        const Palette& p = panel_.palette_;
        const RailEditInputs& in = panel_.inputs_;
        painter.fillRect(rect(), to_colour(p.background));
        for (std::size_t i = 0; i < in.rows.size(); ++i) {
            const QRect r = row_rect(i);
            // An empty drop_slot equals no index, so without a drag no marker is drawn. The bar
            // fills the gap above the row, which paint_row() leaves alone.
            if (drop_slot == i)
                painter.fillRect(
                    QRect(0, r.top() - rail_edit_slot_height, width(), rail_edit_slot_height),
                    to_colour(p.accent));
            paint_row(painter, in.rows[i], i, p);
        }
        if (drop_slot == rows())
            painter.fillRect(QRect(0, end_slot().top(), width(), rail_edit_slot_height),
                             to_colour(p.accent));
    }

    void paint_row(QPainter& painter, const RailEntry& row, std::size_t i, const Palette& p) {
        const RailEditInputs& in = panel_.inputs_;
        const QRect r = row_rect(i);
        const bool cursor = in.panel_focused && i == in.cursor;
        painter.setPen(QPen(to_colour(cursor ? p.accent : p.background), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(QRectF(r).adjusted(1, 1, -1, -1));
        // The grip: two columns of three dots.
        painter.setPen(Qt::NoPen);
        painter.setBrush(to_colour(p.muted_text));
        const int grip_top = r.center().y() - 7;
        for (int column = 0; column < 2; ++column)
            for (int dot = 0; dot < 3; ++dot)
                painter.drawEllipse(
                    QRectF(r.left() + pad_x + 5 + column * 6, grip_top + dot * 6, 3, 3));
        const QRect hide = hide_rect(i);
        const int label_x = r.left() + pad_x + 16 + 8;
        painter.setPen(to_colour(row.hidden ? p.muted_text : p.text));
        painter.setFont(ui_font(14));
        // The label gets what remains between grip and button, less 8 px. In a list 320 px wide
        // the button starts at 319 - 12 - 76 = 231 and the label at 36, leaving 187 px.
        const int label_width = hide.left() - 8 - label_x;
        painter.drawText(
            QRect(label_x, r.top(), label_width, r.height()), Qt::AlignLeft | Qt::AlignVCenter,
            painter.fontMetrics().elidedText(collapse_white_space(to_qstring(row.choice.caption)),
                                             Qt::ElideRight, label_width));
        painter.setPen(QPen(to_colour(p.border), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(hide).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
        painter.setPen(to_colour(p.accent));
        painter.setFont(ui_font(12));
        painter.drawText(hide, Qt::AlignCenter, to_qstring(row.hidden ? text_show : text_hide));
    }

    // A wheel notch reports 120, so one notch moves the list by one row pitch of 46 px. Turning up
    // is positive and lowers the offset.
    void wheelEvent(QWheelEvent* event) override {
        offset =
            std::clamp(offset - event->angleDelta().y() / 120 * row_pitch, 0, largest_offset());
        update();
        event->accept();
    }

    // The point serves both the drag threshold and the release test. A press with another button
    // clears the pressed row, so neither a drag nor a click can follow from it.
    void mousePressEvent(QMouseEvent* event) override {
        press_ = event->position().toPoint();
        pressed_row_ = event->button() == Qt::LeftButton ? row_at(*press_) : std::nullopt;
        event->accept();
    }

    void mouseMoveEvent(QMouseEvent* event) override {
        if (!pressed_row_ || !press_ || !(event->buttons() & Qt::LeftButton))
            return;
        if ((event->position().toPoint() - *press_).manhattanLength() <
            QApplication::startDragDistance())
            return;
        // Taking the row out before exec() matters: exec() runs its own event loop until the drag
        // ends, and with the row cleared no second drag starts and no later release counts as a
        // click.
        const std::size_t row = *std::exchange(pressed_row_, std::nullopt);
        const QString label = to_qstring(panel_.inputs_.rows[row].choice.caption);
        auto* drag = new QDrag(this);
        drag->setMimeData(rail_drag_payload(row, panel_.inputs_.theme, label));
        drag->setPixmap(render_rail_drag(label, panel_.inputs_.theme, panel_.palette_));
        drag->exec(Qt::MoveAction);
    }

    void mouseReleaseEvent(QMouseEvent* event) override {
        const auto pressed = std::exchange(pressed_row_, std::nullopt);
        event->accept();
        if (event->button() != Qt::LeftButton || !pressed)
            return;
        const QPoint at = event->position().toPoint();
        // A copy, because a listener may call set_listeners() and would otherwise replace the
        // function that is still running.
        const auto listeners = panel_.listeners_;
        // The button counts only when press and release both fall on it. Any other release inside
        // the pressed row is a row click, and one outside the row does nothing.
        if (hide_rect(*pressed).contains(at) && hide_rect(*pressed).contains(*press_)) {
            if (listeners.hide_click)
                listeners.hide_click(*pressed);
        } else if (row_rect(*pressed).contains(at) && listeners.row_click) {
            listeners.row_click(*pressed);
        }
    }

    // Foreign data is left unaccepted, so `dragging` stays false for it.
    void dragEnterEvent(QDragEnterEvent* event) override {
        if (!rail_drag_row(*event->mimeData()))
            return;
        dragging = true;
        event->acceptProposedAction();
    }

    void dragMoveEvent(QDragMoveEvent* event) override {
        if (!rail_drag_row(*event->mimeData()))
            return;
        const QPoint at = event->position().toPoint();
        drop_slot = slot_at(at);
        // A positive speed scrolls towards the top. In a list 400 px high, y = 30 gives 8, y = 370
        // gives -8 and the middle gives 0. The top edge is tested first and wins where the zones
        // overlap.
        panel_.set_drag_speed(at.y() < edge_zone              ? 8.0f
                              : at.y() > height() - edge_zone ? -8.0f
                                                              : 0.0f);
        event->acceptProposedAction();
        update();
    }

    // The speed stays as it was; clearing `dragging` is enough for the next tick to stop the
    // timer.
    void dragLeaveEvent(QDragLeaveEvent*) override {
        dragging = false;
        drop_slot.reset();
        update();
    }

    void dropEvent(QDropEvent* event) override {
        dragging = false;
        drop_slot.reset();
        update();
        const auto row = rail_drag_row(*event->mimeData());
        if (!row)
            return;
        event->acceptProposedAction();
        // Computed afresh from the drop point rather than taken from the marker, since autoscroll
        // may have moved the rows since the last move event.
        const std::size_t slot = slot_at(event->position().toPoint());
        if (const auto listener = panel_.listeners_.drop)
            listener(*row, slot);
    }

  private:
    RailEditPanel& panel_;
    std::optional<QPoint> press_;
    std::optional<std::size_t> pressed_row_;
};

RailEditPanel::RailEditPanel(QWidget* parent) : QWidget(parent) {
    setObjectName("rail-edit-panel");
    setFocusPolicy(Qt::ClickFocus);
    header_ = new Element(this, "rail-edit-header");
    groups_ = new Element(header_, "rail-edit-groups");
    groups_->setCursor(Qt::PointingHandCursor);
    // The listener is looked up at click time, so set_listeners() may come after construction or
    // replace earlier listeners.
    groups_->on_click = [this] {
        if (listeners_.new_group)
            listeners_.new_group();
    };
    close_ = new Element(header_, "rail-edit-close");
    close_->setCursor(Qt::PointingHandCursor);
    close_->on_click = [this] {
        if (listeners_.close)
            listeners_.close();
    };
    list_ = new RowList(*this);
    autoscroll_.setInterval(16);
    connect(&autoscroll_, &QTimer::timeout, this, [this] { autoscroll_tick(); });
}

void RailEditPanel::set_listeners(RailEditListeners listeners) {
    listeners_ = std::move(listeners);
}

// Only starts the timer. A speed of 0 is stored and left for the next tick to act on.
void RailEditPanel::set_drag_speed(float speed) {
    speed_ = speed;
    if (speed_ != 0.0f && !autoscroll_.isActive())
        autoscroll_.start();
}

void RailEditPanel::autoscroll_tick() {
    // The task ends by itself once the speed is 0 or the drag has left the list.
    if (speed_ == 0.0f || !list_->dragging) {
        autoscroll_.stop();
        return;
    }
    // The speed is subtracted: from offset 100, a speed of 8 leads to 92 and -8 to 108, within the
    // scroll range.
    list_->offset =
        std::clamp(list_->offset - static_cast<int>(speed_), 0, list_->largest_offset());
    list_->update();
}

// The inputs must be stored first, because the cursor and scroll limits below are taken from the
// new rows. With three rows a cursor of 5 becomes 2; the empty case is separate because size() - 1
// would wrap around.
void RailEditPanel::render(const RailEditInputs& inputs, const Palette& palette) {
    inputs_ = inputs;
    palette_ = palette;
    if (!inputs_.rows.empty())
        inputs_.cursor = std::min(inputs_.cursor, inputs_.rows.size() - 1);
    else
        inputs_.cursor = 0;
    list_->offset = std::clamp(list_->offset, 0, list_->largest_offset());
    const Palette p = palette;
    // The paint closures hold the palette by value, so they are installed anew on each render() to
    // pick up changed colours.
    header_->paint = [p, h = header_](QPainter& painter) {
        painter.fillRect(h->rect(), to_colour(p.background));
        painter.fillRect(QRect(0, h->height() - 1, h->width(), 1), to_colour(p.border));
        painter.setPen(to_colour(p.text));
        painter.setFont(ui_font(text_size_px, 600));
        painter.drawText(QRect(pad_x, 0, h->width(), h->height()), Qt::AlignLeft | Qt::AlignVCenter,
                         to_qstring(text_groups));
    };
    const auto button = [p](Element* e, std::string_view text) {
        e->paint = [p, e, text](QPainter& painter) {
            // "Crea" is a keyboard stop of the panel: its focus mark.
            if (e->hasFocus()) {
                painter.setPen(QPen(to_colour(p.accent), 1));
                painter.setBrush(Qt::NoBrush);
                painter.drawRoundedRect(QRectF(e->rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
            }
            painter.setPen(to_colour(p.accent));
            painter.setFont(ui_font(13, QFont::DemiBold));
            painter.drawText(QRectF(e->rect()), Qt::AlignCenter, to_qstring(text));
        };
    };
    button(groups_, text_create);
    button(close_, text_close);
    lay_out();
    update();
    header_->update();
    list_->update();
}

// Works from the right edge inwards: "Chiudi" first, then "Crea" 4 px to its left. The widths are
// measured in the font the buttons paint with, so the two must change together. The list takes the
// height below the header, never less than 0.
void RailEditPanel::lay_out() {
    header_->setGeometry(0, 0, width(), header_height);
    const QFontMetrics metrics(ui_font(13, QFont::DemiBold));
    const int close_width = metrics.horizontalAdvance(to_qstring(text_close)) + 16;
    const int create_width = metrics.horizontalAdvance(to_qstring(text_create)) + 16;
    close_->setGeometry(width() - pad_x - close_width, 12, close_width, 32);
    groups_->setGeometry(close_->x() - 4 - create_width, 12, create_width, 32);
    list_->setGeometry(0, header_height, width(), std::max(height() - header_height, 0));
}

void RailEditPanel::resizeEvent(QResizeEvent*) {
    lay_out();
}

void RailEditPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), to_colour(palette_.background));
}

// The scroll offset is already subtracted, so a row scrolled out above has a negative top.
QRect RailEditPanel::row_rect(std::size_t row) const {
    return list_->row_rect(row);
}
QRect RailEditPanel::hide_button_rect(std::size_t row) const {
    return list_->hide_rect(row);
}
QRect RailEditPanel::end_slot_rect() const {
    return list_->end_slot();
}
std::size_t RailEditPanel::slot_at(QPoint point) const {
    return list_->slot_at(point);
}
int RailEditPanel::scroll_offset() const {
    return list_->offset;
}

QWidget& RailEditPanel::list() {
    return *list_;
}

} // namespace pomeli
