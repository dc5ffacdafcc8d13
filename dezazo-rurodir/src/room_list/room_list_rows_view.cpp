// The room list's scrolled area of rows: the wheel and the empty list's text.
#include "dezazo-rurodir/src/room_list/room_list_rows_view.hpp"

#include <QPainter>
#include <QWheelEvent>

#include <algorithm>

namespace pomeli {

RoomListColumn::RowsView::RowsView(QWidget* parent, std::shared_ptr<ScrollHandle> scroll,
                                   std::function<void()> scrolled)
    : QWidget(parent), scroll_(std::move(scroll)), scrolled_(std::move(scrolled)) {
    setObjectName("rooms");
    // Its paint fills every pixel, so the column draws no background beneath it.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::ClickFocus);
}

void RoomListColumn::RowsView::wheelEvent(QWheelEvent* event) {
    const float step = static_cast<float>(event->angleDelta().y()) / 120.0f * 3.0f *
                       static_cast<float>(room_row_height) / 2.0f;
    const float offset =
        std::clamp(scroll_->offset_y + step, -std::max(scroll_->max_offset, 0.0f), 0.0f);
    if (offset != scroll_->offset_y) {
        scroll_->offset_y = offset;
        scrolled_();
    }
    event->accept();
}

void RoomListColumn::RowsView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), to_colour(background));
    if (empty_text.isEmpty())
        return;
    painter.setFont(ui_font(text_size_px));
    painter.setPen(to_colour(empty_colour));
    painter.drawText(QRect(16, 12, width() - 32, 20), Qt::AlignLeft | Qt::AlignVCenter, empty_text);
}

} // namespace pomeli
