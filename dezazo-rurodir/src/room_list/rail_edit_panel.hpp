// The rail edit panel "rail-edit-panel", the content of the rail's edit drawer: the header with
// "Gruppi", "Crea" and "Chiudi", and the painted list "rail-edit-list" of the account's spaces
// with their drop slots, grips and show/hide buttons. Rows are dragged with a private MIME type
// and the list scrolls by itself while a drag nears its edges.
#pragma once

#include "dezazo-rurodir/src/room_list/rail_layout.hpp"
#include "dezazo-rurodir/src/theme/palette.hpp"

#include <QTimer>
#include <QWidget>

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

class QMimeData;

namespace pomeli {

class Element;

inline constexpr int rail_edit_row_height = 44;
inline constexpr int rail_edit_slot_height = 2;
inline constexpr char rail_drag_mime[] = "application/x-pomeli-rail-row";

struct RailEditInputs {
    std::vector<RailEntry> rows; // every space of the rail, hidden ones included
    std::size_t cursor = 0;      // clamped to the last row
    bool panel_focused = false;
    Theme theme = Theme::light;
};

struct RailEditListeners {
    std::function<void()> close;
    std::function<void()> new_group;
    std::function<void(std::size_t row)> row_click;
    std::function<void(std::size_t row)> hide_click;
    std::function<void(std::size_t row, std::size_t slot)> drop;
};

// A row's drag payload: the row's index, the theme of its ghost and its label.
QMimeData* rail_drag_payload(std::size_t row, Theme theme, const QString& label);
std::optional<std::size_t> rail_drag_row(const QMimeData& data);
// The ghost drawn under the pointer during a drag.
QPixmap render_rail_drag(const QString& label, Theme theme, const Palette& palette);

class RailEditPanel : public QWidget {
    Q_OBJECT
  public:
    explicit RailEditPanel(QWidget* parent = nullptr);

    void set_listeners(RailEditListeners listeners);
    void render(const RailEditInputs& inputs, const Palette& palette);
    QWidget& list();
    // In the list's coordinates, as last laid out.
    QRect row_rect(std::size_t row) const;
    QRect hide_button_rect(std::size_t row) const;
    QRect end_slot_rect() const;
    // The slot a drop at this list point lands on.
    std::size_t slot_at(QPoint point) const;
    float autoscroll_speed() const { return speed_; }
    int scroll_offset() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    class RowList;
    void lay_out();
    void autoscroll_tick();
    void set_drag_speed(float speed);

    RailEditInputs inputs_;
    Palette palette_{};
    RailEditListeners listeners_;
    Element* header_;
    Element* groups_;
    Element* close_;
    RowList* list_;
    // The drag autoscroll: pixels per 16 ms tick, positive towards the top; the timer runs
    // only while the speed is not 0 and a drag is over the list.
    float speed_ = 0.0f;
    QTimer autoscroll_;
};

} // namespace pomeli
