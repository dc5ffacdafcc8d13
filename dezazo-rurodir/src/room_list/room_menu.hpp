// The room menu "room-menu": the small context menu a right press on a room row opens, with
// "Segna come letto", "Segna come non letto" and "Esci" (which asks "Uscire?" before it leaves).
// It draws what the window hands it and passes every click to the window's listeners.
#pragma once

#include "dezazo-rurodir/src/theme/palette.hpp"

#include <QWidget>

#include <functional>

namespace pomeli {

class Element;

struct RoomMenuListeners {
    // Item 0 marks the room read, item 1 unread.
    std::function<void(int item)> mark;
    std::function<void()> leave;
};

class RoomMenu : public QWidget {
    Q_OBJECT
  public:
    explicit RoomMenu(QWidget* parent);

    void set_listeners(RoomMenuListeners listeners);
    // Draws the menu anchored at `anchor` (window coordinates), kept 8 px inside the window.
    void render(QPoint anchor, bool leave_armed, const Palette& palette);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    Palette palette_{};
    RoomMenuListeners listeners_;
    Element* items_[2];
    Element* leave_;
};

// Where a menu of `size` opened at `anchor` lies in a window of `window`: at the anchor, moved
// back so it stays at least 8 px inside every edge (the top left edge winning when it cannot).
QRect room_menu_geometry(QPoint anchor, QSize size, QSize window);

} // namespace pomeli
