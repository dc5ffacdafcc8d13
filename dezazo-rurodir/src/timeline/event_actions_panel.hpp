// The chat column's event actions panel: the note above a wrapping row of action buttons. It
// is also the event actions' keyboard focus, which the button under its cursor shows; the
// cursor starts on "close" or "cancel-redact".
// Every click goes to the listener with the panel as it was drawn.
#pragma once

#include "dezazo-rurodir/src/theme/palette.hpp"
#include "dezazo-rurodir/src/timeline/event_actions.hpp"

#include <QWidget>

#include <functional>
#include <optional>
#include <string_view>

namespace pomeli {

class Element;

using EventActionListener = std::function<void(const EventActionsView& drawn, std::string_view id)>;

class EventActionsPanel : public QWidget {
    Q_OBJECT
  public:
    explicit EventActionsPanel(QWidget* parent);

    void set_listener(EventActionListener listener);
    // Draws the panel; hidden without a view. `probe`: every button paint writes its line.
    void render(const std::optional<EventActionsView>& view, const Palette& palette, bool probe);
    // The ID of the button under the keyboard cursor; empty while hidden.
    std::string_view cursor_id() const;
    // The height the panel takes at this width: nothing while it is hidden.
    int height_for(int width) const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    // Arrows and tab move the keyboard cursor among the available buttons; enter and space
    // press the one under it.
    void keyPressEvent(QKeyEvent* event) override;
    bool focusNextPrevChild(bool next) override;

  private:
    void move_cursor(bool forward);
    Element* button(std::string_view id);
    void lay_out();

    std::optional<EventActionsView> view_;
    Palette palette_{};
    EventActionListener listener_;
    std::vector<QSize> sizes_; // of the view's buttons, in its order
    std::size_t cursor_ = 0;   // index into the view's entries
    bool probe_ = false;
};

} // namespace pomeli
