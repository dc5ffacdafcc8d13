// The menu drawer's content column: the active account's profile, the accounts and commands of
// the menu list (or the settings page in its place) and the program's name; and the dialog that
// asks before an account is removed. Both draw from inputs the window gives them and hand every
// click to the window's listeners.
#pragma once

#include "dezazo-rurodir/src/menu/menu_state.hpp"
#include "dezazo-rurodir/src/theme/palette.hpp"
#include "dezazo-rurodir/src/theme/window_rules.hpp"

#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QScrollArea;

namespace pomeli {

class Element;
struct AvatarStore;

struct MenuDrawerInputs {
    Palette palette{};
    // The active account's profile, when known, and the window's avatar pictures its avatar is
    // looked up in.
    std::optional<SessionIdentity> profile;
    const AvatarStore* avatars = nullptr;
    std::vector<AccountRow> rows;
    bool signed_in = false;
    std::size_t cursor = 0;
    bool settings_open = false;
    std::optional<AccountNotice> notice;
};

struct MenuDrawerListeners {
    std::function<void(AccountId)> switch_to;
    std::function<void(AccountId)> arm_removal;
    std::function<void(MenuCommand)> command;
};

inline constexpr std::string_view text_program_version = "Pomeli 0.1.0";

class MenuDrawer : public QWidget {
    Q_OBJECT
  public:
    explicit MenuDrawer(QWidget* parent = nullptr);

    void set_listeners(MenuDrawerListeners listeners) { listeners_ = std::move(listeners); }
    void render(const MenuDrawerInputs& inputs);
    // Where the settings page goes while the body shows it.
    QWidget& settings_host() { return *settings_host_; }
    // Keeps the entry under the keyboard cursor in view.
    void scroll_to_cursor();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void render_profile(const MenuDrawerInputs& inputs);
    void render_list(const MenuDrawerInputs& inputs);
    void layout_list();
    Element* pooled(std::size_t index);

    MenuDrawerListeners listeners_;
    Element* profile_;
    QScrollArea* body_;
    QWidget* list_;
    QWidget* settings_host_;
    Element* footer_;
    // The list's entries: account rows, then the commands shown; their remove buttons.
    std::vector<Element*> entries_;
    std::vector<Element*> remove_buttons_;
    std::vector<int> entry_heights_;
    std::size_t shown_entries_ = 0;
    std::optional<std::size_t> cursor_entry_;
    bool profile_shown_ = false;
};

struct RemovalDialogInputs {
    Palette palette{};
    AccountRow row;
};

// The full-window layer with the removal dialog; a press outside the dialog cancels.
class RemovalLayer : public QWidget {
    Q_OBJECT
  public:
    explicit RemovalLayer(QWidget* parent);

    std::function<void()> on_cancel;
    std::function<void()> on_confirm;
    void render(const RemovalDialogInputs& inputs);

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void place_dialog();

    Element* dialog_;
    Element* cancel_;
    Element* confirm_;
    int dialog_height_ = 0;
};

} // namespace pomeli
