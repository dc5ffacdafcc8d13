// The notifications panel the window shows in place of everything else while it is open: a
// header with its title and the close button, then the three option lines with their keys and,
// while the desktop's notification service is missing or failed, a note that says so. Drawn
// anew on every render; its keys go on to the window, which knows the letters of the lines.
#pragma once

#include "dezazo-rurodir/src/panels/notification_option_row.hpp"
#include "dezazo-rurodir/src/theme/palette.hpp"

#include <QWidget>

#include <array>
#include <functional>
#include <vector>

class QScrollArea;

namespace pomeli {

class Element;

struct NotificationsPanelInputs {
    // In their order on screen: desktop notifications, the selected room, the count.
    std::vector<NotificationOption> lines;
    bool service_down = false;
    Palette palette{};
};

struct NotificationsPanelListeners {
    std::function<void()> close;
    NotificationOptionClick option;
};

class NotificationsPanelView : public QWidget {
    Q_OBJECT
  public:
    explicit NotificationsPanelView(QWidget* parent = nullptr);

    void set_listeners(NotificationsPanelListeners listeners);
    void render(const NotificationsPanelInputs& inputs);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void place();

    NotificationsPanelListeners listeners_;
    Palette palette_{};
    Element* title_;
    Element* close_;
    QScrollArea* scroll_;
    QWidget* content_;
    std::array<Element*, 3> rows_{};
    std::array<int, 3> row_heights_{};
    Element* note_;
};

} // namespace pomeli
