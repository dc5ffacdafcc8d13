// The room list's scrolled area of rows, shared by the column's widget code and its painting.
#pragma once

#include "dezazo-rurodir/src/room_list/room_list_column.hpp"

#include <functional>
#include <memory>

namespace pomeli {

// The height of one entry of the narrow layout's space list.
constexpr int space_row_height = 32;

// The scrolled area of room rows: takes the wheel and the room list's keyboard focus.
class RoomListColumn::RowsView : public QWidget {
  public:
    RowsView(QWidget* parent, std::shared_ptr<ScrollHandle> scroll, std::function<void()> scrolled);

    QString empty_text;
    Rgb empty_colour = 0;
    Rgb background = 0xFFFFFF;

  protected:
    void wheelEvent(QWheelEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    std::shared_ptr<ScrollHandle> scroll_;
    std::function<void()> scrolled_;
};

} // namespace pomeli
