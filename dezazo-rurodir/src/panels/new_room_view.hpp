// The new-chat, new-room and join dialog on screen: a dimming layer over the whole window with
// the dialog box in its centre, drawn afresh from the shell's `NewRoomDialog` at every render.
// Its clicks and keys go to the listeners the window sets; it changes no state itself.
#pragma once

#include "dezazo-rurodir/src/panels/new_room_dialog.hpp"
#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/theme/palette.hpp"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QKeyEvent;
class QScrollArea;

namespace pomeli {

struct AvatarStore;
class LoginField;

// What the dialog's handler made of a key: taken, left alone by the open dialog (which keeps
// it, being modal), or arrived after the dialog closed and before the layer went.
enum class DialogKey : std::uint8_t { taken, left, closed };

struct NewRoomListeners {
    std::function<void()> close; // the layer and the cancel button
    std::function<void()> submit;
    std::function<void()> toggle_public;
    std::function<void(engine::UserSearchScope)> scope;
    std::function<void(std::size_t)> choose_room; // a directory row
    std::function<void(std::size_t)> choose_user; // a user row
    // A field's text as shown, after every change.
    std::function<void(std::size_t, std::string)> field_changed;
    // The dialog's own keys, by `new_room_key_name` (empty for the others), before its fields
    // see them.
    std::function<DialogKey(std::string_view, bool shift)> key;
};

// The one letter on a user row's placeholder avatar: the first character of the display name
// (else the user ID) after its leading at signs, in upper case; empty when nothing remains.
QString new_chat_hit_letter(const HitRow& row);

// A key by the name the dialog's handler knows it, or empty for a key it never handles.
std::string_view new_room_key_name(const QKeyEvent& event);

class NewRoomLayer : public Element {
  public:
    explicit NewRoomLayer(QWidget* parent);
    ~NewRoomLayer() override;

    void set_listeners(NewRoomListeners listeners);
    // Brings the layer up to the dialog; a new opening gets new, empty fields and the first one
    // takes the keyboard.
    void render(const NewRoomDialog& dialog, const Palette& palette, const AvatarStore& avatars);
    // The layer goes with its fields; their text is wiped.
    void close();

    // The dialog's element that holds the keyboard, and moving it there.
    NewRoomFocus focused() const;
    void focus(NewRoomFocus target);
    LoginField* field(std::size_t index) const;

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    DialogKey dialog_key(const QKeyEvent& event);
    void make_fields(const NewRoomDialog& dialog);
    void drop_fields();
    Element* pooled(std::vector<Element*>& pool, std::size_t index, QWidget* parent,
                    const QString& id);

    NewRoomListeners listeners_;
    std::optional<std::uint64_t> serial_;
    Element* dialog_;
    Element* title_;
    std::vector<LoginField*> fields_;
    QScrollArea* room_hits_;
    QWidget* room_hits_content_;
    std::vector<Element*> room_rows_;
    Element* scope_;
    Element* scope_same_;
    Element* scope_all_;
    std::vector<Element*> user_rows_;
    Element* status_;
    Element* public_;
    Element* error_;
    Element* empty_;
    Element* cancel_;
    Element* submit_;
};

} // namespace pomeli
