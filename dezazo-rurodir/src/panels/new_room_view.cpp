// The new-room dialog's layer: layout, painting, its fields and the elements that hold the keys.
#include "dezazo-rurodir/src/panels/new_room_view.hpp"

#include "dezazo-rurodir/src/signin/credential_field.hpp"
#include "dezazo-rurodir/src/theme/qt_text.hpp"
#include "dezazo-rurodir/src/timeline/avatar_view.hpp"
#include "matrix-client/src/core/utf8.hpp"

#include <QApplication>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <utility>

namespace pomeli {
namespace {

namespace text {
// Draws the dialog from a NewRoomDialog and reports input through the listeners without changing
// that state itself. Each render lays everything out from top to bottom with a running y, gives
// the elements fresh paint and click closures, and sizes the box to the height it reached. Text
// fields last for one dialog serial, while list rows come from pools that grow and are reused.
// Keys reach the key listener by two ways: the event filter on the fields, and keyPressEvent for
// what arrives at the layer.
constexpr std::string_view cancel = "Annulla";
constexpr std::string_view same_server = "Stessa istanza";
constexpr std::string_view all_servers = "Tutti";
constexpr std::string_view make_public = "Pubblica";
constexpr std::string_view start_with = "Avvia con ";
constexpr std::string_view nothing_found = "Nessun risultato";
} // namespace text

constexpr int dialog_width = 320;
constexpr int padding = 16; // 1 rem
constexpr int gap = 8;      // 0.5 rem
constexpr int small_gap = 4;
constexpr int title_height = 22;
constexpr int field_height = 36;
constexpr int room_row_height = 36;
constexpr int room_list_max = 220;
constexpr int user_row_height = 40;
constexpr int avatar_size = 28;
constexpr int line_height = 18;
constexpr int small_text_px = 13;
constexpr int detail_text_px = 12;
constexpr int switch_row_height = 36;
constexpr int track_width = 36;
constexpr int track_height = 20;
constexpr int knob_size = 16;
constexpr int chip_height = 26;

QString q(std::string_view utf8) {
    return to_qstring(utf8);
}

QString element_id(std::string_view base, std::size_t index) {
    return q(base) + ":" + QString::number(index);
}

// Size and weight must be those the label is later drawn with, or draw_line may elide a text that
// was meant to fit.
int text_width(const QString& label, int size, int weight = QFont::Normal) {
    return text_advance(ui_font(size, weight), label);
}

void draw_line(QPainter& p, const QRectF& box, const QString& label, Rgb colour, int size,
               int weight = QFont::Normal, Qt::Alignment align = Qt::AlignLeft) {
    p.setPen(to_colour(colour));
    p.setFont(ui_font(size, weight));
    // The label is shortened with the metrics of the painter's font, so the font has to be set
    // before this call.
    p.drawText(box, Qt::AlignVCenter | align,
               QFontMetrics(p.font()).elidedText(label, Qt::ElideRight, int(box.width())));
}

void show_text(Element* element, QString label, Rgb colour, int size = text_size_px,
               int weight = QFont::Normal) {
    element->setAccessibleName(label);
    // The closure owns its label and colours, because painting happens after render has returned
    // and its arguments may be gone.
    element->paint = [element, label = std::move(label), colour, size, weight](QPainter& p) {
        draw_line(p, QRectF(element->rect()), label, colour, size, weight);
    };
    element->update();
}

// A 1 px border: the surface colour, or the accent while the element holds the keyboard.
void draw_focus_border(QPainter& p, const QWidget& element, const Palette& palette, qreal radius) {
    p.setRenderHint(QPainter::Antialiasing);
    // Focus is read at each paint and not stored, so the border follows the keyboard without
    // another render.
    p.setPen(QPen(to_colour(element.hasFocus() ? palette.accent : palette.background), 1));
    p.setBrush(Qt::NoBrush);
    // Moving the edges in by half a pixel centres the 1 px line on the outermost pixels; on the
    // bare rectangle half of it would fall outside the element and be cut off.
    p.drawRoundedRect(QRectF(element.rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
}

// Cancel and submit.
int show_button(Element* element, QString label, Rgb colour, const Palette& palette,
                std::function<void()> on_click) {
    // Measured in the same DemiBold as the label is painted in. The width is returned because
    // render lines the buttons up from the right edge.
    const int width = text_width(label, text_size_px, QFont::DemiBold) + 2 * padding;
    element->resize(width, line_height + 2 * gap);
    element->setAccessibleName(label);
    element->paint = [element, label = std::move(label), colour, palette](QPainter& p) {
        draw_focus_border(p, *element, palette, rem * 0.375);
        draw_line(p, QRectF(element->rect()), label, colour, text_size_px, QFont::DemiBold,
                  Qt::AlignHCenter);
    };
    element->on_click = std::move(on_click);
    element->update();
    return width;
}

int show_chip(Element* element, QString label, bool highlighted, const Palette& palette,
              std::function<void()> on_click) {
    // The width is returned so that the caller can place the next chip beside this one.
    const int width = text_width(label, text_size_px) + 2 * gap;
    element->resize(width, chip_height);
    element->setAccessibleName(label);
    element->paint = [element, label = std::move(label), highlighted, palette](QPainter& p) {
        p.setRenderHint(QPainter::Antialiasing);
        if (highlighted) {
            p.setPen(Qt::NoPen);
            p.setBrush(to_colour(palette.accent));
            p.drawRoundedRect(QRectF(element->rect()), rem * 0.375, rem * 0.375);
        }
        draw_line(p, QRectF(element->rect()), label, highlighted ? palette.on_accent : palette.text,
                  text_size_px, QFont::Normal, Qt::AlignHCenter);
    };
    element->on_click = std::move(on_click);
    element->update();
    return width;
}

void hide_from(std::vector<Element*>& pool, std::size_t used) {
    // Surplus elements are hidden, not deleted, so a longer list later can use them again.
    for (std::size_t i = used; i < pool.size(); ++i)
        pool[i]->hide();
}

} // namespace

QString new_chat_hit_letter(const HitRow& row) {
    // A view into the row's own string, without a copy; it is valid only as long as the row is.
    std::string_view name = row.user.display_name ? *row.user.display_name : row.user.user_id;
    while (name.starts_with('@'))
        name.remove_prefix(1);
    // A name made only of at signs leaves nothing to show, and the disc stays without a letter.
    if (name.empty())
        return {};
    std::size_t end = 0;
    const char32_t first = mx::next_code_point_or_replacement(name, end);
    if (first < 0x80)
        return QString(QChar(first >= 'a' && first <= 'z' ? first - 'a' + 'A' : first));
    // A character above U+FFFF takes two QChars, so the letter is built as a string. That also
    // leaves room for upper case that grows, as "ß" becomes "SS".
    const QString letter = QString::fromUcs4(&first, 1);
    // Latin-1 signs up to the acute accent have no upper case worth showing.
    return first > 0xB4 ? letter.toUpper() : letter;
}

std::string_view new_room_key_name(const QKeyEvent& event) {
    switch (event.key()) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        // Both keys give the same name; dialog_key tells the direction apart and passes it as
        // shift.
        return "tab";
    case Qt::Key_Escape:
        return "escape";
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return "enter";
    case Qt::Key_Space:
        return "space";
    case Qt::Key_Up:
        return "up";
    case Qt::Key_Down:
        return "down";
    default:
        // Other keys still reach the key listener, with an empty name.
        return {};
    }
}

NewRoomLayer::NewRoomLayer(QWidget* parent) : Element(parent, "new-room-layer") {
    on_click = [this] {
        if (listeners_.close)
            listeners_.close();
    };
    paint = [this](QPainter& p) { p.fillRect(rect(), QColor(0, 0, 0, 102)); };
    dialog_ = new Element(this, "new-room-dialog");
    // A click inside the box stops there instead of closing the dialog through the layer.
    dialog_->on_click = [] {};
    title_ = new Element(dialog_, "new-room-title");
    room_hits_ = new QScrollArea(dialog_);
    room_hits_->setObjectName("new-room-hits");
    room_hits_->setFrameShape(QFrame::NoFrame);
    room_hits_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    room_hits_->setFocusPolicy(Qt::NoFocus);
    // Created without a parent because setWidget below hands it to the scroll area, which then
    // owns it.
    room_hits_content_ = new QWidget;
    room_hits_->setWidget(room_hits_content_);
    scope_ = new Element(dialog_, "new-chat-scope");
    // The scope control is one Tab stop, matching its single entry in new_room_focus_cycle; the
    // two chips inside are given no focus policy here.
    scope_->setFocusPolicy(Qt::TabFocus);
    scope_->on_click = [] {};
    scope_same_ = new Element(scope_, "new-chat-same");
    scope_all_ = new Element(scope_, "new-chat-all");
    status_ = new Element(dialog_, "new-chat-status");
    public_ = new Element(dialog_, "new-room-public");
    public_->setFocusPolicy(Qt::TabFocus);
    public_->setCursor(Qt::PointingHandCursor);
    error_ = new Element(dialog_, "new-room-error");
    empty_ = new Element(dialog_, "new-room-empty");
    cancel_ = new Element(dialog_, "new-room-cancel");
    submit_ = new Element(dialog_, "new-room-submit");
    for (Element* button : {cancel_, submit_}) {
        button->setFocusPolicy(Qt::TabFocus);
        button->setCursor(Qt::PointingHandCursor);
    }
    // The layer stays hidden until the first render shows it.
    hide();
}

NewRoomLayer::~NewRoomLayer() = default;

void NewRoomLayer::set_listeners(NewRoomListeners listeners) {
    listeners_ = std::move(listeners);
}

LoginField* NewRoomLayer::field(std::size_t index) const {
    // Null for an index past the fields, which focus() checks before it uses the result.
    return index < fields_.size() ? fields_[index] : nullptr;
}

void NewRoomLayer::drop_fields() {
    // The list is emptied before the first field is touched, so a call back into the layer during
    // the teardown no longer finds these fields.
    for (LoginField* field : std::exchange(fields_, {})) {
        field->clear_field();
        field->hide();
        // Deletion waits for the event loop, since close() can be reached from a key that the
        // event filter is still handling for this very field.
        field->deleteLater();
    }
}

void NewRoomLayer::close() {
    drop_fields();
    // Without a remembered serial the next render counts as a fresh opening, even for the same
    // dialog number.
    serial_.reset();
    hide();
}

void NewRoomLayer::make_fields(const NewRoomDialog& dialog) {
    drop_fields();
    const auto labels = new_room_field_labels(dialog.mode);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        LoginField* field =
            new_login_field(dialog_, element_id("new-room-field", i), q(labels[i]), false, true);
        // The index is captured by value, so each field reports its own position, the one
        // update_user_lookup expects.
        connect(field, &LoginField::changed, this, [this, field, i] {
            if (listeners_.field_changed)
                listeners_.field_changed(i, field->field_display_text());
        });
        // The dialog's keys (tab, enter, escape) come before the field's editing keys.
        field->installEventFilter(this);
        field->show();
        fields_.push_back(field);
    }
    // Remembering the serial lets later renders of the same dialog keep these fields with their
    // text. Render never writes dialog.fields back into them.
    serial_ = dialog.serial;
}

Element* NewRoomLayer::pooled(std::vector<Element*>& pool, std::size_t index, QWidget* parent,
                              const QString& id) {
    // The parent counts only when an element is created, so one pool must always be used with the
    // same parent. Reused elements keep their old geometry and closures until the caller replaces
    // them.
    while (pool.size() <= index)
        pool.push_back(new Element(parent, QString()));
    Element* element = pool[index];
    element->setObjectName(id);
    element->show();
    return element;
}

void NewRoomLayer::render(const NewRoomDialog& dialog, const Palette& palette,
                          const AvatarStore& avatars) {
    // An empty serial_ differs from every number, so the first render and the one after close()
    // are fresh too.
    const bool fresh = serial_ != dialog.serial;
    if (fresh)
        make_fields(dialog);
    // The layer covers its whole parent, so it must have one. The width and height set here are
    // used at the end to centre the box.
    setGeometry(parentWidget()->rect());
    const int inner = dialog_width - 2 * padding;
    // y is the top of the next block. A block moves it on only when it is shown, so hidden parts
    // leave no hole.
    int y = padding;

    title_->setGeometry(padding, y, inner, title_height);
    show_text(title_, q(new_room_title(dialog.mode)), palette.text, text_size_px, QFont::DemiBold);
    y += title_height + gap;

    for (LoginField* field : fields_) {
        field->setGeometry(padding, y, inner, field_height);
        field->apply_field_theme(palette);
        if (dialog.fields_enabled)
            field->enable_field();
        else
            field->disable_field();
        y += field_height + gap;
    }

    // The directory's rooms, scrolled within their own list.
    const std::size_t rooms = dialog.directory ? dialog.directory->size() : 0;
    room_hits_->setVisible(rooms > 0);
    const int list_height = int(rooms) * room_row_height;
    // Rows make room for the scroll bar rather than run under it.
    const int row_width = list_height > room_list_max
                              ? inner - room_hits_->verticalScrollBar()->sizeHint().width()
                              : inner;
    for (std::size_t i = 0; i < rooms; ++i) {
        const engine::DirectoryEntry& entry = (*dialog.directory)[i];
        Element* row = pooled(room_rows_, i, room_hits_content_, element_id("new-room-hit", i));
        row->setFocusPolicy(Qt::TabFocus);
        row->setCursor(Qt::PointingHandCursor);
        row->setGeometry(0, int(i) * room_row_height, row_width, room_row_height);
        row->setAccessibleName(q(entry.title));
        // Title and member count are copied into the closure because entry refers to the dialog,
        // which need not outlive this call.
        row->paint = [row, title = q(entry.title), members = QString::number(entry.joined_members),
                      palette](QPainter& p) {
            draw_focus_border(p, *row, palette, 0);
            const QRectF box = QRectF(row->rect()).adjusted(gap, 0, -gap, 0);
            // The title gives up the width of the count plus a gap, so a long title is elided
            // before it runs into the number.
            const int count = text_width(members, detail_text_px) + gap;
            draw_line(p, box.adjusted(0, 0, -count, 0), title, palette.text, text_size_px);
            draw_line(p, box, members, palette.text, detail_text_px, QFont::Normal, Qt::AlignRight);
        };
        // Only the index is reported, so the listener must look it up in the same directory list
        // that was rendered.
        row->on_click = [this, i] {
            if (listeners_.choose_room)
                listeners_.choose_room(i);
        };
        row->update();
    }
    // Runs for zero rooms as well, so that rows of an earlier search do not stay visible.
    hide_from(room_rows_, rooms);
    if (rooms > 0) {
        room_hits_content_->resize(row_width, list_height);
        room_hits_->setGeometry(padding, y, inner, std::min(list_height, room_list_max));
        y += room_hits_->height() + gap;
    }

    // The user search of the new-chat mode: scope, rows and status.
    const bool chat = dialog.mode == NewRoomMode::chat;
    const bool scoped = chat && dialog.lookup.scope_offered;
    scope_->setVisible(scoped);
    if (scoped) {
        const bool same = dialog.lookup.scope == engine::UserSearchScope::own_server;
        // Builds the click action for one chip. The scope is copied into the returned closure,
        // which outlives this render.
        const auto pick = [this](engine::UserSearchScope scope) {
            return [this, scope] {
                if (listeners_.scope)
                    listeners_.scope(scope);
            };
        };
        const int same_width = show_chip(scope_same_, q(text::same_server), same, palette,
                                         pick(engine::UserSearchScope::own_server));
        show_chip(scope_all_, q(text::all_servers), !same, palette,
                  pick(engine::UserSearchScope::all_servers));
        scope_same_->move(2, 2);
        scope_all_->move(2 + same_width + small_gap, 2);
        // The extra 4 px leave 2 px above and below the chips for the focus border, matching their
        // offset of 2.
        scope_->setGeometry(padding, y, inner, chip_height + 4);
        scope_->paint = [this, palette](QPainter& p) {
            draw_focus_border(p, *scope_, palette, rem * 0.375);
        };
        scope_->update();
        y += scope_->height() + gap;
    }
    // Taken from the same function that the selection rules use, so row i here is the row that
    // lookup.selected and choose_user mean by i.
    const auto hits = chat ? new_room_hits(dialog.lookup) : std::vector<HitRow>{};
    for (std::size_t i = 0; i < hits.size(); ++i) {
        const HitRow& hit = hits[i];
        Element* row = pooled(user_rows_, i, dialog_, element_id("new-chat-hit", i));
        row->setCursor(Qt::PointingHandCursor);
        row->setGeometry(padding, y, inner, user_row_height);
        const bool selected = i == dialog.lookup.selected;
        // Null without an avatar address; a null picture makes the row draw a coloured disc with
        // the letter instead.
        const AvatarPicture picture =
            hit.user.avatar_url ? avatar_image(avatars, *hit.user.avatar_url) : nullptr;
        QString first = hit.typed ? q(text::start_with) + q(hit.user.user_id)
                                  : q(hit.user.display_name.value_or(hit.user.user_id));
        row->setAccessibleName(first);
        // hit is copied into the closure, since the hits vector ends with this function.
        row->paint = [row, hit, selected, picture, first, palette](QPainter& p) {
            p.setRenderHint(QPainter::Antialiasing);
            if (selected)
                p.fillRect(row->rect(), to_colour(palette.rail));
            const QRectF disc(gap, (user_row_height - avatar_size) / 2.0, avatar_size, avatar_size);
            if (picture) {
                draw_avatar_picture(p, disc, *picture);
            } else {
                p.setPen(Qt::NoPen);
                p.setBrush(to_colour(palette.accent));
                p.drawEllipse(disc);
                draw_line(p, disc, new_chat_hit_letter(hit), palette.on_accent, text_size_px,
                          QFont::DemiBold, Qt::AlignHCenter);
            }
            // The disc covers 8 to 36 px, so the text starts at 44.
            const qreal left = disc.right() + gap;
            const QRectF lines(left, 0, row->width() - left - gap, user_row_height);
            if (hit.typed) {
                draw_line(p, lines, first, palette.text, text_size_px);
                // A typed ID has a single line over the full row height; the name and ID lines
                // below are for found users.
                return;
            }
            // The name takes 3 to 21 px and the ID 21 to 37 px of the 40 px row, so the two lines
            // meet without overlapping.
            draw_line(p, QRectF(lines.left(), 3, lines.width(), 18), first, palette.text,
                      text_size_px);
            draw_line(p, QRectF(lines.left(), 21, lines.width(), 16), q(hit.user.user_id),
                      palette.muted_text, detail_text_px);
        };
        row->on_click = [this, i] {
            if (listeners_.choose_user)
                listeners_.choose_user(i);
        };
        row->update();
        y += user_row_height + small_gap;
    }
    hide_from(user_rows_, hits.size());
    // The lookup is read only in chat mode; the other modes get an empty text, which hides the
    // line.
    const std::string_view status = chat ? user_lookup_status_text(dialog.lookup) : "";
    status_->setVisible(!status.empty());
    if (!status.empty()) {
        const bool failed =
            std::holds_alternative<engine::user_search_status::Failed>(dialog.lookup.state);
        status_->setGeometry(padding, y, inner, line_height);
        show_text(status_, q(status), failed ? palette.danger : palette.muted_text, small_text_px);
        y += line_height + gap;
    }

    // The public switch of a new room.
    const bool room = dialog.mode == NewRoomMode::room;
    public_->setVisible(room);
    if (room) {
        public_->setGeometry(padding, y, inner, switch_row_height);
        public_->setAccessibleName(q(text::make_public));
        public_->paint = [this, on = dialog.is_public, palette](QPainter& p) {
            draw_focus_border(p, *public_, palette, rem * 0.375);
            draw_line(p, QRectF(public_->rect()).adjusted(gap, 0, 0, 0), q(text::make_public),
                      palette.text, text_size_px);
            const QRectF track(public_->width() - gap - track_width,
                               (switch_row_height - track_height) / 2.0, track_width, track_height);
            p.setPen(Qt::NoPen);
            p.setBrush(to_colour(on ? palette.accent : palette.inactive));
            p.drawRoundedRect(track, track_height / 2.0, track_height / 2.0);
            // The knob keeps 2 px from the track's end on either side: in the 36 px track its left
            // edge is at 2 when off and at 36 - 2 - 16 = 18 when on.
            const qreal knob_x = on ? track.right() - 2 - knob_size : track.left() + 2;
            p.setBrush(to_colour(palette.on_accent));
            p.drawEllipse(QRectF(knob_x, track.top() + (track_height - knob_size) / 2.0, knob_size,
                                 knob_size));
        };
        public_->on_click = [this] {
            if (listeners_.toggle_public)
                listeners_.toggle_public();
        };
        public_->update();
        y += switch_row_height + gap;
    }

    error_->setVisible(dialog.error.has_value());
    if (dialog.error) {
        error_->setGeometry(padding, y, inner, line_height);
        show_text(error_, q(new_room_failure_text(dialog.mode, *dialog.error)), palette.danger,
                  small_text_px);
        y += line_height + gap;
    }
    // A directory that is absent means no search result to show, while one that is present but
    // empty gives the notice.
    const bool nothing = dialog.directory && dialog.directory->empty();
    empty_->setVisible(nothing);
    if (nothing) {
        empty_->setGeometry(padding, y, inner, line_height);
        show_text(empty_, q(text::nothing_found), palette.muted_text, small_text_px);
        y += line_height + gap;
    }

    const int submit_width =
        show_button(submit_, q(new_room_submit_label(dialog.mode)),
                    dialog.busy ? palette.muted_text : palette.accent, palette, [this] {
                        if (listeners_.submit)
                            listeners_.submit();
                    });
    const int cancel_width = show_button(cancel_, q(text::cancel), palette.accent, palette, [this] {
        if (listeners_.close)
            listeners_.close();
    });
    // The row is built from the right: submit ends at the inner edge, 16 + 288 = 304 px, and
    // cancel is then placed from submit's position.
    submit_->move(padding + inner - submit_width, y);
    cancel_->move(submit_->x() - gap - cancel_width, y);
    y += submit_->height() + padding;

    // The box's height is known only now that y has passed every block. With 400 px of content in
    // a 300 px window the centred top would be -50; the max keeps it at 0, so the title stays in
    // view.
    dialog_->setGeometry((width() - dialog_width) / 2, std::max((height() - y) / 2, 0),
                         dialog_width, y);
    dialog_->paint = [this, palette](QPainter& p) {
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(to_colour(palette.border), 1));
        p.setBrush(to_colour(palette.background));
        p.drawRoundedRect(QRectF(dialog_->rect()).adjusted(0.5, 0.5, -0.5, -0.5), rem * 0.5,
                          rem * 0.5);
    };
    dialog_->update();
    show();
    raise();
    update();
    // Only a new opening takes the keyboard, after show(). Doing so on each render would pull it
    // back to the first field while the user is elsewhere in the dialog.
    if (fresh && !fields_.empty())
        fields_.front()->focus_field();
}

NewRoomFocus NewRoomLayer::focused() const {
    using Kind = NewRoomFocus::Kind;
    const QWidget* focus = QApplication::focusWidget();
    if (!focus)
        return {};
    for (std::size_t i = 0; i < fields_.size(); ++i)
        if (focus == fields_[i])
            return {Kind::field, i};
    for (std::size_t i = 0; i < room_rows_.size(); ++i)
        if (focus == room_rows_[i] && room_rows_[i]->isVisible())
            return {Kind::directory_row, i};
    if (focus == public_)
        return {Kind::public_switch, 0};
    if (focus == scope_)
        return {Kind::scope, 0};
    if (focus == cancel_)
        return {Kind::cancel, 0};
    if (focus == submit_)
        return {Kind::submit, 0};
    return {};
}

void NewRoomLayer::focus(NewRoomFocus target) {
    using Kind = NewRoomFocus::Kind;
    QWidget* widget = nullptr;
    switch (target.kind) {
    case Kind::none:
        return;
    case Kind::field:
        widget = field(target.index);
        break;
    case Kind::directory_row:
        if (target.index < room_rows_.size()) {
            widget = room_rows_[target.index];
            // Scrolls the list just far enough to show the row, since Tab can lead to one outside
            // the visible part.
            room_hits_->ensureWidgetVisible(widget, 0, 0);
        }
        break;
    case Kind::public_switch:
        widget = public_;
        break;
    case Kind::scope:
        widget = scope_;
        break;
    case Kind::cancel:
        widget = cancel_;
        break;
    case Kind::submit:
        widget = submit_;
        break;
    }
    // A missing or hidden target, such as a scope control no longer offered, leaves the keyboard
    // where it was.
    if (widget && widget->isVisible())
        widget->setFocus(Qt::TabFocusReason);
}

DialogKey NewRoomLayer::dialog_key(const QKeyEvent& event) {
    // A hidden layer or one without a key listener answers closed, which lets keyPressEvent pass
    // the key on.
    if (!isVisible() || !listeners_.key)
        return DialogKey::closed;
    const std::string_view name = new_room_key_name(event);
    // Backtab itself means backwards, so it counts as shift whether or not the modifier is
    // reported.
    const bool shift =
        event.modifiers().testFlag(Qt::ShiftModifier) || event.key() == Qt::Key_Backtab;
    return listeners_.key(name, shift);
}

bool NewRoomLayer::eventFilter(QObject* watched, QEvent* event) {
    // Only a taken key is kept from the field. With any other answer the field gets it, so
    // ordinary typing works while the listener still sees each key first.
    if (event->type() == QEvent::KeyPress &&
        dialog_key(*static_cast<QKeyEvent*>(event)) == DialogKey::taken)
        return true;
    return Element::eventFilter(watched, event);
}

void NewRoomLayer::keyPressEvent(QKeyEvent* event) {
    // The dialog is modal: a key its handler and its fields left alone goes no further. Once
    // it closed, the keys of an element of it that still holds the keyboard (until the window
    // places it again) go on to the window.
    if (dialog_key(*event) == DialogKey::closed)
        event->ignore();
    else
        event->accept();
}

void NewRoomLayer::resizeEvent(QResizeEvent*) {
    // Recentring is enough here, because the box's width is fixed and its height depends on the
    // content, not on the window. During render this may run with the old height, and render sets
    // the final place afterwards.
    if (dialog_->width() > 0)
        dialog_->move((width() - dialog_->width()) / 2,
                      std::max((height() - dialog_->height()) / 2, 0));
}

} // namespace pomeli
