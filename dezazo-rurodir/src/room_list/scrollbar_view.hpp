// The widget of one of the program's own scrollbars: a 14 px strip laid over the right edge of
// a list, painting the thumb from its ScrollbarState and turning pointer events into scrolls.
#pragma once

#include "dezazo-rurodir/src/room_list/scrollbar.hpp"
#include "dezazo-rurodir/src/theme/palette.hpp"

#include <QTimer>
#include <QWidget>

#include <functional>

namespace pomeli {

class ScrollbarView : public QWidget {
    Q_OBJECT
  public:
    // scrolled runs after a press or drag moved the target, so the owner can lay out its rows.
    ScrollbarView(QWidget* parent, ScrollTarget target, std::function<void()> scrolled);

    void set_colour(Rgb colour);
    // Follows a list whose rows were measured or spliced anew, keeping the thumb's fade.
    void set_target(ScrollTarget target);
    const ScrollbarState& state() const { return state_; }
    // Whether the strip waits to draw another frame of its thumb.
    bool frame_due() const { return frame_timer_.isActive(); }
    // Places the strip at the parent's right edge, full height.
    void place();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    ScrollbarState state_;
    ScrollTarget target_;
    std::function<void()> scrolled_;
    Rgb colour_ = 0x46604E;
    QTimer frame_timer_;
};

} // namespace pomeli
