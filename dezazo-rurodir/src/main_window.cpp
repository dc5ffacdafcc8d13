// The window's columns, its layout switch and the listeners the room list column calls.
#include "dezazo-rurodir/main_window.hpp"

#include "dezazo-rurodir/demo_history.hpp"
#include "dezazo-rurodir/session_status.hpp"
#include "dezazo-rurodir/shell_rules.hpp"
#include "dezazo-rurodir/timeline_view.hpp"

#include <QGuiApplication>

#include <QKeyEvent>
#include <QPainter>
#include <QTimer>

namespace pomeli {
namespace {

constexpr std::string_view text_no_room = "Nessuna stanza";
constexpr std::string_view text_title = "Pomeli";

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

MainWindow::MainWindow(NavigationState state, ActiveAccount active, BackgroundAccounts background,
                       QWidget* parent)
    : QWidget(parent), state_(std::move(state)), active_(std::move(active)),
      background_(std::move(background)), theme_setting_(theme_system) {
    setObjectName("main-window");
    setWindowTitle(qs(text_title));
    setMinimumSize(360, 480);
    setFocusPolicy(Qt::ClickFocus);
    room_list_ = new RoomListColumn(this, *this);
    chat_ = new ChatColumn(this);
    chat_->set_listeners(ChatColumnListeners{
        .back_to_rooms = [this] { back_to_rooms(); },
        .load_history = nullptr,
        .files_dropped = nullptr,
        .timeline_changed = [this] { request_redraw(); },
    });
    night_theme_tick();
    refresh_layout();
    render();
    room_list_->focus_search();

    night_theme_.setSingleShot(true);
    night_theme_.setInterval(60 * 1000);
    connect(&night_theme_, &QTimer::timeout, this, [this] {
        night_theme_tick();
        night_theme_.start();
    });
    night_theme_.start();

    // Counted from the end of one pass to the start of the next, so a slow pass never queues
    // passes behind it.
    pump_.setSingleShot(true);
    pump_.setInterval(16);
    connect(&pump_, &QTimer::timeout, this, [this] {
        pump_pass();
        pump_.start();
    });
    pump_.start();
}

void MainWindow::pump_pass() {
    std::vector<NotificationRequest> notifications;
    engine::EngineBatch batch = drain_engine(background_, active_, notifications);
    const ListAnchorHooks anchor{[this] { room_list_->capture_list_anchor(); },
                                 [this] { room_list_->restore_list_anchor(); }};
    if (apply_engine_batch(state_, active_, std::move(batch), anchor, notifications))
        request_redraw();
    // Desktop notifications join with the notifier; until then the requests go nowhere.
}

// The column calls back into the window while its widgets go (focus leaves them), so it goes
// while the window is still whole.
MainWindow::~MainWindow() {
    pump_.stop();
    delete room_list_;
}

// Qt 6.4 has no colour-scheme query; the desktop's palette lightness stands in for it.
static bool desktop_is_dark() {
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

void MainWindow::night_theme_tick() {
    system_dark_ = desktop_is_dark();
    const std::uint8_t theme = pomeli::effective_theme(
        theme_setting_, auto_night_, local_hour(std::time(nullptr)), system_dark_);
    if (theme != theme_)
        set_theme(theme);
}

void MainWindow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::ApplicationPaletteChange)
        night_theme_tick();
    QWidget::changeEvent(event);
}

void MainWindow::set_theme(std::uint8_t theme) {
    theme_ = theme;
    request_redraw();
}

Palette MainWindow::palette() const {
    return palette_of_theme(theme_, theme_cells().accent);
}

QString MainWindow::status_label() const {
    return qs(sync_state_text(active_.sync_state));
}

void MainWindow::refresh_layout() {
    state_.wide = is_wide_viewport(static_cast<float>(width()));
    sync_open_room(state_);
}

void MainWindow::open_selected_room() {
    // The timeline of the opened room joins the chat column with the timeline view.
    pomeli::open_selected_room(state_);
}

void MainWindow::answer_invite(const RoomKey& key, bool accept) {
    // One command waits for the command channel at a time; a second answer does nothing.
    if (active_.pending_command)
        return;
    const InviteAnswer answer = respond_to_invite(state_.sidebar, key, accept);
    if (answer == InviteAnswer::nothing)
        return;
    active_.pending_command = engine::command::RespondToInvite{
        key, static_cast<std::uint8_t>(answer == InviteAnswer::send_acceptance ? 1 : 0)};
}

void MainWindow::open_room_menu(const RoomKey& key, QPoint position) {
    room_menu_ = RoomMenuRequest{key, position};
}

void MainWindow::toggle_menu() {
    menu_open_ = !menu_open_;
    request_redraw();
}

void MainWindow::focus_content() {
    if (timeline_)
        chat_->focus_timeline();
    else
        chat_->setFocus(Qt::OtherFocusReason);
}

void MainWindow::focus_rail_edit(const std::optional<RoomKey>&) {
    // No rail is drawn beside the list yet; its edit button's place in the order falls to the
    // chat column that follows it.
    focus_content();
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
    const Palette palette = this->palette();
    QPalette background = QWidget::palette();
    background.setColor(QPalette::Window, to_colour(palette.background));
    setPalette(background);
    setAutoFillBackground(true);
    // The session's identity arrives with the device replies; until then the title is plain.
    setWindowTitle(QString::fromStdString(display_title(nullptr)));
    layout_columns();
    room_list_->render();
    render_chat(palette);
}

void MainWindow::layout_columns() {
    const int w = width();
    const int h = height();
    if (state_.sidebar.layout_wide) {
        const int column = static_cast<int>(palette().column_width);
        room_list_->setGeometry(0, 0, column, h);
        room_list_->show();
        chat_->setGeometry(column, 0, std::max(w - column, 0), h);
        chat_->show();
        return;
    }
    room_list_->setGeometry(0, 0, w, h);
    chat_->setGeometry(0, 0, w, h);
    room_list_->setVisible(!state_.chat_open);
    chat_->setVisible(state_.chat_open);
}

void MainWindow::update_timeline() {
    const RoomEntry* open = nullptr;
    for (const auto& entry : state_.sidebar.rooms)
        if (entry.key() == state_.open_room && !entry.summary.is_invite)
            open = &entry;
    if (!open) {
        timeline_.reset();
        timeline_room_.reset();
        return;
    }
    if (timeline_room_ == open->key())
        return;
    if (state_.has_account) {
        // A signed-in account's room starts empty; its history arrives page by page.
        RoomHistory history;
        history.room = open->key();
        timeline_ = std::make_shared<TimelineState>(new_timeline_state(std::move(history), true));
        timeline_->member_count = open->summary.joined_members;
    } else {
        if (timeline_)
            clear_timeline_caches(*timeline_);
        auto& kept = demo_timelines_[open->key()];
        if (!kept)
            kept = std::make_shared<TimelineState>(
                new_timeline_state(demo_room_history(open->key(), demo_event_count()), false));
        timeline_ = kept;
    }
    timeline_room_ = open->key();
}

void MainWindow::render_chat(const Palette& palette) {
    update_timeline();
    const RoomEntry* open = nullptr;
    for (const auto& entry : state_.sidebar.rooms)
        if (entry.key() == state_.open_room && !entry.summary.is_invite)
            open = &entry;
    ChatColumnInputs inputs;
    inputs.header_name = open ? QString::fromStdString(open->summary.name) : qs(text_no_room);
    inputs.header_initials = open ? QString::fromStdString(open->initials) : QString();
    inputs.header_colour = open ? open->colour : palette.inactive;
    inputs.narrow = !state_.sidebar.layout_wide;
    inputs.session = state_.has_account;
    inputs.selection_joined = open != nullptr;
    inputs.open_room_id = state_.open_room.room_id;
    inputs.status_label = status_label();
    chat_->render(inputs, timeline_, palette);
}

void MainWindow::back_to_rooms() {
    refresh_layout();
    if (state_.sidebar.layout_wide)
        return;
    state_.chat_open = false;
    sync_open_room(state_);
    room_list_->focus_rooms();
    request_redraw();
}

void MainWindow::resizeEvent(QResizeEvent*) {
    refresh_layout();
    layout_columns();
    request_redraw();
}

// Tab belongs to the views' key handlers, never to the toolkit's focus chain.
bool MainWindow::focusNextPrevChild(bool) {
    return false;
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Left && (event->modifiers() & Qt::AltModifier) &&
        !state_.sidebar.layout_wide && state_.chat_open) {
        back_to_rooms();
        event->accept();
        return;
    }
    event->ignore();
}

} // namespace pomeli
