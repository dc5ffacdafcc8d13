// The window's columns, its layout switch and the listeners the room list column calls.
#include "dezazo-rurodir/main_window.hpp"

#include "dezazo-rurodir/demo_history.hpp"
#include "dezazo-rurodir/timeline_view.hpp"

#include <QKeyEvent>
#include <QPainter>
#include <QTimer>

namespace pomeli {
namespace {

constexpr std::string_view text_no_room = "Nessuna stanza";
constexpr std::string_view text_title = "Pomeli";
constexpr std::array<std::string_view, 4> sync_labels{"connessione", "connesso", "sblocco fallito",
                                                      "sync interrotta"};

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

MainWindow::MainWindow(NavigationState state, QWidget* parent)
    : QWidget(parent), state_(std::move(state)) {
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
    refresh_layout();
    render();
    room_list_->focus_search();
}

MainWindow::~MainWindow() = default;

void MainWindow::set_theme(std::uint8_t theme) {
    theme_ = theme;
    request_redraw();
}

Palette MainWindow::palette() const {
    return palette_of_theme(theme_, theme_cells().accent);
}

QString MainWindow::status_label() const {
    // The engine's sync state arrives with the worker link; until then the session connects.
    return qs(sync_labels[0]);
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
    if (pending_command_)
        return;
    const InviteAnswer answer = respond_to_invite(state_.sidebar, key, accept);
    if (answer == InviteAnswer::nothing)
        return;
    pending_command_ = engine::command::RespondToInvite{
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
    setWindowTitle(qs(text_title));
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
