// The groups dialog "groups-dialog" on its dimming layer "groups-layer": the group chips, the
// name field, "Crea", "Rinomina" and "Elimina", the rooms with their check marks for the picked
// group, the failure line and "Chiudi". It draws what the window hands it and passes every
// click and its two keys to the window's listeners.
#pragma once

#include "dezazo-rurodir/src/theme/palette.hpp"

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QScrollArea;

namespace pomeli {

class Element;
class LoginField;

struct GroupsDialogRoom {
    std::string room_id;
    std::string name;
    // The room carries the picked group.
    bool checked = false;
};

struct GroupsDialogInputs {
    std::vector<std::string> tags;
    std::string group;
    std::vector<GroupsDialogRoom> rooms;
    bool busy = false;
    bool failed = false;
};

struct GroupsDialogListeners {
    std::function<void(const std::string& tag)> pick;
    std::function<void()> create;
    std::function<void()> rename;
    std::function<void()> remove;
    // The row's room and the state it asks for: the opposite of its check mark.
    std::function<void(const std::string& room_id, bool add)> toggle_room;
    // "Chiudi", the layer around the dialog and escape.
    std::function<void()> close;
};

class GroupsLayer : public QWidget {
    Q_OBJECT
  public:
    explicit GroupsLayer(QWidget* parent);

    void set_listeners(GroupsDialogListeners listeners);
    // Lays the layer over its parent and draws the dialog in it.
    void render(const GroupsDialogInputs& inputs, const Palette& palette);
    LoginField& name_field() { return *name_; }
    // A new, empty name field in place of the old one, whose text is wiped; it keeps the
    // keyboard when the old one had it.
    void renew_name_field();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    class Dialog;
    void layout_dialog();
    Element* pooled(std::vector<Element*>& pool, QWidget* parent, const QString& id,
                    std::size_t index);

    GroupsDialogListeners listeners_;
    GroupsDialogInputs inputs_;
    Palette palette_{};
    Dialog* dialog_;
    Element* title_;
    QWidget* chips_host_;
    std::vector<Element*> chips_;
    LoginField* name_;
    Element* create_;
    Element* rename_;
    Element* delete_;
    QScrollArea* rooms_scroll_;
    QWidget* rooms_host_;
    std::vector<Element*> rooms_;
    Element* failure_;
    Element* close_;
};

// How high the dialog may grow in a window `window_height` high: 520 px, less in a window
// lower than 568 px so that 24 px stay free above and below it.
int groups_dialog_max_height(int window_height);

} // namespace pomeli
