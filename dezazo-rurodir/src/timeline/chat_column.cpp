// The chat column's header, notes, timeline and event actions, and its listeners.
#include "dezazo-rurodir/src/timeline/chat_column.hpp"

#include "dezazo-rurodir/src/composer/composer_widget.hpp"
#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/theme/qt_text.hpp"
#include "dezazo-rurodir/src/timeline/timeline_state.hpp"
#include "dezazo-rurodir/src/timeline/timeline_view.hpp"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QPainter>
#include <QUrl>

namespace pomeli {
namespace {

// Lays out and paints the chat column around its child widgets. render stores the inputs, palette
// and timeline first, because the height helpers, lay_out and paintEvent all read those members;
// it then replaces the children's paint closures and calls lay_out, which also leaves the
// rectangles that paintEvent uses for the debug line and the no-room block. A resize or a new
// composer repeats the layout alone. Clicks, timeline changes and file drops leave through
// listeners_, where each callback may be unset.
constexpr std::string_view text_back = "Indietro";
constexpr std::string_view text_room_info = "\u22EE";
constexpr std::string_view text_demo_offline = "DEMO OFFLINE \u00B7 nessun account connesso";
constexpr std::string_view text_history_failed =
    "Impossibile caricare \u00B7 scorri o clicca per riprovare";
constexpr std::string_view text_history_loading = "Caricamento\u2026";
// Shown only with a session, where the demonstration's messages have no place.
constexpr std::string_view text_no_room_selected = "Nessuna stanza selezionata.";

constexpr int history_bar = 24;
constexpr int debug_line = 22; // 11 px text with 0.25 rem above and below
constexpr int pad_x = 24;
constexpr int header_gap = 12;
constexpr int room_info_size = 36;

} // namespace

// The children are created with this column as parent, so Qt deletes them with it and the raw
// pointers stay valid for its lifetime.
ChatColumn::ChatColumn(QWidget* parent) : QWidget(parent) {
    setObjectName("chat-column");
    setAcceptDrops(true);
    // Its paint fills every pixel, so the window draws no background beneath it.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::ClickFocus);
    back_ = new Element(this, "back-to-rooms");
    back_->setCursor(Qt::PointingHandCursor);
    back_->setFocusPolicy(Qt::TabFocus);
    // The closure looks into listeners_ at the moment of the click, so listeners may be set or
    // replaced after construction without wiring the children again.
    back_->on_click = [this] {
        if (listeners_.back_to_rooms)
            listeners_.back_to_rooms();
    };
    room_info_ = new Element(this, "room-info");
    room_info_->setCursor(Qt::PointingHandCursor);
    // The window's key handlers move the keyboard onto it; neither tab nor a click does.
    room_info_->setFocusPolicy(Qt::NoFocus);
    // Stays hidden until render finds a joined room with an identifier to open.
    room_info_->hide();
    history_bar_ = new Element(this, "load-server-history");
    history_bar_->setCursor(Qt::PointingHandCursor);
    history_bar_->on_click = [this] {
        if (listeners_.load_history)
            listeners_.load_history();
    };
    timeline_ = new TimelineView(this);
    timeline_->set_changed([this] {
        if (listeners_.timeline_changed)
            listeners_.timeline_changed();
    });
    actions_ = new EventActionsPanel(this);
    actions_->set_listener([this](const EventActionsView& drawn, std::string_view id) {
        if (listeners_.event_action)
            listeners_.event_action(drawn, id);
    });
}

void ChatColumn::set_listeners(ChatColumnListeners listeners) {
    listeners_ = std::move(listeners);
}

int ChatColumn::header_height() const {
    return static_cast<int>(palette_.bar_height);
}

// This height is the one source for both the bar's visibility and its space: render shows the bar
// when it is above zero, and lay_out moves everything below by it. Without a session it is 0, even
// after a failure.
int ChatColumn::history_bar_height() const {
    const bool shown = inputs_.session && (inputs_.history_failed ||
                                           inputs_.history_state == LiveHistoryState::loading ||
                                           inputs_.history_state == LiveHistoryState::failed);
    return shown ? history_bar : 0;
}

int ChatColumn::debug_line_height() const {
    return inputs_.debug && inputs_.session && inputs_.selection_joined ? debug_line : 0;
}

void ChatColumn::render(const ChatColumnInputs& inputs, std::shared_ptr<TimelineState> timeline,
                        const Palette& palette) {
    // The column draws its header, notes and background from these alone (its size and the
    // back button's focus ask for their own paints), so the same ones need no paint: one would
    // paint the timeline beneath as well.
    const bool unchanged = drawn_ && inputs == inputs_ && palette == palette_ &&
                           (timeline != nullptr) == (timeline_state_ != nullptr);
    // The comparison above needs the old members, so they are overwritten only from here on.
    // drawn_ starts the first render as changed even when the inputs equal the defaults. For the
    // timeline only presence was compared, since the timeline widget receives its own render
    // below.
    drawn_ = true;
    inputs_ = inputs;
    palette_ = palette;
    timeline_state_ = std::move(timeline);
    if (timeline_state_)
        timeline_state_->debug = inputs.debug;

    // The closures outlive this call, so they capture a copy of the palette rather than the
    // reference.
    const Palette p = palette;
    back_->setVisible(inputs.narrow);
    back_->paint = [p, back = back_](QPainter& painter) {
        const QRectF box(0.5, 0.5, back->width() - 1, back->height() - 1);
        // Without focus the frame is drawn in the background colour and so disappears, while the
        // button keeps its size.
        painter.setPen(to_colour(back->hasFocus() ? p.accent : p.background));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(box, 4, 4);
        painter.setPen(to_colour(p.accent));
        painter.setFont(ui_font(text_size_px));
        painter.drawText(box, Qt::AlignCenter, to_qstring(text_back));
    };

    const bool info_shown = inputs.session && inputs.selection_joined && inputs.room_info;
    room_info_->setVisible(info_shown);
    if (info_shown) {
        // info_shown has already established that the optional holds a value. The click closure
        // keeps this copy, so it reports the room that was on show when it was built.
        const std::uint64_t identifier = *inputs.room_info;
        room_info_->on_click = [this, identifier] {
            if (listeners_.room_info)
                listeners_.room_info(identifier);
        };
    } else {
        // Drops the old closure, so the hidden button cannot report the identifier of an earlier
        // room.
        room_info_->on_click = nullptr;
    }
    const bool info_live = inputs.room_info_focus_current;
    room_info_->paint = [p, info_live, info = room_info_](QPainter& painter) {
        const QRectF box(0.5, 0.5, info->width() - 1, info->height() - 1);
        // The accent ring only while the keyboard is on the opener shown now; a focus left from
        // an earlier room draws none.
        painter.setPen(info->hasFocus() && info_live ? QPen(to_colour(p.accent), 1)
                                                     : QPen(Qt::NoPen));
        painter.setBrush(to_colour(p.border));
        painter.drawRoundedRect(box, 8, 8);
        painter.setPen(to_colour(p.accent));
        painter.setFont(ui_font(20));
        painter.drawText(QRectF(info->rect()), Qt::AlignCenter, to_qstring(text_room_info));
    };

    // Failure wins over loading: with history_failed set while the state is loading, the bar shows
    // the retry text.
    const bool failed = inputs.history_failed || inputs.history_state == LiveHistoryState::failed;
    // history_bar_height reads inputs_, so this works only after the new inputs have been stored.
    history_bar_->setVisible(history_bar_height() > 0);
    history_bar_->paint = [p, failed, bar = history_bar_](QPainter& painter) {
        painter.fillRect(bar->rect(), to_colour(p.background));
        painter.setPen(to_colour(p.accent));
        painter.setFont(ui_font(12));
        painter.drawText(QRectF(pad_x, 0, bar->width() - 2 * pad_x, bar->height()),
                         Qt::AlignVCenter | Qt::AlignLeft,
                         to_qstring(failed ? text_history_failed : text_history_loading));
    };

    timeline_->setVisible(timeline_state_ != nullptr);
    timeline_->render(timeline_state_, palette);
    // Without a session any actions in the inputs are ignored, and the panel is rendered with
    // none.
    const std::optional<EventActionsView> actions = inputs.session ? inputs.actions : std::nullopt;
    // The keyboard stays in the column when the actions it was on go away.
    if (!actions && actions_->hasFocus()) {
        // Focus moves before the panel is rendered without its actions, while it can still be
        // asked whether it holds the keyboard. The timeline takes it if visible, otherwise the
        // column itself does.
        if (timeline_->isVisible())
            timeline_->setFocus(Qt::OtherFocusReason);
        else
            setFocus(Qt::OtherFocusReason);
    }
    // The probe switch is read on every drawing of the panel, so it can be turned on for a
    // running window's next frames.
    actions_->render(actions, palette, timeline_probe_enabled());
    // Runs even for unchanged inputs, because the composer or the panel may ask for a new height.
    // It follows the panel's render so that height_for is asked with the current actions in place.
    lay_out();
    if (unchanged)
        return;
    update();
    back_->update();
    room_info_->update();
    history_bar_->update();
}

void ChatColumn::focus_timeline() {
    // Qt remembers a focus request made to a hidden widget and grants it once the widget appears.
    // The visibility test drops the request instead, so the keyboard does not jump later; the
    // other focus methods do the same.
    if (timeline_->isVisible())
        timeline_->setFocus(Qt::OtherFocusReason);
}

void ChatColumn::focus_back() {
    if (back_->isVisible())
        back_->setFocus(Qt::OtherFocusReason);
}

bool ChatColumn::back_focused() const {
    return back_->hasFocus();
}

void ChatColumn::focus_room_info() {
    if (room_info_->isVisible())
        room_info_->setFocus(Qt::OtherFocusReason);
}

bool ChatColumn::room_info_focused() const {
    return room_info_->hasFocus();
}

bool ChatColumn::room_info_shown() const {
    // isHidden reflects only the button's own hide or show, so the answer stays right while the
    // whole column or window is not visible; isVisible would then say false.
    return !room_info_->isHidden();
}

std::optional<std::uint64_t> ChatColumn::room_info_drawn() const {
    return room_info_shown() ? inputs_.room_info : std::nullopt;
}

void ChatColumn::set_composer(composer_view::ComposerWidget* composer) {
    // The pointer is kept without taking ownership here, and null is allowed: lay_out then leaves
    // the bottom free for the timeline and the panel.
    composer_ = composer;
    lay_out();
}

void ChatColumn::focus_event_actions() {
    if (actions_->isVisible())
        actions_->setFocus(Qt::OtherFocusReason);
}

bool ChatColumn::event_actions_focused() const {
    return actions_->hasFocus();
}

// Places the header and history bar from the top, then the composer and the panel from the bottom,
// and gives the middle to the timeline or the no-room block. y is the lower edge of the fixed top
// part, and the positions worked out from the bottom are held at or below it, so in a short window
// they do not climb over the header.
void ChatColumn::lay_out() {
    const int bar = header_height();
    const QFont font = ui_font(text_size_px);
    // Measuring text is repeated only when the font differs from the one stored with the width,
    // since layout runs on every render and resize.
    if (!back_label_width_ || !(back_label_width_->first == font))
        back_label_width_.emplace(font,
                                  QFontMetrics(font).horizontalAdvance(to_qstring(text_back)));
    // The label is centred in the button, so the extra 16 px leave 8 on either side.
    const int back_width = back_label_width_->second + 16;
    back_->setGeometry(pad_x, (bar - 32) / 2, back_width, 32);
    // In a very narrow column the left edge stops at 0 instead of leaving the widget.
    room_info_->setGeometry(std::max(width() - pad_x - room_info_size, 0),
                            (bar - room_info_size) / 2, room_info_size, room_info_size);
    int y = bar;
    history_bar_->setGeometry(0, y, width(), history_bar_height());
    y += history_bar_height();
    // The composer sits at the bottom below an open room's timeline, the actions panel above
    // it; the debug line follows the timeline, or stands above the no-room block, which takes
    // the rest.
    int composer_top = height();
    // With an account the composer writes to the selected room, so a selected invitation has
    // none.
    const bool composer_shown =
        timeline_state_ != nullptr && (!inputs_.session || inputs_.selection_joined);
    if (composer_) {
        composer_->setVisible(composer_shown);
        if (composer_shown) {
            const int tall = composer_->height_for(width());
            // A composer taller than the space under the top bars starts at y and gets only what
            // is left, not its full wish.
            composer_top = std::max(height() - tall, y);
            composer_->setGeometry(0, composer_top, width(), height() - composer_top);
        }
    }
    const int panel = actions_->height_for(width());
    const int bottom = std::max(composer_top - panel, y);
    actions_->setGeometry(0, bottom, width(), panel);
    const int line = debug_line_height();
    if (timeline_state_) {
        const int end = std::max(bottom - line, y);
        timeline_->setGeometry(0, y, width(), end - y);
        debug_line_ = QRect(0, end, width(), line);
        no_room_ = QRect();
    } else {
        // render has hidden the timeline in this case, so its rectangle may overlap the no-room
        // block without showing.
        timeline_->setGeometry(0, y, width(), std::max(bottom - line - y, 0));
        debug_line_ = QRect(0, y, width(), line);
        no_room_ = QRect(0, y + line, width(), std::max(bottom - y - line, 0));
    }
}

void ChatColumn::resizeEvent(QResizeEvent*) {
    lay_out();
}

void ChatColumn::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const Palette& p = palette_;
    const QRectF whole(0, 0, width(), height());
    const int bar = header_height();
    // The constructor promised Qt an opaque paint, so the whole area must be filled first;
    // otherwise stale pixels would remain wherever nothing else is drawn.
    painter.fillRect(whole, to_colour(p.background));
    painter.fillRect(QRectF(0, bar - 1, whole.width(), 1), to_colour(p.border));

    // The room's avatar in the wide layout, the back button in the narrow one.
    qreal x = pad_x;
    if (inputs_.narrow) {
        // QRect::right() is the last column inside the rectangle, so one more pixel gives the true
        // edge before the gap of 12.
        x = back_->geometry().right() + 1 + 12;
    } else {
        const QRectF disc(x, (bar - 40) / 2.0, 40, 40);
        painter.setPen(Qt::NoPen);
        painter.setBrush(to_colour(inputs_.header_colour));
        painter.drawEllipse(disc);
        painter.setPen(to_colour(p.on_avatar));
        painter.setFont(ui_font(text_size_px, QFont::DemiBold));
        painter.drawText(disc, Qt::AlignCenter, inputs_.header_initials);
        x += 40 + 12;
    }
    // Space is reserved only while the info button is shown. In a wide layout 400 px across, x is
    // 24 + 40 + 12 = 76, and the title gets 400 - 76 - 24 - 48 = 252.
    const qreal info_width = room_info_->isHidden() ? 0 : room_info_size + header_gap;
    const qreal title_width = std::max(whole.width() - x - pad_x - info_width, 0.0);
    painter.setPen(to_colour(p.text));
    painter.setFont(ui_font(text_size_px, QFont::DemiBold));
    // The metrics come from the painter's current font, so the semi-bold font has to be set before
    // the title is shortened.
    const QString title = painter.fontMetrics().elidedText(
        collapse_white_space(inputs_.header_name), Qt::ElideRight, static_cast<int>(title_width));
    // With a session the title is centred in the bar alone. Otherwise it ends at the middle of the
    // bar, and the offline note starts 2 px below that.
    if (inputs_.session) {
        painter.drawText(QRectF(x, 0, title_width, bar), Qt::AlignLeft | Qt::AlignVCenter, title);
    } else {
        painter.drawText(QRectF(x, bar / 2.0 - 20, title_width, 20),
                         Qt::AlignLeft | Qt::AlignBottom, title);
        painter.setFont(ui_font(11));
        painter.setPen(to_colour(p.muted_text));
        painter.drawText(QRectF(x, bar / 2.0 + 2, title_width, 16), Qt::AlignLeft | Qt::AlignTop,
                         painter.fontMetrics().elidedText(to_qstring(text_demo_offline),
                                                          Qt::ElideRight,
                                                          static_cast<int>(title_width)));
    }

    // no_room_ is filled by lay_out only without a timeline, which matches this condition. Without
    // a session the area keeps the plain background.
    if (inputs_.session && !timeline_state_) {
        const QRectF block(no_room_);
        painter.fillRect(block, to_colour(p.colour_4));
        painter.setFont(ui_font(text_size_px));
        painter.setPen(to_colour(p.text));
        painter.drawText(block.adjusted(pad_x, pad_x, -pad_x, -pad_x),
                         Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                         to_qstring(text_no_room_selected));
    }
    // Uses the same height test as lay_out, so the text is drawn exactly when debug_line_ has room
    // for it.
    if (debug_line_height() > 0) {
        painter.setFont(ui_font(11));
        painter.setPen(to_colour(p.muted_text));
        const QString text = to_qstring(inputs_.open_room_id) + " \u00B7 " + inputs_.status_label;
        painter.drawText(QRectF(debug_line_).adjusted(16, 0, -16, 0),
                         Qt::AlignLeft | Qt::AlignVCenter,
                         painter.fontMetrics().elidedText(text, Qt::ElideRight,
                                                          static_cast<int>(whole.width() - 32)));
    }
}

void ChatColumn::dragEnterEvent(QDragEnterEvent* event) {
    // Qt delivers a drop only to a widget that accepted the drag's entry. Any URL passes here;
    // which of them are local files is decided at the drop.
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void ChatColumn::dropEvent(QDropEvent* event) {
    QStringList paths;
    // Web links are passed over. A mixed drop delivers just its local paths, in the order they
    // came, and a drop of links alone never reaches the listener.
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile())
            paths << url.toLocalFile();
    if (paths.isEmpty())
        return;
    event->acceptProposedAction();
    if (listeners_.files_dropped)
        listeners_.files_dropped(paths);
}

} // namespace pomeli
