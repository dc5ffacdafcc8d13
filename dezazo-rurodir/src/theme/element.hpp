// A small painted element of the window: an element id as its object name, a paint function
// and click listeners that the view sets each time it draws, so they hold the values of that
// drawing. A click on an element without a listener goes on to its parent.
#pragma once

#include "dezazo-rurodir/src/theme/palette.hpp"

#include <QFont>
#include <QWidget>

#include <functional>

class QPainter;

namespace pomeli {

class Element : public QWidget {
    Q_OBJECT
  public:
    Element(QWidget* parent, const QString& id);

    std::function<void(QPainter&)> paint;
    // Left button pressed and released over the element.
    std::function<void()> on_click;
    // Right button pressed over the element, with the pointer's window position.
    std::function<void(QPoint)> on_right_press;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
};

QColor to_colour(Rgb rgb);
// The window's font family at a pixel size and weight.
QFont ui_font(int pixel_size, int weight = QFont::Normal);
// Every run of white space replaced by one space, as server names and previews are shown.
QString collapse_white_space(const QString& text);

} // namespace pomeli
