// A small painted element of the window: an element id as its object name, a paint function
// and click listeners that the view sets each time it draws, so they hold the values of that
// drawing. A click on an element without a listener goes on to its parent. A view that sets
// the paint function through draw() names what the drawing shows, and the element is painted
// again only when that changed.
#pragma once

#include "dezazo-rurodir/src/theme/palette.hpp"

#include <QFont>
#include <QWidget>

#include <functional>
#include <memory>
#include <utility>

class QPainter;

namespace pomeli {

class Element : public QWidget {
    Q_OBJECT
  public:
    Element(QWidget* parent, const QString& id);

    std::function<void(QPainter&)> paint;
    // Sets the paint function and asks for a paint when `shown` differs from what the element
    // was last drawn with: `shown` holds every value the function draws from besides the
    // element's size, focus and font, whose changes ask for paints of their own.
    template <class Shown> void draw(Shown shown, std::function<void(QPainter&)> paint_with) {
        paint = std::move(paint_with);
        const auto* drawn = dynamic_cast<const DrawnAs<Shown>*>(drawn_.get());
        if (drawn && drawn->shown == shown)
            return;
        drawn_ = std::make_unique<DrawnAs<Shown>>(std::move(shown));
        update();
    }
    // Left button pressed and released over the element.
    std::function<void()> on_click;
    // Right button pressed over the element, with the pointer's window position.
    std::function<void(QPoint)> on_right_press;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    struct Drawn {
        virtual ~Drawn() = default;
    };
    template <class Shown> struct DrawnAs final : Drawn {
        explicit DrawnAs(Shown s) : shown(std::move(s)) {}
        Shown shown;
    };
    std::unique_ptr<Drawn> drawn_;
};

QColor to_colour(Rgb rgb);
// The window's font family at a pixel size and weight.
QFont ui_font(int pixel_size, int weight = QFont::Normal);
// The colour emoji font first: the text fonts carry plain outlines for many emoji, which Qt would
// otherwise pick over the colour ones.
QFont emoji_font(int pixel_size);
// The whole pixels a line of `text` takes in `font`. The advance is rounded up: a box one
// fraction of a pixel short of the text has it cut with an ellipsis.
int text_advance(const QFont& font, const QString& text);
// Every run of white space replaced by one space, as server names and previews are shown.
QString collapse_white_space(const QString& text);

} // namespace pomeli
