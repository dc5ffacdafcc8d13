// The sliding drawer's backdrop, panel and slide.
#include "dezazo-rurodir/src/menu/sliding_drawer.hpp"

#include "dezazo-rurodir/src/theme/element.hpp"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace pomeli {

// Slides the panel by letting a linear animation count milliseconds from 0 to drawer_slide_ms and
// turning each value into a left offset here: at 70 ms that is -280 * 70 / 140 = -140. place_panel
// applies every offset and keeps it in offset_, so a resize can lay the panel and its content out
// again without moving the slide. slide_out has no animation of its own.
int drawer_offset(int elapsed_ms) {
    const int t = std::clamp(elapsed_ms, 0, drawer_slide_ms);
    return -drawer_width * (drawer_slide_ms - t) / drawer_slide_ms;
}

SlidingDrawer::SlidingDrawer(QWidget* parent, const QString& scrim_id) : QWidget(parent) {
    setObjectName(scrim_id);
    setAttribute(Qt::WA_NoSystemBackground);
    panel_ = new QWidget(this);
    panel_->setObjectName("drawer-panel");
    panel_->setAutoFillBackground(true);
    animation_.setStartValue(0);
    animation_.setEndValue(drawer_slide_ms);
    animation_.setDuration(drawer_slide_ms);
    animation_.setEasingCurve(QEasingCurve::Linear);
    connect(&animation_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { place_panel(drawer_offset(value.toInt())); });
    hide();
}

void SlidingDrawer::set_content(QWidget* content) {
    content_ = content;
    content_->setParent(panel_);
    content_->setGeometry(panel_->rect());
    content_->show();
}

void SlidingDrawer::set_panel_colour(Rgb colour) {
    QPalette background = panel_->palette();
    background.setColor(QPalette::Window, to_colour(colour));
    panel_->setPalette(background);
}

void SlidingDrawer::slide_in() {
    if (parentWidget())
        setGeometry(parentWidget()->rect());
    // The panel goes off the left edge before show(), so the first painted frame does not have it
    // at its old offset.
    place_panel(drawer_offset(0));
    show();
    raise();
    // start() does nothing on a running animation, so the stop is what makes a second call restart
    // the slide.
    animation_.stop();
    animation_.start();
}

void SlidingDrawer::slide_out() {
    animation_.stop();
    hide();
}

void SlidingDrawer::place_panel(int offset) {
    offset_ = offset;
    panel_->setGeometry(offset, 0, drawer_width, height());
    if (content_)
        content_->setGeometry(panel_->rect());
}

void SlidingDrawer::resizeEvent(QResizeEvent*) {
    place_panel(offset_);
}

void SlidingDrawer::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, 102));
}

void SlidingDrawer::mousePressEvent(QMouseEvent* event) {
    // Presses inside the panel stop at its widgets; only the backdrop itself closes.
    event->accept();
    if (event->button() != Qt::LeftButton ||
        panel_->geometry().contains(event->position().toPoint()))
        return;
    // The action is copied first, so it may replace on_backdrop_press while it runs.
    if (auto close = on_backdrop_press)
        close();
}

} // namespace pomeli
