// Painting and pointer handling of the scrollbar strip.
#include "dezazo-rurodir/src/room_list/scrollbar_view.hpp"

#include <QColor>
#include <QMouseEvent>
#include <QPainter>

namespace pomeli {

ScrollbarView::ScrollbarView(QWidget* parent, ScrollTarget target, std::function<void()> scrolled)
    : QWidget(parent), target_(std::move(target)), scrolled_(std::move(scrolled)) {
    setAttribute(Qt::WA_NoSystemBackground);
    setMouseTracking(true);
    // One frame every 16 ms while the thumb fades, none while it stands; the timer stops once
    // it is gone.
    frame_timer_.setSingleShot(true);
    connect(&frame_timer_, &QTimer::timeout, this, [this] { update(); });
}

void ScrollbarView::set_colour(Rgb colour) {
    if (colour_ == colour)
        return;
    colour_ = colour;
    update();
}

void ScrollbarView::set_target(ScrollTarget target) {
    const auto content = [](const ScrollTarget& of) {
        const auto* list = std::get_if<ListTarget>(&of);
        return list && list->heights ? list->heights->prefix(list->heights->size()) : -1.0f;
    };
    // Rows that moved ask for their own paint, which draws the strip over them; a content of
    // another length moves the thumb though no row on show moved.
    const bool resized = content(target) != content(target_);
    target_ = std::move(target);
    if (resized)
        update();
}

void ScrollbarView::place() {
    if (!parentWidget())
        return;
    const int strip = static_cast<int>(scrollbar_strip_width);
    const QRect wanted(parentWidget()->width() - strip, 0, strip, parentWidget()->height());
    // A strip that moves or changes size is painted again by the move itself; one that stays
    // is painted when its list asks.
    const bool moved = geometry() != wanted;
    setGeometry(wanted);
    raise();
    if (moved)
        update();
}

void ScrollbarView::paintEvent(QPaintEvent*) {
    const ScrollbarBounds bounds{0.0f, 0.0f, static_cast<float>(width()),
                                 static_cast<float>(height())};
    const ScrollbarFrame frame =
        render_scrollbar(state_, target_, bounds, std::chrono::steady_clock::now());
    if (frame.another_frame && !frame_timer_.isActive())
        frame_timer_.start(frame.next_frame_in);
    if (!state_.thumb_visible || frame.opacity <= 0.0f)
        return;
    QPainter painter(this);
    QColor colour = QColor::fromRgb(colour_);
    colour.setAlphaF(frame.opacity);
    painter.fillRect(
        QRectF(scrollbar_thumb_inset, state_.thumb_top, scrollbar_thumb_width, state_.thumb_length),
        colour);
}

void ScrollbarView::enterEvent(QEnterEvent*) {
    scrollbar_hover(state_, true, std::chrono::steady_clock::now());
    update();
}

void ScrollbarView::leaveEvent(QEvent*) {
    scrollbar_hover(state_, false, std::chrono::steady_clock::now());
    update();
}

void ScrollbarView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    if (scrollbar_mouse_down(state_, target_, static_cast<float>(event->position().y()))) {
        if (scrolled_)
            scrolled_();
        update();
    }
    event->accept();
}

// Qt keeps sending moves to the pressed widget while the button is held, so a drag goes on
// when the pointer leaves the strip.
void ScrollbarView::mouseMoveEvent(QMouseEvent* event) {
    if (scrollbar_drag(state_, static_cast<float>(event->position().y()))) {
        if (scrolled_)
            scrolled_();
        update();
    }
}

void ScrollbarView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && scrollbar_mouse_up(state_))
        update();
}

} // namespace pomeli
