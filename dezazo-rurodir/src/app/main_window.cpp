// The shell's Qt window: its timers, the composition of its columns in both layouts, focus
// reconciliation and the listeners the columns call.
#include "dezazo-rurodir/src/app/main_window.hpp"

#include "dezazo-rurodir/src/app/legacy_profile.hpp"
#include "dezazo-rurodir/src/app/program_dirs.hpp"
#include "dezazo-rurodir/src/app/pump_alarm.hpp"
#include "dezazo-rurodir/src/app/shell_commands.hpp"
#include "dezazo-rurodir/src/composer/composer_widget.hpp"
#include "dezazo-rurodir/src/menu/menu_drawer.hpp"
#include "dezazo-rurodir/src/panels/room_details_view.hpp"
#include "dezazo-rurodir/src/room_list/rail_edit_panel.hpp"
#include "dezazo-rurodir/src/room_list/rail_widget.hpp"
#include "dezazo-rurodir/src/settings/settings_page.hpp"
#include "dezazo-rurodir/src/signin/signin_view.hpp"
#include "dezazo-rurodir/src/theme/qt_text.hpp"
#include "dezazo-rurodir/src/theme/window_rules.hpp"
#include "dezazo-rurodir/src/timeline/thread_panel_view.hpp"
#include "dezazo-rurodir/src/timeline/timeline_view.hpp"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>

#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <utility>

namespace pomeli {
namespace {

constexpr std::string_view text_no_room = "Nessuna stanza";
constexpr std::string_view text_title = "Pomeli";

} // namespace

// Qt 6.4 has no colour-scheme query; the desktop's palette lightness stands in for it.
static bool desktop_is_dark() {
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

void MainWindow::set_desktop_dark(std::optional<bool> scheme_dark) {
    scheme_dark_ = scheme_dark;
    // Either sign of a dark desktop counts: a palette some desktops never darken, or a colour
    // scheme other desktops never set.
    shell_.system_dark = desktop_is_dark() || scheme_dark_.value_or(false);
    night_theme_tick();
}

static ShellEnvironment desktop_environment() {
    return ShellEnvironment{local_hour(std::time(nullptr)), desktop_is_dark()};
}

static Shell shell_of_launch(ShellLaunch& launch) {
    return new_shell(launch, desktop_environment());
}

MainWindow::MainWindow(ShellLaunch launch, QWidget* parent)
    : MainWindow(shell_of_launch(launch), parent) {}

MainWindow::MainWindow(Shell shell, QWidget* parent) : QWidget(parent), shell_(std::move(shell)) {
    setObjectName("main-window");
    setWindowTitle(to_qstring(text_title));
    setMinimumSize(window_minimum_size);
    setFocusPolicy(Qt::ClickFocus);
    room_list_ = new RoomListColumn(this, *this);
    chat_ = new ChatColumn(this);
    chat_->set_listeners(ChatColumnListeners{
        .back_to_rooms = [this] { back_to_rooms(); },
        .load_history = [this] { request_older_history(); },
        .files_dropped =
            [this](const QStringList& paths) { composer_widget_->attach_paths(paths); },
        .timeline_changed = [this] { request_redraw(); },
        .event_action = [this](const EventActionsView& drawn,
                               std::string_view id) { on_event_action(drawn, id); },
        .room_info = [this](std::uint64_t identifier) { on_room_info_click(identifier); },
    });
    thread_ = new ThreadPanelView(this);
    thread_->hide();
    thread_->set_listeners(ThreadPanelListeners{
        .close =
            [this] {
                shell_.thread_panel.reset();
                request_redraw();
            },
        .reply =
            [this](std::size_t index) {
                if (!shell_.thread_panel || index >= shell_.thread_panel->rows.size())
                    return;
                choose_thread_reply_target(*shell_.thread_panel, shell_.thread_panel->rows[index]);
                if (shell_.thread_composer)
                    composer_view::focus_composer(*shell_.thread_composer);
                request_redraw();
            },
        .reply_clear =
            [this] {
                if (shell_.thread_panel)
                    shell_.thread_panel->reply_target.reset();
                request_redraw();
            },
        .retry =
            [this](std::size_t index) {
                if (shell_.thread_panel && retry_thread_reply(*shell_.thread_panel, index))
                    request_redraw();
            },
    });
    build_composers();
    build_room_details();
    // Built after the thread panel, so the drawers lie over it, the menu over the rail's.
    build_rail();
    build_menu_drawer();
    // Last, so the room menu lies over every column and the thread panel.
    build_room_menu();
    build_device_page();
    build_groups_dialog();
    build_new_room_dialog();
    // Modal, so above everything else.
    build_room_edit();
    build_notifications_panel();
    settings_page_ = new SettingsPage(&menu_drawer_->settings_host());
    if (shell_.signin_link)
        open_signin_view();
    refresh_layout();
    render();
    if (!signin_)
        room_list_->focus_search();
    start_tasks();
    start_preferences();
    // An enter or space waits for its release on the control it was pressed on; once the
    // keyboard has left that control the release chooses nothing, even if it came back.
    press_focus_watch_ =
        connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old, QWidget* now) {
            if (shell_.key_press && old != now &&
                (room_list_->holds_press_target(old) || old == &rail_->list()))
                shell_.key_press->cancelled = true;
        });
}

void MainWindow::request_older_history() {
    if (!shell_.pending_history)
        shell_.pending_history = request_live_history(shell_.live_history);
    flush_live_history(shell_);
    request_redraw();
}

void MainWindow::open_signin_view() {
    signin_ = new SignInView(shell_.signin_link, this);
    signin_->set_keyring(shell_.signin_keyring != 0);
    signin_->set_changed_listener([this] { request_redraw(); });
    const EarlierProfiles& earlier = shell_.earlier_profiles;
    if (earlier.offer) {
        if (const auto dirs = profile_dirs())
            signin_->set_profile_offer(ProfileOffer{*earlier.offer, dirs->data});
    }
    // The last place looked at is the current profile root; the ones before it are candidates.
    if (earlier.looked_at.size() >= 2) {
        LegacyKeyProbe probe;
        probe.candidates.assign(earlier.looked_at.begin(), earlier.looked_at.end() - 1);
        probe.current_root = earlier.looked_at.back();
        signin_->start_key_probe(std::move(probe));
    }
    signin_->set_profile_mover([this](const ProfileOffer& offer) {
        ProfileMoveOutcome outcome;
        const auto move = [&] { return adopt_released_profile(offer.first, offer.second); };
        if (!shell_.restart_signin) {
            outcome.moved = move();
            return outcome;
        }
        SignInRestart restart = shell_.restart_signin(move);
        outcome.moved = restart.done;
        if (restart.signin_link) {
            shell_.signin_link = restart.signin_link;
            shell_.active.link = std::exchange(restart.link, engine::new_worker_link());
            shell_.active.worker_flags = restart.worker_flags;
            shell_.pump_runs = shell_.active.link.events.has_value();
            outcome.link = std::move(restart.signin_link);
        }
        return outcome;
    });
    signin_->setGeometry(rect());
    // Shown at the engine's first word: a stored account unlocks with no word before its
    // outcome, and a form drawn until then would flash at every start.
    signin_->hide();
}

void MainWindow::close_signin_view(std::optional<std::string> user_id) {
    complete_signin(shell_, user_id);
    SignInView* view = std::exchange(signin_, nullptr);
    view->hide();
    view->deleteLater();
    refresh_layout();
    render();
    room_list_->focus_search();
}

void MainWindow::start_tasks() {
    // Where an attachment is saved: a non-modal prompt, so the pump keeps running under it.
    shell_.save_dialog = [this](const std::filesystem::path& start, const std::string& name,
                                std::function<void(SaveDialogAnswer)> done) {
        auto* dialog = new QFileDialog(this, QString(), to_qstring((start / name).string()));
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        auto answer = std::make_shared<std::function<void(SaveDialogAnswer)>>(std::move(done));
        connect(dialog, &QFileDialog::fileSelected, this, [this, answer](const QString& file) {
            if (auto done = std::exchange(*answer, nullptr))
                done({SaveDialogAnswer::Kind::chosen,
                      std::filesystem::path(QFile::encodeName(file).toStdString())});
            request_redraw();
        });
        connect(dialog, &QFileDialog::rejected, this, [this, answer] {
            if (auto done = std::exchange(*answer, nullptr))
                done({SaveDialogAnswer::Kind::dismissed, {}});
            request_redraw();
        });
        dialog->open();
    };
    // Single-shot, armed again after each step: a slow step never queues steps behind it and
    // late ticks are not caught up. Precise, since a coarse timer may fire a millisecond late on
    // every period while a large list streams in.
    if (shell_.pump_runs) {
        pump_alarm_ = new PumpAlarm([this] { wake_pump(); }, this);
        pump_.setSingleShot(true);
        pump_.setTimerType(Qt::PreciseTimer);
        pump_.setInterval(16);
        connect(&pump_, &QTimer::timeout, this, [this] { pump_step(); });
        pump_.start();
    }
    start_notification_task();
}

void MainWindow::pump_step() {
    pump_resting_ = false;
    const SteadyTime started = std::chrono::steady_clock::now();
    const bool busy = pump_pass();
    const SteadyTime now = std::chrono::steady_clock::now();
    const std::optional<PumpRest> rest =
        busy || !pump_alarm_->works() ? std::nullopt : pomeli::pump_rest(shell_, now);
    // Parked last: a message that came during the pass is found queued and keeps the pace.
    if (!rest || !park_pump(shell_, pump_alarm_->waker())) {
        pump_.start(pump_pace_.next(started, now));
        return;
    }
    pump_resting_ = true;
    pump_pace_.restart();
    if (rest->until)
        pump_.start(std::chrono::ceil<std::chrono::milliseconds>(*rest->until - now));
}

void MainWindow::wake_pump() {
    if (!pump_resting_)
        return;
    pump_resting_ = false;
    pump_pace_.restart();
    pump_.start(0);
}

bool MainWindow::pump_pass() {
    ++pump_passes_;
    // The view reports the store's account number inside the profile; the window keys the
    // account by its catalog ID, which the worker's messages carry already.
    if (signin_ && signin_->poll_signin_events().has_value()) {
        const SignInForm& form = signin_->form();
        std::optional<std::string> user_id;
        if (signin_->mode() == engine::SignInMode::new_sign_in && !form.matrix_id.empty())
            user_id = form.matrix_id;
        close_signin_view(std::move(user_id));
    }
    if (signin_ && signin_->isHidden() &&
        signin_status(signin_->form()).tag != SignInStatusTag::idle) {
        signin_->show();
        signin_->raise();
        request_redraw();
    }
    const ListAnchorHooks anchor{[this] { room_list_->capture_list_anchor(); },
                                 [this] { room_list_->restore_list_anchor(); }};
    bool changed = pomeli::pump_pass(shell_, anchor);
    // A window of the program holds the keyboard exactly while the program is the active one.
    const bool window_active = QGuiApplication::focusWindow() != nullptr;
    changed |= thread_panel_step(shell_, window_active, std::chrono::steady_clock::now());
    changed |= auto_mark_read(shell_, window_active);
    if (changed)
        request_redraw();
    reap_removals();
    return changed || signin_ != nullptr;
}

bool MainWindow::send_draft(ComposerBuffer& composer, std::optional<ComposerAttachment>& attachment,
                            std::vector<Mention>& mentions) {
    if (!send_composer_draft(shell_, composer, attachment, mentions))
        return false;
    request_redraw();
    return true;
}

void MainWindow::submit_thread_reply(std::string text) {
    if (!shell_.thread_panel)
        return;
    pomeli::submit_thread_reply(*shell_.thread_panel, std::move(text));
    request_redraw();
}

// The column calls back into the window while its widgets go (focus leaves them), so it goes
// while the window is still whole.
MainWindow::~MainWindow() {
    QApplication::instance()->removeEventFilter(this);
    // The columns go below, and focus moves as they go.
    disconnect(press_focus_watch_);
    // The alarm watches the application's events, which keep coming while the widgets go.
    delete std::exchange(pump_alarm_, nullptr);
    delete std::exchange(notification_alarm_, nullptr);
    pump_.stop();
    night_theme_.stop();
    notification_open_.stop();
    delete room_list_;
    // The composers' models go with the shell, before the widgets that draw them.
    composer_widget_->set_view(nullptr);
    thread_composer_widget_->set_view(nullptr);
}

void MainWindow::night_theme_tick() {
    if (pomeli::night_theme_tick(shell_, local_hour(std::time(nullptr))))
        request_redraw();
}

void MainWindow::changeEvent(QEvent* event) {
    // The appearance observer: the remembered appearance follows the desktop, and the theme
    // in force with it.
    if (event->type() == QEvent::ApplicationPaletteChange)
        set_desktop_dark(scheme_dark_);
    // A press whose release may go to another window never completes here.
    if (event->type() == QEvent::ActivationChange && !isActiveWindow() && shell_.key_press)
        shell_.key_press->cancelled = true;
    QWidget::changeEvent(event);
}

void MainWindow::set_theme(Theme theme) {
    shell_.effective_theme = theme;
    request_redraw();
}

Palette MainWindow::palette() const {
    return palette_of_theme(shell_.effective_theme, theme_cells().accent);
}

std::shared_ptr<const QImage> MainWindow::avatar(const std::string& uri) const {
    return avatar_image(shell_.avatars, uri);
}

QString MainWindow::status_label() const {
    return to_qstring(shell_status_text(shell_));
}

void MainWindow::refresh_layout() {
    shell_.nav.wide = is_wide_viewport(static_cast<float>(width()));
    sync_open_room(shell_.nav);
}

void MainWindow::open_selected_room() {
    // The timeline of the opened room joins the chat column with the timeline view.
    pomeli::open_selected_room(shell_.nav);
}

void MainWindow::answer_invite(const RoomKey& key, bool accept) {
    // One command waits for the command channel at a time; a second answer does nothing.
    if (shell_.active.pending_command)
        return;
    const InviteAnswer answer = respond_to_invite(shell_.nav.sidebar, key, accept);
    if (answer == InviteAnswer::nothing)
        return;
    shell_.active.pending_command = engine::command::RespondToInvite{
        key, static_cast<std::uint8_t>(answer == InviteAnswer::send_acceptance ? 1 : 0)};
}

void MainWindow::open_room_menu(const RoomKey& key, QPoint position) {
    shell_.room_menu = RoomMenuRequest{key, position};
}

std::optional<RoomKey> MainWindow::menu_room() const {
    if (!shell_.room_menu)
        return std::nullopt;
    return shell_.room_menu->key;
}

void MainWindow::toggle_menu() {
    set_menu_open(!shell_.menu.open);
}

void MainWindow::focus_content() {
    if (shell_.timeline)
        chat_->focus_timeline();
    else
        chat_->setFocus(Qt::OtherFocusReason);
}

void MainWindow::focus_rail_edit(const std::optional<RoomKey>& entry) {
    // Backwards out of the room list the rail's edit button comes next, and a further step back
    // lands on the rail's last entry.
    if (!shell_.nav.sidebar.layout_wide) {
        focus_content();
        return;
    }
    shell_.rail.focused = entry;
    rail_->focus_edit();
}

void MainWindow::request_redraw() {
    if (redraw_queued_)
        return;
    redraw_queued_ = true;
    QTimer::singleShot(0, this, [this] {
        if (redraw_queued_)
            render();
    });
}

void MainWindow::render() {
    redraw_queued_ = false;
    // Whatever changed what the window shows may have left a request for the pump.
    wake_pump();
    const Palette palette = this->palette();
    if (signin_) {
        // The sign-in view stands in for the whole window, which keeps its title meanwhile:
        // no rail, column or side panel lies under it.
        for (QWidget* column : {static_cast<QWidget*>(rail_), static_cast<QWidget*>(room_list_),
                                static_cast<QWidget*>(chat_), static_cast<QWidget*>(thread_),
                                static_cast<QWidget*>(details_)})
            column->hide();
        signin_->setGeometry(rect());
        signin_->apply_signin_theme(palette);
        signin_->render();
        return;
    }
    // Only when it changes: this runs on every change the window shows.
    if (QWidget::palette().color(QPalette::Window) != to_colour(palette.background)) {
        QPalette background = QWidget::palette();
        background.setColor(QPalette::Window, to_colour(palette.background));
        setPalette(background);
    }
    setAutoFillBackground(true);
    const auto& identity = shell_.active.identity;
    setWindowTitle(to_qstring(display_title(identity ? &*identity : nullptr)));
    refresh_layout();
    sync_timeline(shell_);
    apply_room_prefs();
    // Checked before the columns change, which would move a hidden control's focus on their
    // own; the chat column takes it once it is shown.
    const bool focus_chat = reconcile_focus();
    // The composer taking the keyboard in the narrow layout brings the chat column up.
    if (!shell_.nav.wide && composer_has_keyboard()) {
        shell_.nav.chat_open = true;
        sync_open_room(shell_.nav);
    }
    if (render_notifications_panel(palette))
        return;
    layout_columns();
    room_list_->render();
    render_rail(palette);
    // The composers first: the columns lay out around their heights.
    render_composers();
    render_chat(palette);
    render_thread_panel(palette);
    render_room_details(palette);
    if (focus_chat)
        focus_composer_or_content();
    // A room the new-room dialog opened, or the dialog closed, hands the keyboard back to where
    // it was when the dialog opened; when that is gone, to the menu button (the rail's in the
    // wide layout).
    if (std::exchange(shell_.dialog_closed, false))
        give_back_dialog_focus([this] {
            if (shell_.nav.sidebar.layout_wide)
                rail_->focus_menu();
            else if (!room_list_->focus_menu_button())
                focus_content();
        });
    if (std::exchange(notifications_closed_, false))
        give_back_page_focus([this] { setFocus(Qt::OtherFocusReason); });
    render_room_menu(palette);
    render_menu(palette);
    render_settings(palette);
    render_device_page(palette);
    render_groups_dialog(palette);
    render_new_room(palette);
    render_room_edit(palette);
    stack_layers();
}

bool MainWindow::reconcile_focus() {
    const NavigationState& nav = shell_.nav;
    if (nav.signin_shown || nav.notifications_open || nav.devices_open || nav.details_open)
        return false;
    // A rail entry that was hidden or left gives the rail's keyboard focus back to the first.
    if (shell_.rail.focused) {
        const auto visible =
            visible_rail_entries(shell_.rail, nav.sidebar, shell_.active.account_id);
        if (std::ranges::none_of(
                visible, [&](const SpaceChoice& c) { return c.key == shell_.rail.focused; }))
            shell_.rail.focused.reset();
    }
    // The narrow space list's keyboard entry lasts only while the list shows it.
    if (const auto& pending = shell_.nav.pending_space) {
        const auto choices = space_choices(nav.sidebar);
        if (nav.wide || !nav.spaces_open ||
            std::ranges::none_of(choices, [&](const SpaceChoice& c) { return c.key == *pending; }))
            shell_.nav.pending_space.reset();
    }
    const bool narrow = !nav.wide;
    // The composer took the keyboard while the narrow window showed the room list.
    if (narrow && !nav.chat_open && composer_has_keyboard()) {
        shell_.nav.chat_open = true;
        sync_open_room(shell_.nav);
    }
    const bool stale_opener = room_info_focus_is_stale();
    const FocusRole role = room_list_->focused_role();
    const bool toggle = room_list_->spaces_toggle_focused();
    // The rail is not drawn in the narrow layout: its focus falls to the window's own target.
    if (narrow && (rail_->isAncestorOf(QApplication::focusWidget()) ||
                   rail_edit_->isAncestorOf(QApplication::focusWidget()) ||
                   QApplication::focusWidget() == rail_edit_)) {
        if (nav.chat_open)
            return true;
        room_list_->focus_search();
        return false;
    }
    if (narrow && nav.chat_open) {
        // Focus left behind on the hidden room list (or on the window itself) goes to the
        // chat column, the only one shown.
        return role == FocusRole::search || role == FocusRole::filters || toggle || stale_opener ||
               QApplication::focusWidget() == this;
    }
    // An opener drawn for an earlier room leads nowhere: the keyboard goes back to the root.
    if (stale_opener)
        setFocus(Qt::OtherFocusReason);
    if (!toggle)
        return false;
    if (!nav.has_account) {
        room_list_->focus_search();
        return false;
    }
    const bool has_space =
        std::any_of(nav.sidebar.rooms.begin(), nav.sidebar.rooms.end(),
                    [](const RoomEntry& e) { return e.summary.is_space && !e.summary.is_invite; });
    if (!narrow || !has_space)
        room_list_->focus_filters();
    return false;
}

// A wide window too narrow for the rail, the room list, the chat and the open details side by
// side would squeeze the chat to a strip; the details then take the place of the rail and the
// room list (out of reach while they are open anyway), as one column at a time when narrow.
bool MainWindow::details_crowd_the_row() const {
    if (!shell_.nav.sidebar.layout_wide || !room_details_shown())
        return false;
    const int w = width();
    const int rail = static_cast<int>(palette().rail_width);
    const int column = static_cast<int>(palette().column_width);
    const int panel = shell_.thread_panel ? thread_panel_width : 0;
    const int details = room_details_width(w);
    return w - rail - column - panel - details < details;
}

void MainWindow::layout_columns() {
    if ((shell_.nav.devices_open && shell_.nav.has_account) || notifications_panel_shown()) {
        // The device page or the notifications panel stands in for every column.
        for (QWidget* column : {static_cast<QWidget*>(rail_), static_cast<QWidget*>(room_list_),
                                static_cast<QWidget*>(chat_), static_cast<QWidget*>(thread_)})
            column->hide();
        return;
    }
    const int w = width();
    const int h = height();
    const bool thread = shell_.thread_panel.has_value();
    if (shell_.nav.sidebar.layout_wide) {
        const int rail = static_cast<int>(palette().rail_width);
        const int column = static_cast<int>(palette().column_width);
        const int panel = thread ? thread_panel_width : 0;
        // The details lie in the row between the chat column and the thread panel.
        const int details = room_details_shown() ? room_details_width(w) : 0;
        if (details_crowd_the_row()) {
            rail_->hide();
            room_list_->hide();
            chat_->setGeometry(0, 0, std::max(w - panel - details, 0), h);
            chat_->show();
            details_->setGeometry(std::max(w - panel - details, 0), 0, details, h);
            thread_->setGeometry(std::max(w - panel, 0), 0, panel, h);
            thread_->setVisible(thread);
            return;
        }
        rail_->setGeometry(0, 0, rail, h);
        rail_->show();
        room_list_->setGeometry(rail, 0, column, h);
        room_list_->show();
        chat_->setGeometry(rail + column, 0, std::max(w - rail - column - panel - details, 0), h);
        chat_->show();
        details_->setGeometry(std::max(w - panel - details, 0), 0, details, h);
        thread_->setGeometry(std::max(w - panel, 0), 0, panel, h);
        thread_->setVisible(thread);
        return;
    }
    rail_->hide();
    room_list_->setGeometry(0, 0, w, h);
    chat_->setGeometry(0, 0, w, h);
    room_list_->setVisible(!shell_.nav.chat_open);
    chat_->setVisible(shell_.nav.chat_open);
    // Over a narrow window the panel lies on the columns' right edge.
    const int panel = std::min(w, thread_panel_width);
    thread_->setGeometry(w - panel, 0, panel, h);
    thread_->setVisible(thread);
    thread_->raise();
    const int details = room_details_width(w);
    details_->setGeometry(w - details, 0, details, h);
}

void MainWindow::render_chat(const Palette& palette) {
    sync_timeline(shell_);
    if (shell_.timeline)
        shell_.timeline->action_target = shell_.active.chat.action_target;
    // The header names the room selected in the list; a selected invitation is no room yet.
    const RoomEntry* open = selected_room(shell_.nav.sidebar);
    ChatColumnInputs inputs;
    inputs.header_name = open ? to_qstring(open->summary.name) : to_qstring(text_no_room);
    inputs.header_initials = open ? to_qstring(open->initials) : QString();
    inputs.header_colour = open ? open->colour : palette.inactive;
    inputs.narrow = !shell_.nav.sidebar.layout_wide;
    inputs.session = shell_.nav.has_account;
    inputs.selection_joined = open != nullptr;
    inputs.open_room_id = shell_.nav.open_room.room_id;
    inputs.debug = shell_.settings.debug;
    inputs.status_label = status_label();
    inputs.history_state = shell_.live_history.state;
    inputs.actions = chat_event_actions(shell_);
    const auto& opener = shell_.nav.panels.open[room_info_panel];
    inputs.room_info = opener;
    inputs.room_info_focus_current =
        opener && shell_.nav.panels.focus_slots[room_info_panel] == opener;
    chat_->render(inputs, shell_.timeline, palette);
}

void MainWindow::on_event_action(const EventActionsView& drawn, std::string_view id) {
    // An unavailable button does nothing at all.
    const PanelRowEntry* entry = find_event_action(drawn, id);
    if (!entry || !entry->enabled)
        return;
    // A click on a panel the state has moved past acts on nothing it showed.
    if (chat_event_actions(shell_) != drawn) {
        request_redraw();
        return;
    }
    if (id == "close") {
        close_event_actions();
        return;
    }
    // A reply or an edit sends the composer's draft, which moves the composer on either way.
    (void)run_chat_element(shell_, id, shell_.composer.buffer);
    if (id == "reply" || id == "edit") {
        composer_view::bump_send_generation(shell_.composer);
        // The reply or the edit is written next: the keyboard goes where it is written.
        render();
        focus_composer_or_content();
    }
    request_redraw();
}

void MainWindow::close_event_actions() {
    (void)run_chat_element(shell_, "close", shell_.composer.buffer);
    render();
    if (shell_.timeline)
        chat_->focus_timeline();
    request_redraw();
}

void MainWindow::render_thread_panel(const Palette& palette) {
    if (!shell_.thread_panel) {
        thread_->hide();
        return;
    }
    thread_->render(*shell_.thread_panel, palette);
}

void MainWindow::back_to_rooms() {
    refresh_layout();
    if (shell_.nav.sidebar.layout_wide)
        return;
    shell_.nav.chat_open = false;
    sync_open_room(shell_.nav);
    room_list_->focus_rooms();
    request_redraw();
}

void MainWindow::resizeEvent(QResizeEvent*) {
    if (signin_)
        signin_->setGeometry(rect());
    refresh_layout();
    layout_columns();
    render_rail(palette());
    render_menu(palette());
    render_device_page(palette());
    if (notifications_panel_shown())
        render_notifications_panel(palette());
    request_redraw();
}

// Tab belongs to the views' key handlers, never to the toolkit's focus chain.
bool MainWindow::focusNextPrevChild(bool) {
    return false;
}

QRect initial_window_geometry(const QRect& available) {
    const QSize size = window_size.boundedTo(available.size()).expandedTo(window_minimum_size);
    // Halving the spare room rounds towards the area's top left; a negative spare (a window
    // at its minimum on a smaller area) is none, so the window hangs off the right and bottom
    // only.
    const int x = available.left() + std::max(available.width() - size.width(), 0) / 2;
    const int y = available.top() + std::max(available.height() - size.height(), 0) / 2;
    return QRect(QPoint(x, y), size);
}

std::unique_ptr<MainWindow> open_main_window(ShellLaunch launch) {
    auto window = std::make_unique<MainWindow>(std::move(launch));
    window->setAttribute(Qt::WA_ShowWithoutActivating);
    window->resize(window_size);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        window->setGeometry(initial_window_geometry(screen->availableGeometry()));
    window->show();
    return window;
}

} // namespace pomeli
