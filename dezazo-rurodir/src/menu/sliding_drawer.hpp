// The drawer that slides in from the window's left edge over a dimmed backdrop: a 280 px
// panel around content its caller builds, and a close action for a press on the backdrop.
#pragma once

#include "dezazo-rurodir/src/theme/palette.hpp"

#include <QVariantAnimation>
#include <QWidget>

#include <functional>

namespace pomeli {

inline constexpr int drawer_width = 280;
inline constexpr int drawer_slide_ms = 140;

// The panel's left offset at a time into the slide: -280 px at the start, 0 from 140 ms on.
int drawer_offset(int elapsed_ms);

class SlidingDrawer : public QWidget {
    Q_OBJECT
  public:
    // `scrim_id` names the backdrop, which covers the parent.
    SlidingDrawer(QWidget* parent, const QString& scrim_id);

    // The content fills the panel; the drawer takes it over.
    void set_content(QWidget* content);
    void set_panel_colour(Rgb colour);
    // A press on the backdrop, outside the panel.
    std::function<void()> on_backdrop_press;

    // Shows the drawer and starts the slide; the slide stops by itself once the panel rests.
    void slide_in();
    // Hides it at once.
    void slide_out();
    QWidget& panel() { return *panel_; }
    bool sliding() const { return animation_.state() == QAbstractAnimation::Running; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void place_panel(int offset);

    QWidget* panel_;
    QWidget* content_ = nullptr;
    QVariantAnimation animation_;
    int offset_ = 0;
};

} // namespace pomeli
