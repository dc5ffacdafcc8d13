// The room edit dialog's drawing, its focus cycle and its keys.
#include "dezazo-rurodir/src/panels/room_edit_view.hpp"

#include "dezazo-rurodir/src/signin/credential_field.hpp"
#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/theme/key_names.hpp"
#include "dezazo-rurodir/src/theme/qt_text.hpp"

#include <QApplication>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPainter>

#include <algorithm>
#include <array>
#include <utility>

namespace pomeli {
namespace {

namespace text {
constexpr std::string_view title = "Modifica stanza";
constexpr std::string_view name = "Nome";
constexpr std::string_view topic = "Argomento";
constexpr std::string_view cancel = "Annulla";
constexpr std::string_view save = "Salva";
} // namespace text

constexpr int dialog_width = 320;
constexpr int padding = static_cast<int>(rem);
constexpr int gap = static_cast<int>(rem / 2);
constexpr int title_height = 24;
constexpr int field_height = 40;
constexpr int button_height = 32;
constexpr int failure_height = 18;
constexpr int failure_px = 13;
constexpr int button_pad_x = 12;

// A button of the focus cycle: it takes the keyboard on a click and shows an accent ring while
// it holds it.
class StopButton : public Element {
  public:
    StopButton(QWidget* parent, const QString& id) : Element(parent, id) {
        // ClickFocus leaves the button out of Qt's own Tab chain; from the keyboard it gets the
        // focus through RoomEditView::focus_stop.
        setFocusPolicy(Qt::ClickFocus);
    }

  protected:
    // The paint function reads hasFocus() while drawing, so gaining or losing the focus must ask
    // for a repaint or the ring would be out of date.
    void focusInEvent(QFocusEvent*) override { update(); }
    void focusOutEvent(QFocusEvent*) override { update(); }
};

// Sizes the button to its label and returns that width; placing it is left to the caller, which
// may also narrow it afterwards. The label, colours and click action are stored by value in the
// button, so what it shows changes only when this is called again.
int show_button(Element* button, const QString& label, Rgb colour, const Palette& palette,
                std::function<void()> click) {
    // Whole-pixel advances round down; the slack keeps a label that fits from being elided.
    const int width =
        QFontMetrics(ui_font(text_size_px, QFont::DemiBold)).horizontalAdvance(label) +
        2 * button_pad_x + 2;
    button->resize(width, button_height);
    button->setAccessibleName(label);
    button->setCursor(Qt::PointingHandCursor);
    button->paint = [button, label, colour, palette](QPainter& p) {
        // The half-pixel inset centres a one-pixel outline on the pixel grid, keeping it sharp and
        // inside the widget.
        const QRectF box = QRectF(button->rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        const bool focused = button->hasFocus();
        p.setPen(QPen(to_colour(focused ? palette.accent : palette.border), focused ? 2 : 1));
        p.setBrush(to_colour(palette.background));
        p.drawRoundedRect(box, rem / 2, rem / 2);
        p.setPen(to_colour(colour));
        p.setFont(ui_font(text_size_px, QFont::DemiBold));
        // The limit is worked out from the width at drawing time. A label 50 pixels wide gives a
        // button of 76 and a limit of 76 - 24 + 2 = 54, so it is drawn whole; a button narrowed by
        // the caller loses the middle of its label, which keeps the start and the extension of a
        // file name.
        p.drawText(box, Qt::AlignCenter,
                   QFontMetrics(p.font()).elidedText(label, Qt::ElideMiddle,
                                                     button->width() - 2 * button_pad_x + 2));
    };
    button->on_click = std::move(click);
    button->update();
    return width;
}

// Text counterpart of show_button: it leaves the geometry alone, and elides at the right edge
// against the element's width when drawn.
void show_text(Element* element, const QString& label, Rgb colour, int size, int weight) {
    element->setAccessibleName(label);
    element->paint = [element, label, colour, size, weight](QPainter& p) {
        p.setPen(to_colour(colour));
        p.setFont(ui_font(size, weight));
        p.drawText(QRectF(element->rect()), Qt::AlignVCenter | Qt::AlignLeft,
                   QFontMetrics(p.font()).elidedText(label, Qt::ElideRight, element->width()));
    };
    element->update();
}

} // namespace

// The dialog box: clicks inside it stop here instead of reaching the layer, and the keys its
// fields and buttons leave go to the dialog's key handler.
class RoomEditView::Box : public QWidget {
  public:
    Box(RoomEditView& view) : QWidget(&view), view_(view) { setObjectName("room-edit-dialog"); }

    std::function<void(QPainter&)> paint;

  protected:
    void paintEvent(QPaintEvent*) override {
        // Nothing is drawn until the first render with a state has set the paint function.
        if (!paint)
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        paint(p);
    }
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent* event) override { event->accept(); }
    // Receives the keys that the focused child did not accept, as Qt passes those up to the
    // parent. Tab gets here as well because focusNextPrevChild below answers false, which makes Qt
    // treat it as an ordinary key press.
    void keyPressEvent(QKeyEvent* event) override {
        // Qt reports Shift+Tab as Key_Backtab, so that key counts as shift even if the modifier is
        // not set.
        const bool shift =
            event->modifiers().testFlag(Qt::ShiftModifier) || event->key() == Qt::Key_Backtab;
        (void)view_.handle_key(key_name(*event), shift);
        // The dialog is modal: a key it leaves must not type into the room list under it.
        event->accept();
    }
    // Tab is the dialog's key, never the toolkit's focus chain.
    bool focusNextPrevChild(bool) override { return false; }

  private:
    RoomEditView& view_;
};

// Builds the parts that last as long as the view. The two text fields are missing on purpose:
// render makes them anew for each opening. The layer starts hidden, and handle_key refuses keys
// until render shows it.
RoomEditView::RoomEditView(QWidget* parent) : QWidget(parent) {
    setObjectName("room-edit-layer");
    box_ = new Box(*this);
    title_ = new Element(box_, "room-edit-title");
    avatar_ = new StopButton(box_, "room-edit-avatar");
    failure_ = new Element(box_, "room-edit-failure");
    cancel_ = new StopButton(box_, "room-edit-cancel");
    submit_ = new StopButton(box_, "room-edit-submit");
    hide();
}

RoomEditView::~RoomEditView() = default;

void RoomEditView::set_listeners(RoomEditListeners listeners) {
    listeners_ = std::move(listeners);
}

QWidget& RoomEditView::dialog_box() {
    return *box_;
}

// Between openings there is no field, and the text reads as empty.
std::string RoomEditView::name_text() const {
    return name_ ? name_->field_display_text() : std::string();
}

std::string RoomEditView::topic_text() const {
    return topic_ ? topic_->field_display_text() : std::string();
}

// Clears both pointers before touching the widgets, so name_text, topic_text and focused_stop no
// longer see the old fields. deleteLater puts the deletion off to the event loop, because the call
// that led here may have come from a field's own signal or key press, which must still return into
// a live object.
void RoomEditView::drop_fields() {
    for (LoginField* field : {std::exchange(name_, nullptr), std::exchange(topic_, nullptr)}) {
        if (!field)
            continue;
        field->hide();
        field->deleteLater();
    }
    opening_ = 0;
}

// Brings the widgets in line with the state and can be called again at any time while the dialog
// is open. It returns true only when it closes a dialog that held the keyboard, so the caller
// knows the focus was inside; every drawing with a state returns false.
bool RoomEditView::render(const RoomEditState* state, const Palette& palette) {
    if (!state) {
        // Read before hiding, since Qt takes the focus away from a widget that gets hidden.
        const bool had_keyboard = isVisible() && isAncestorOf(QApplication::focusWidget());
        drop_fields();
        hide();
        return had_keyboard;
    }
    // The fields hold the text being typed, so a redraw of the same opening must keep them; only
    // another opening number replaces them. The test on name_ covers a state whose number equals
    // the 0 left by drop_fields.
    const bool fresh = state->opening != opening_ || !name_;
    if (fresh) {
        drop_fields();
        name_ = new_login_field(box_, "room-edit-name", to_qstring(text::name), false, true,
                                state->initial_name);
        topic_ = new_login_field(box_, "room-edit-topic", to_qstring(text::topic), false, true,
                                 state->initial_topic);
        for (LoginField* field : {name_, topic_})
            connect(field, &LoginField::changed, this, [this] {
                // listeners_ is read when the signal arrives, so fields made earlier still use
                // listeners set later.
                if (listeners_.changed)
                    listeners_.changed();
            });
        opening_ = state->opening;
    }
    for (LoginField* field : {name_, topic_}) {
        field->apply_field_theme(palette);
        if (state->fields_enabled)
            field->enable_field();
        else
            field->disable_field();
    }

    const int inner = dialog_width - 2 * padding;
    // y runs down the box as each row is placed, and ends as the box's height.
    int y = padding;
    title_->setGeometry(padding, y, inner, title_height);
    show_text(title_, to_qstring(text::title), palette.text, 16, QFont::DemiBold);
    y += title_height + gap;
    for (LoginField* field : {name_, topic_}) {
        field->setGeometry(padding, y, inner, field_height);
        field->show();
        y += field_height + gap;
    }
    const int avatar_width = show_button(avatar_, to_qstring(room_edit_avatar_label(state->avatar)),
                                         palette.accent, palette, [this] {
                                             if (listeners_.pick_avatar)
                                                 listeners_.pick_avatar();
                                         });
    // Replaces the width show_button chose, so a long file name cannot push the button past the
    // padding; its label is then elided.
    avatar_->setGeometry(padding, y, std::min(avatar_width, inner), button_height);
    y += button_height + gap;
    // Without a failure this row takes no space: y does not advance, and the box comes out
    // shorter.
    failure_->setVisible(state->status.has_value());
    if (state->status) {
        // Uses the name as it stands in the field now, not as it was when sent, so a redraw after
        // typing may choose another line for the same status.
        const auto line = room_edit_failure_text(*state->status, name_text(), state->initial_name);
        failure_->setGeometry(padding, y, inner, failure_height);
        show_text(failure_, to_qstring(line), palette.danger, failure_px, QFont::Normal);
        y += failure_height + gap;
    }
    // Both widths are needed before either button can be placed: the row is laid out from the
    // right edge, submit first and cancel to its left. A busy state changes only the colour here;
    // a click still calls the submit listener.
    const int submit_width =
        show_button(submit_, to_qstring(text::save),
                    state->busy ? palette.inactive : palette.accent, palette, [this] {
                        if (listeners_.submit)
                            listeners_.submit();
                    });
    const int cancel_width =
        show_button(cancel_, to_qstring(text::cancel), palette.accent, palette, [this] {
            if (listeners_.cancel)
                listeners_.cancel();
        });
    submit_->move(dialog_width - padding - submit_width, y);
    cancel_->move(submit_->x() - gap - cancel_width, y);
    y += button_height + padding;

    // The layer takes its parent's full area at each render, which the centring of the box below
    // depends on.
    const QWidget* host = parentWidget();
    if (host)
        setGeometry(host->rect());
    // In a layer of 800 by 600, a box 220 high goes to x = (800 - 320) / 2 = 240 and y = (600 -
    // 220) / 2 = 190. In one only 100 high, y would be -60 and is raised to 0, so the title stays
    // in view.
    box_->setGeometry((width() - dialog_width) / 2, std::max((height() - y) / 2, 0), dialog_width,
                      y);
    box_->paint = [this, palette](QPainter& p) {
        const QRectF box = QRectF(box_->rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(to_colour(palette.border), 1));
        p.setBrush(to_colour(palette.background));
        p.drawRoundedRect(box, rem / 2, rem / 2);
    };
    box_->update();
    show();
    raise();
    update();
    // Done after show(), as a hidden widget cannot hold the keyboard, and only for a new opening;
    // otherwise each redraw would pull the focus out of the topic field or off a button.
    if (fresh)
        name_->focus_field();
    return false;
}

void RoomEditView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // Black at alpha 102 of 255, that is 40 percent, dims the window behind the dialog.
    p.fillRect(rect(), QColor(0, 0, 0, 102));
}

// Accepting the press stops it from going on to the parent widget, and the matching release then
// comes to this layer.
void RoomEditView::mousePressEvent(QMouseEvent* event) {
    event->accept();
}

// A click on the dimmed area cancels like the button does. It counts on release, so a press
// dragged out of the layer before letting go does nothing, nor does a button other than the left.
// The listener runs last because it may close the dialog.
void RoomEditView::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) &&
        listeners_.cancel)
        listeners_.cancel();
}

// Compares by pointer against the stops. The early return for no focus matters: name_ and topic_
// are null between openings, and a null focus would otherwise match the name field.
std::optional<RoomEditStop> RoomEditView::focused_stop() const {
    const QWidget* focused = QApplication::focusWidget();
    if (!focused)
        return std::nullopt;
    if (focused == name_)
        return RoomEditStop::name;
    if (focused == topic_)
        return RoomEditStop::topic;
    if (focused == avatar_)
        return RoomEditStop::avatar;
    if (focused == cancel_)
        return RoomEditStop::cancel;
    if (focused == submit_)
        return RoomEditStop::submit;
    return std::nullopt;
}

void RoomEditView::focus_stop(RoomEditStop stop) {
    QWidget* target = nullptr;
    switch (stop) {
    case RoomEditStop::name:
        target = name_;
        break;
    case RoomEditStop::topic:
        target = topic_;
        break;
    case RoomEditStop::avatar:
        target = avatar_;
        break;
    case RoomEditStop::cancel:
        target = cancel_;
        break;
    case RoomEditStop::submit:
        target = submit_;
        break;
    }
    // Null for name or topic while no fields exist; the focus then stays where it is.
    if (target)
        target->setFocus(Qt::TabFocusReason);
}

// Turns a key into one action through room_edit_key and returns whether the dialog used it. A key
// that maps to an action counts as used even when no listener is set for it.
bool RoomEditView::handle_key(std::string_view key, bool shift) {
    if (!isVisible() || key.empty())
        return false;
    const RoomEditKey action = room_edit_key(focused_stop(), key, shift);
    // Each listener may draw the dialog again or close it, so it runs last.
    std::function<void()> listener;
    switch (action.action) {
    case RoomEditKeyAction::not_handled:
        return false;
    case RoomEditKeyAction::move_focus:
        focus_stop(action.focus);
        // A focus move is reported through the same listener as an edit in a field, after the
        // focus has changed.
        listener = listeners_.changed;
        break;
    case RoomEditKeyAction::cancel:
        listener = listeners_.cancel;
        break;
    case RoomEditKeyAction::pick_avatar:
        listener = listeners_.pick_avatar;
        break;
    case RoomEditKeyAction::submit:
        listener = listeners_.submit;
        break;
    }
    // The call goes through a local copy, so a listener that replaces the listeners by way of
    // set_listeners does not destroy the function being run.
    if (listener)
        listener();
    return true;
}

} // namespace pomeli
