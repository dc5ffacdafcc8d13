// The window's side of the preferences: the settings page's listeners, the night-theme task,
// the desktop's accent and colour scheme, and the open room's view preferences.
#include "dezazo-rurodir/src/app/main_window.hpp"

#include "dezazo-rurodir/src/app/settings_actions.hpp"
#include "dezazo-rurodir/src/menu/menu_drawer.hpp"
#include "dezazo-rurodir/src/settings/desktop_query.hpp"
#include "dezazo-rurodir/src/settings/settings_page.hpp"
#include "dezazo-rurodir/src/theme/element.hpp"

#include <QApplication>

#include <ctime>

namespace pomeli {
namespace {

constexpr int night_task_period_ms = 60 * 1000;

int hour_now() {
    return local_hour(std::time(nullptr));
}

// The night theme's step matters only while the theme can change without the user: by the
// clock, or by the desktop's appearance.
bool night_task_matters(const Settings& settings) {
    return settings.auto_night != AutoNight::off || !settings.theme;
}

} // namespace

void MainWindow::start_preferences() {
    settings_page_->set_listeners(SettingsPageListeners{
        .toggle_debug =
            [this] {
                toggle_debug(shell_);
                preferences_changed();
            },
        .toggle_read_receipts =
            [this] {
                toggle_read_receipts(shell_);
                preferences_changed();
            },
        .toggle_hide_deleted =
            [this] {
                toggle_hide_deleted(shell_);
                preferences_changed();
            },
        .toggle_system_accent =
            [this] {
                if (toggle_system_accent(shell_))
                    ask_desktop_accent();
                preferences_changed();
            },
        .choose_theme =
            [this](Theme t) {
                choose_theme(shell_, t, hour_now());
                preferences_changed();
            },
        .choose_accent =
            [this](AccentColor a) {
                choose_accent(shell_, a);
                preferences_changed();
            },
        .choose_icon =
            [this](AppIcon i) {
                choose_icon(shell_, i);
                preferences_changed();
            },
        .set_auto_night =
            [this](AutoNight mode) {
                set_auto_night(shell_, mode, hour_now());
                if (appearance_follows_desktop())
                    ask_desktop_scheme();
                preferences_changed();
            },
        .set_font =
            [this](FontChoice font) {
                pomeli::set_font(shell_, font);
                // Widgets that draw with the application's font take the new family too.
                QApplication::setFont(ui_font(text_size_px));
                preferences_changed();
            },
        .move_cursor =
            [this](bool forward) {
                move_settings_cursor(shell_, forward);
                request_redraw();
            },
        .flip_row =
            [this] {
                flip_settings_row(shell_);
                preferences_changed();
            },
        .close = [this] { set_settings_open(false); },
    });

    night_theme_.setSingleShot(true);
    night_theme_.setInterval(night_task_period_ms);
    connect(&night_theme_, &QTimer::timeout, this, [this] {
        night_theme_tick();
        if (appearance_follows_desktop())
            ask_desktop_scheme();
        if (night_task_matters(shell_.settings))
            night_theme_.start();
    });
    if (night_task_matters(shell_.settings))
        night_theme_.start();
    if (!shell_.settings.accent)
        ask_desktop_accent();
    if (appearance_follows_desktop())
        ask_desktop_scheme();
}

void MainWindow::set_settings_open(bool open) {
    // The page shows only in the drawer's body: opening it brings the drawer with it.
    if (open && !shell_.menu.open)
        set_menu_open(true);
    pomeli::set_settings_open(shell_, open);
    render();
    if (open)
        settings_page_->focus_page();
    else
        menu_drawer_->setFocus(Qt::OtherFocusReason);
}

bool MainWindow::desktop_query_running() const {
    return accent_query_ != nullptr || scheme_query_ != nullptr;
}

bool MainWindow::appearance_follows_desktop() const {
    return !shell_.settings.theme || shell_.settings.auto_night == AutoNight::system;
}

// Every change of the settings ends here: the night task runs only while it can change
// something, and the window draws the change.
void MainWindow::preferences_changed() {
    if (!night_task_matters(shell_.settings))
        night_theme_.stop();
    else if (!night_theme_.isActive())
        night_theme_.start();
    request_redraw();
}

void MainWindow::ask_desktop_accent() {
    // One question at a time; a second switch-on while the first is asked waits for its answer.
    if (accent_query_)
        return;
    accent_query_ = new DesktopQuery(
        "accent-color",
        [this](std::optional<std::string> output) {
            accent_query_->deleteLater();
            accent_query_ = nullptr;
            const auto accent =
                output ? accent_of_gsettings_output(*output) : std::optional<AccentColor>();
            if (apply_system_accent(shell_, accent))
                request_redraw();
        },
        desktop_query_limit, this);
}

void MainWindow::ask_desktop_scheme() {
    if (scheme_query_)
        return;
    scheme_query_ = new DesktopQuery(
        "color-scheme",
        [this](std::optional<std::string> output) {
            scheme_query_->deleteLater();
            scheme_query_ = nullptr;
            set_desktop_dark(output ? dark_of_gsettings_output(*output) : std::nullopt);
        },
        desktop_query_limit, this);
}

void MainWindow::apply_room_prefs() {
    if (!shell_.timeline || !shell_.timeline_room)
        return;
    const RoomViewPrefs prefs = room_view_prefs(shell_, *shell_.timeline_room);
    timeline_refilter_status(*shell_.timeline, prefs.hide_status);
    timeline_refilter_deleted(*shell_.timeline, prefs.hide_deleted);
}

void MainWindow::render_settings(const Palette& palette) {
    // The page lives in the menu drawer's body, in place of the menu list.
    if (!shell_.settings_open || !shell_.menu.open || signin_) {
        settings_page_->hide();
        return;
    }
    settings_page_->setGeometry(settings_page_->parentWidget()->rect());
    settings_page_->render(SettingsPageInputs{.settings = shell_.settings,
                                              .effective_theme = shell_.effective_theme,
                                              .current_accent = current_accent(),
                                              .cursor = shell_.settings_cursor,
                                              .palette = palette});
    settings_page_->show();
}

} // namespace pomeli
