// The room edit dialog as the window shows it: the dimming layer "room-edit-layer" over the whole
// window and, centred on it, "room-edit-dialog" with the title, the name and topic fields, the
// image button, the failure line and the cancel and save buttons. Drawn from the shell's
// `RoomEditState` on every render; its clicks and keys go to the window's listeners.
#pragma once

#include "dezazo-rurodir/src/panels/room_edit.hpp"
#include "dezazo-rurodir/src/theme/palette.hpp"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace pomeli {

class Element;
class LoginField;

struct RoomEditListeners {
    std::function<void()> cancel;
    std::function<void()> pick_avatar;
    std::function<void()> submit;
    // Every change of a field's text: the window draws again (the failure line reads the name).
    std::function<void()> changed;
};

class RoomEditView : public QWidget {
  public:
    explicit RoomEditView(QWidget* parent = nullptr);
    ~RoomEditView() override;

    void set_listeners(RoomEditListeners listeners);
    // Shows the dialog for `state`, or hides it when there is none. A new opening gets new fields
    // filled with the room's name and topic, and the name field takes the keyboard. True when
    // the dialog just went while the keyboard was in it, so the window gives the keyboard a home.
    bool render(const RoomEditState* state, const Palette& palette);

    // The fields' texts as they show them; empty while no dialog is shown.
    std::string name_text() const;
    std::string topic_text() const;
    LoginField* name_field() const { return name_; }
    LoginField* topic_field() const { return topic_; }
    QWidget& dialog_box();

    // The dialog's keys: the action a key asks for is handed to the listeners; true when the key
    // was the dialog's.
    bool handle_key(std::string_view key, bool shift);
    void focus_stop(RoomEditStop stop);
    std::optional<RoomEditStop> focused_stop() const;

  protected:
    // The layer: a dimmed window; a click on it, outside the box, cancels.
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    class Box;
    void drop_fields();

    RoomEditListeners listeners_;
    Box* box_;
    Element* title_;
    Element* avatar_;
    Element* failure_;
    Element* cancel_;
    Element* submit_;
    LoginField* name_ = nullptr;
    LoginField* topic_ = nullptr;
    // The opening the fields were made for.
    std::uint64_t opening_ = 0;
};

} // namespace pomeli
