// The groups dialog's widgets, layout and painting.
#include "dezazo-rurodir/src/room_list/groups_dialog.hpp"

#include "dezazo-rurodir/src/room_list/sidebar.hpp"
#include "dezazo-rurodir/src/signin/credential_field.hpp"
#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/theme/qt_text.hpp"

#include <QKeyEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <string_view>

namespace pomeli {
namespace {

// Shows a modal dialog on a dimming layer, painted from a stored copy of the last inputs. render
// copies the inputs and the palette, gives the elements new paint closures, grows the pools of
// chips and rows where needed and then calls layout_dialog, which places everything by hand. A
// resize runs layout_dialog alone, on the inputs already stored. Clicks and the dialog's enter and
// escape only call the listeners, so a changed group or check mark shows once render is called
// with new inputs.
constexpr std::string_view text_title = "Gruppi";
constexpr std::string_view text_create = "Crea";
constexpr std::string_view text_rename = "Rinomina";
constexpr std::string_view text_delete = "Elimina";
constexpr std::string_view text_failed = "Non riuscito. Riprova.";
constexpr std::string_view text_close = "Chiudi";
constexpr std::string_view text_check = "\u2713";

constexpr int dialog_width = 360;
constexpr int dialog_max_height = 520;
constexpr int window_margin = 48;
constexpr int padding = 16;  // 1 rem
constexpr int gap = 8;       // 0.5 rem
constexpr int small_gap = 4; // 0.25 rem
constexpr int title_height = 22;
constexpr int chip_height = 26;
constexpr int chip_pad_x = 10;
constexpr int button_height = 30;
constexpr int button_pad_x = 10;
constexpr int row_height = 34;
constexpr int check_size = 18;
constexpr int failure_height = 18;
constexpr int field_height = 36;

// Cuts the text to the box's width with an ellipsis at its end, so a long name does not run past
// its box. The painter keeps the font and pen set here, so code that draws afterwards has to set
// its own.
void draw_elided(QPainter& painter, const QRectF& box, const QString& text, const QFont& font,
                 Rgb colour, Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter) {
    painter.setFont(font);
    painter.setPen(to_colour(colour));
    const QString shown =
        QFontMetrics(font).elidedText(text, Qt::ElideRight, static_cast<int>(box.width()));
    painter.drawText(box, align, shown);
}

int text_width(const QString& text, int pixel_size, int weight = QFont::Normal) {
    return text_advance(ui_font(pixel_size, weight), text);
}

// A labelled button without a background: the label in its colour, the pointing hand.
int paint_text_button(Element& button, std::string_view label, Rgb colour) {
    const QString text = to_qstring(label);
    // layout_dialog measures the button by its accessible name, so the name has to be the very
    // text that is painted.
    button.setAccessibleName(text);
    button.setCursor(Qt::PointingHandCursor);
    button.paint = [&button, text, colour](QPainter& painter) {
        draw_elided(painter, QRectF(button.rect()), text, ui_font(text_size_px, QFont::DemiBold),
                    colour, Qt::AlignCenter);
    };
    button.update();
    // layout_dialog works out the same sum for itself; a change of font or padding has to be made
    // in both places.
    return text_width(text, text_size_px, QFont::DemiBold) + 2 * button_pad_x;
}

} // namespace

int groups_dialog_max_height(int window_height) {
    // A window 600 px high gives 520, one of 400 gives 352, and one lower than the margin gives 0
    // instead of a negative height.
    return std::max(std::min(dialog_max_height, window_height - window_margin), 0);
}

// The dialog's box: it keeps presses inside it from reaching the layer, takes enter and escape
// when they come up from the name field or the dialog itself, and keeps every other key.
class GroupsLayer::Dialog : public QWidget {
  public:
    explicit Dialog(GroupsLayer& layer) : QWidget(&layer), layer_(layer) {
        setObjectName("groups-dialog");
        // A press on the bare surface of the box brings the keyboard here, so enter and escape
        // still work after the name field has lost it.
        setFocusPolicy(Qt::ClickFocus);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(to_colour(layer_.palette_.border), 1));
        painter.setBrush(to_colour(layer_.palette_.background));
        // Half a pixel inwards puts the 1 px border on the middle of the pixels, where it stays
        // sharp and inside the widget.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    }
    // An ignored press would travel up to the layer, whose own mousePressEvent closes the dialog.
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent* event) override { event->accept(); }
    void keyPressEvent(QKeyEvent* event) override {
        const int key = event->key();
        const auto& listeners = layer_.listeners_;
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            event->accept();
            // A copy of the listener is called, so a listener that ends in set_listeners does not
            // destroy the function that is still running. An empty listener is skipped.
            if (auto create = listeners.create)
                create();
            return;
        }
        if (key == Qt::Key_Escape) {
            event->accept();
            if (auto close = listeners.close)
                close();
            return;
        }
        // The dialog is modal: a key it leaves must not reach the room list or the rail under it.
        event->accept();
    }

  private:
    // The layer is also the Qt parent that deletes this box. Reading through the reference gives
    // the palette and listeners of the moment, not those of construction.
    GroupsLayer& layer_;
};

// Builds the fixed widgets, dialog_ first because it is the parent of the others; Qt's parent
// links delete them all. Chips and rows come later from pooled, and the layer stays hidden until
// the first render.
GroupsLayer::GroupsLayer(QWidget* parent) : QWidget(parent) {
    setObjectName("groups-layer");
    dialog_ = new Dialog(*this);
    title_ = new Element(dialog_, "groups-title");
    chips_host_ = new QWidget(dialog_);
    chips_host_->setObjectName("groups-tags");
    name_ = new_login_field(dialog_, "groups-name", {}, false, true);
    create_ = new Element(dialog_, "groups-create");
    // The click handlers read listeners_ when they run, so set_listeners may come after
    // construction and takes effect at once.
    create_->on_click = [this] {
        if (auto create = listeners_.create)
            create();
    };
    rename_ = new Element(dialog_, "groups-rename");
    rename_->on_click = [this] {
        if (auto rename = listeners_.rename)
            rename();
    };
    delete_ = new Element(dialog_, "groups-delete");
    delete_->on_click = [this] {
        if (auto remove = listeners_.remove)
            remove();
    };
    rooms_scroll_ = new QScrollArea(dialog_);
    rooms_scroll_->setObjectName("groups-rooms");
    rooms_scroll_->setFrameShape(QFrame::NoFrame);
    rooms_scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    rooms_scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // layout_dialog sizes the rows' host itself; a resizable one would be fitted to the viewport
    // by the scroll area.
    rooms_scroll_->setWidgetResizable(false);
    rooms_scroll_->setFocusPolicy(Qt::NoFocus);
    // Made without a parent, since setWidget takes it over and deletes it with the scroll area.
    rooms_host_ = new QWidget;
    rooms_scroll_->setWidget(rooms_host_);
    // setWidget turns on background filling for the host, so both calls have to follow it. With
    // filling off, the dialog's own background shows behind the rows.
    rooms_scroll_->viewport()->setAutoFillBackground(false);
    rooms_host_->setAutoFillBackground(false);
    failure_ = new Element(dialog_, "groups-failed");
    close_ = new Element(dialog_, "groups-close");
    close_->on_click = [this] {
        if (auto close = listeners_.close)
            close();
    };
    hide();
}

void GroupsLayer::set_listeners(GroupsDialogListeners listeners) {
    listeners_ = std::move(listeners);
}

void GroupsLayer::renew_name_field() {
    LoginField* old = std::exchange(name_, nullptr);
    // Asked before the old field is hidden, because hiding it takes the keyboard away from it.
    const bool focused = old->hasFocus();
    name_ = new_login_field(dialog_, "groups-name", {}, false, true);
    name_->apply_field_theme(palette_);
    name_->setGeometry(old->geometry());
    // A child made after its parent was shown stays hidden until it is shown itself.
    name_->show();
    // The old text goes now, not when Qt gets round to deleting the widget.
    old->clear_field();
    // The old field lives on until the event loop deletes it; without its name, a lookup of
    // "groups-name" finds only the new field.
    old->setObjectName(QString());
    old->hide();
    // Deletion is put off because this may run while the old field is still handling the key press
    // that led here, such as enter.
    old->deleteLater();
    if (focused)
        name_->focus_field();
}

// Grows the pool until it holds `index` and returns that element. Elements are numbered as they
// are made, so the third chip is "groups-tag:2" whichever tag it shows. They are hidden when not
// needed, not deleted, so the pointers held by their paint closures stay good.
Element* GroupsLayer::pooled(std::vector<Element*>& pool, QWidget* parent, const QString& id,
                             std::size_t index) {
    while (pool.size() <= index) {
        auto* element = new Element(parent, QStringLiteral("%1:%2").arg(id).arg(pool.size()));
        element->setCursor(Qt::PointingHandCursor);
        pool.push_back(element);
    }
    return pool[index];
}

void GroupsLayer::render(const GroupsDialogInputs& inputs, const Palette& palette) {
    // Kept as a copy because a later resize lays the dialog out again without a new render.
    inputs_ = inputs;
    palette_ = palette;
    // The paint closures run after this function has returned, so they hold the palette by value.
    const Palette p = palette;
    name_->apply_field_theme(palette);

    title_->paint = [p, title = title_](QPainter& painter) {
        draw_elided(painter, QRectF(title->rect()), to_qstring(text_title),
                    ui_font(16, QFont::DemiBold), p.text);
    };
    title_->update();

    for (std::size_t i = 0; i < inputs_.tags.size(); ++i) {
        Element* chip = pooled(chips_, chips_host_, "groups-tag", i);
        const std::string tag = inputs_.tags[i];
        const bool selected = tag == inputs_.group;
        const QString label = to_qstring(tag_label(tag));
        // The chip's width is measured from this name, so it has to be set before layout_dialog
        // runs.
        chip->setAccessibleName(label);
        chip->setAccessibleDescription(selected ? QStringLiteral("selected") : QString());
        chip->paint = [p, chip, label, selected](QPainter& painter) {
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(to_colour(selected ? p.accent : p.rail));
            // A radius of half the height, 13 px, makes both ends of the chip fully round.
            painter.drawRoundedRect(QRectF(chip->rect()), chip_height / 2.0, chip_height / 2.0);
            draw_elided(painter, QRectF(chip->rect()).adjusted(chip_pad_x, 0, -chip_pad_x, 0),
                        label, ui_font(13), selected ? p.on_accent : p.text, Qt::AlignCenter);
        };
        // Set again at each render, since the same pooled chip may now stand for another tag.
        chip->on_click = [this, tag] {
            if (auto pick = listeners_.pick)
                pick(tag);
        };
        chip->show();
        chip->update();
    }
    // The pool keeps its largest size; chips left over from a longer list are hidden and serve
    // again when the list grows.
    for (std::size_t i = inputs_.tags.size(); i < chips_.size(); ++i)
        chips_[i]->hide();

    // The standard tags lack this prefix, so picking one of them takes "Rinomina" and "Elimina"
    // away.
    const bool user_group = inputs_.group.starts_with("u.");
    paint_text_button(*create_, text_create, p.accent);
    // Being busy changes only the colour: the click handler stays in place, and it is the
    // listener's part to turn the click down.
    paint_text_button(*rename_, text_rename, inputs_.busy ? p.inactive : p.accent);
    paint_text_button(*delete_, text_delete, inputs_.busy ? p.inactive : p.danger);
    rename_->setVisible(user_group);
    delete_->setVisible(user_group);
    paint_text_button(*close_, text_close, p.accent);

    for (std::size_t i = 0; i < inputs_.rooms.size(); ++i) {
        Element* row = pooled(rooms_, rooms_host_, "groups-room", i);
        const GroupsDialogRoom room = inputs_.rooms[i];
        const QString name = collapse_white_space(to_qstring(room.name));
        row->setAccessibleName(name);
        row->setAccessibleDescription(room.checked ? to_qstring(text_check) : QString());
        row->paint = [p, row, name, checked = room.checked](QPainter& painter) {
            if (row->underMouse())
                painter.fillRect(row->rect(), to_colour(p.rail));
            painter.setRenderHint(QPainter::Antialiasing);
            // The check box lies 8 px from the left and (34 - 18) / 2 = 8 px from the top. Its
            // outline is drawn 0.75 px further in, half the pen's width, so that it stays within
            // the box.
            const QRectF box(8, (row_height - check_size) / 2.0, check_size, check_size);
            painter.setPen(QPen(to_colour(p.accent), 1.5));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(box.adjusted(0.75, 0.75, -0.75, -0.75), 4, 4);
            if (checked)
                draw_elided(painter, box, to_qstring(text_check), ui_font(13, QFont::Bold),
                            p.accent, Qt::AlignCenter);
            // The right edge of a QRectF is left plus width, here 26, so names start at 36 and
            // stop 8 px short of the row's end.
            const qreal x = box.right() + 10;
            draw_elided(painter, QRectF(x, 0, row->width() - x - 8, row_height), name,
                        ui_font(text_size_px), p.text);
        };
        // The click asks for the opposite of the mark now drawn; the mark itself changes only with
        // a later render.
        row->on_click = [this, room_id = room.room_id, add = !room.checked] {
            if (auto toggle = listeners_.toggle_room)
                toggle(room_id, add);
        };
        // With this attribute Qt repaints the row when the pointer enters or leaves it, which the
        // underMouse test in the paint closure relies on.
        row->setAttribute(Qt::WA_Hover);
        row->show();
        row->update();
    }
    for (std::size_t i = inputs_.rooms.size(); i < rooms_.size(); ++i)
        rooms_[i]->hide();

    failure_->setVisible(inputs_.failed);
    failure_->paint = [p, failure = failure_](QPainter& painter) {
        draw_elided(painter, QRectF(failure->rect()), to_qstring(text_failed), ui_font(13),
                    p.danger);
    };
    failure_->update();

    // The layer needs its size before layout_dialog, which centres the dialog by the layer's width
    // and height.
    if (parentWidget())
        setGeometry(parentWidget()->rect());
    layout_dialog();
    show();
    raise();
    update();
    dialog_->update();
}

// Places the widgets from top to bottom, with `y` as the running top edge. It needs the pools,
// accessible names and button visibility that render has just set. A widget added here needs its
// height in `fixed` as well, or the room list gets too much space.
void GroupsLayer::layout_dialog() {
    const int inner = dialog_width - 2 * padding;

    // The chips wrap onto as many lines as they need.
    int x = 0;
    int y = 0;
    for (std::size_t i = 0; i < inputs_.tags.size() && i < chips_.size(); ++i) {
        // A chip is at most 328 px wide, the dialog less its padding; its paint closure shortens a
        // longer label.
        const int w = std::min(text_width(chips_[i]->accessibleName(), 13) + 2 * chip_pad_x, inner);
        // The first chip of a line never wraps. After a chip 200 px wide, one of 150 px would end
        // at 204 + 150 = 354, past 328, so it goes to x = 0 and y = 30.
        if (x > 0 && x + w > inner) {
            x = 0;
            y += chip_height + small_gap;
        }
        chips_[i]->setGeometry(x, y, w, chip_height);
        x += w + small_gap;
    }
    // `y` is the top of the last line, so two lines of chips take 30 + 26 = 56 px.
    const int chips_height = inputs_.tags.empty() ? 0 : y + chip_height;

    const int rooms_content = static_cast<int>(inputs_.rooms.size()) * row_height;
    // Everything but the room list, whose height is what is left.
    int fixed = padding + title_height + gap + chips_height + gap + field_height + gap +
                button_height + gap + gap + button_height + padding;
    if (inputs_.failed)
        fixed += failure_height + gap;
    const int max_height = groups_dialog_max_height(height());
    // With one line of chips and no failure, `fixed` is 216. In a layer 700 px high, 3 rooms give
    // 216 + 102 = 318 and all fit; 20 rooms would need 896, so the dialog stops at 520 and the
    // list scrolls in 304. Where even `fixed` does not fit, the dialog keeps that height and the
    // list gets 0.
    const int dialog_height = std::max(std::min(fixed + rooms_content, max_height), fixed);
    const int rooms_height = std::max(dialog_height - fixed, 0);

    dialog_->setGeometry((width() - dialog_width) / 2, (height() - dialog_height) / 2, dialog_width,
                         dialog_height);
    y = padding;
    title_->setGeometry(padding, y, inner, title_height);
    y += title_height + gap;
    chips_host_->setGeometry(padding, y, inner, chips_height);
    y += chips_height + gap;
    name_->setGeometry(padding, y, inner, field_height);
    y += field_height + gap;
    x = padding;
    for (Element* button : {create_, rename_, delete_}) {
        // The first render lays out before the layer is shown, when isVisible would be false for
        // every button. isVisibleTo asks only whether the button would show once the dialog does.
        if (!button->isVisibleTo(dialog_))
            continue;
        const int w =
            text_width(button->accessibleName(), text_size_px, QFont::DemiBold) + 2 * button_pad_x;
        button->setGeometry(x, y, w, button_height);
        x += w + small_gap;
    }
    y += button_height + gap;
    rooms_scroll_->setGeometry(padding, y, inner, rooms_height);
    // Rows give up the scroll bar's width only when they are higher than the list, so the bar does
    // not narrow a list that fits.
    const int row_width =
        inner -
        (rooms_content > rooms_height ? rooms_scroll_->verticalScrollBar()->sizeHint().width() : 0);
    rooms_host_->resize(row_width, std::max(rooms_content, 1));
    for (std::size_t i = 0; i < inputs_.rooms.size() && i < rooms_.size(); ++i)
        rooms_[i]->setGeometry(0, static_cast<int>(i) * row_height, row_width, row_height);
    y += rooms_height + gap;
    if (inputs_.failed) {
        failure_->setGeometry(padding, y, inner, failure_height);
        y += failure_height + gap;
    }
    const int close_width =
        text_width(close_->accessibleName(), text_size_px, QFont::DemiBold) + 2 * button_pad_x;
    // Placed from the right: its right edge keeps the 16 px padding, however long the label is.
    close_->setGeometry(dialog_width - padding - close_width, y, close_width, button_height);
}

void GroupsLayer::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, 102)); // black at 0.4
}

// The dialog accepts the presses inside it, so one that arrives here fell outside the box.
void GroupsLayer::mousePressEvent(QMouseEvent* event) {
    event->accept();
    if (auto close = listeners_.close)
        close();
}

// No Qt layout manages the children, so without this the dialog would keep its old place and
// height when the layer's size changes.
void GroupsLayer::resizeEvent(QResizeEvent*) {
    layout_dialog();
}

} // namespace pomeli
