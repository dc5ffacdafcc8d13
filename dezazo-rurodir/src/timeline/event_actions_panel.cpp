// The event actions panel's drawing and the flow of its buttons.
#include "dezazo-rurodir/src/timeline/event_actions_panel.hpp"

#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/theme/qt_text.hpp"

#include <QKeyEvent>
#include <QPainter>

#include <algorithm>
#include <climits>

namespace pomeli {
namespace {

// Draws the note and its buttons from an EventActionsView and turns clicks and keys into listener
// calls. render stores the view, fills one child Element per entry and records its size, and
// lay_out places them from those sizes. height_for, lay_out and paintEvent measure with the same
// padding and note height, so they must change together. Keys either move cursor_ and render
// again, or run the button's own click handler, so mouse and keyboard share one path.
constexpr int pad_x = 16; // 1 rem
constexpr int pad_y = 8;  // 0.5 rem
constexpr int gap = 8;    // between the buttons, and between the note and their row
constexpr int note_px = 11;

// The rectangle is practically unlimited in height, so only the width wraps the text. paintEvent
// draws with the same font and wrapping, or the note would not fit the height measured here.
int note_height(std::string_view note, int width) {
    if (note.empty())
        return 0;
    const QFontMetrics metrics(ui_font(note_px));
    return metrics
        .boundingRect(QRect(0, 0, std::max(width, 1), INT_MAX), Qt::TextWordWrap, to_qstring(note))
        .height();
}

// Where each button goes in a row that wraps within `width`, from the top of that row; and
// the row's height.
std::vector<QRect> flow(const std::vector<QSize>& sizes, int width, int& height) {
    std::vector<QRect> out;
    int x = 0;
    int y = 0;
    int line = 0;
    for (const QSize& size : sizes) {
        // A button wraps only when something precedes it on the line, so one wider than the row
        // still gets a place without leaving an empty line above. In a width of 200, buttons of
        // 90, 90 and 60 start at 0, 98 and 196; the third would end at 256, so it opens a second
        // line.
        if (x > 0 && x + size.width() > width) {
            x = 0;
            y += line + gap;
            line = 0;
        }
        out.emplace_back(QPoint(x, y), size);
        x += size.width() + gap;
        line = std::max(line, size.height());
    }
    // y is the top of the last line, so that line's height is still to be added. Without buttons
    // the result is 0.
    height = y + line;
    return out;
}

} // namespace

EventActionsPanel::EventActionsPanel(QWidget* parent) : QWidget(parent) {
    setObjectName("event-actions");
    // The panel is focused only from the keyboard's context-menu keys, never by a click or tab.
    setFocusPolicy(Qt::NoFocus);
    hide();
}

void EventActionsPanel::set_listener(EventActionListener listener) {
    listener_ = std::move(listener);
}

// Buttons are looked up by object name, which is the entry's ID, so later renders reuse the same
// child.
Element* EventActionsPanel::button(std::string_view id) {
    const QString name = to_qstring(id);
    if (auto* found = findChild<Element*>(name, Qt::FindDirectChildrenOnly))
        return found;
    return new Element(this, name);
}

void EventActionsPanel::render(const std::optional<EventActionsView>& view, const Palette& palette,
                               bool probe) {
    // The window renders on every change it shows, and the panel is closed nearly always.
    if (!view && !view_ && isHidden()) {
        palette_ = palette;
        probe_ = probe;
        return;
    }
    // A panel for another message, or with other buttons, starts its cursor again.
    if (view != view_) {
        // Index 0 would put the cursor on confirm-redact in a confirmation, where a stray Enter
        // would delete. An unchanged view skips this and keeps the cursor where the user moved it.
        cursor_ = 0;
        if (view)
            for (std::size_t i = 0; i < view->entries.size(); ++i)
                if (view->entries[i].id == "close" || view->entries[i].id == "cancel-redact")
                    cursor_ = i;
    }
    view_ = view;
    palette_ = palette;
    probe_ = probe;
    // Children of an earlier view are kept but hidden; only those named in the new entries are
    // shown again below.
    sizes_.clear();
    for (Element* shown : findChildren<Element*>(QString(), Qt::FindDirectChildrenOnly))
        shown->hide();
    if (!view_) {
        setAccessibleDescription(QString());
        hide();
        return;
    }
    setAccessibleDescription(to_qstring(view_->note));
    for (std::size_t i = 0; i < view_->entries.size(); ++i) {
        const PanelRowEntry& entry = view_->entries[i];
        Element* b = button(entry.id);
        // The click carries the panel as drawn, so the window can tell a stale one.
        sizes_.push_back(render_panel_row(*b, entry, palette.muted_text, palette.accent, probe,
                                          *this, i == cursor_,
                                          [this, drawn = *view_, id = entry.id] {
                                              if (listener_) {
                                                  // The copy keeps the callable alive if the call
                                                  // itself sets another listener.
                                                  auto listener = listener_;
                                                  listener(drawn, id);
                                              }
                                          }));
        b->show();
    }
    show();
    lay_out();
    update();
}

std::string_view EventActionsPanel::cursor_id() const {
    if (!view_ || cursor_ >= view_->entries.size())
        return {};
    return view_->entries[cursor_].id;
}

int EventActionsPanel::height_for(int width) const {
    if (!view_)
        return 0;
    const int inner = std::max(width - 2 * pad_x, 1);
    const int note = note_height(view_->note, inner);
    int row = 0;
    (void)flow(sizes_, inner, row);
    // The leading 1 is the line painted along the top edge. A note of 14 above one row of 24 gives
    // 1 + 8 + 14 + 8 + 24 + 8 = 63; without a note its gap goes too, leaving 41.
    return 1 + pad_y + note + (note > 0 ? gap : 0) + row + pad_y;
}

void EventActionsPanel::lay_out() {
    if (!view_)
        return;
    const int inner = std::max(width() - 2 * pad_x, 1);
    const int note = note_height(view_->note, inner);
    const int top = 1 + pad_y + note + (note > 0 ? gap : 0);
    int row = 0;
    // The rectangles come back in the order of sizes_, which is the order of the entries, so one
    // index serves both.
    const std::vector<QRect> places = flow(sizes_, inner, row);
    for (std::size_t i = 0; i < places.size(); ++i)
        button(view_->entries[i].id)->setGeometry(places[i].translated(pad_x, top));
}

void EventActionsPanel::resizeEvent(QResizeEvent*) {
    lay_out();
}

void EventActionsPanel::paintEvent(QPaintEvent*) {
    if (!view_)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.fillRect(rect(), to_colour(palette_.background));
    painter.fillRect(QRect(0, 0, width(), 1), to_colour(palette_.colour_10));
    if (view_->note.empty())
        return;
    const int inner = std::max(width() - 2 * pad_x, 1);
    painter.setPen(to_colour(palette_.muted_text));
    painter.setFont(ui_font(note_px));
    painter.drawText(QRect(pad_x, 1 + pad_y, inner, note_height(view_->note, inner)),
                     Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, to_qstring(view_->note));
}

void EventActionsPanel::move_cursor(bool forward) {
    // Needs a view, which keyPressEvent has checked. The search skips disabled buttons, wraps at
    // both ends and stops before returning to the start, so with no other enabled button nothing
    // changes. Adding n first keeps the backward step from going below zero: with 7 entries, from
    // 0 it reaches 6.
    const std::size_t n = view_->entries.size();
    for (std::size_t step = 1; step < n; ++step) {
        const std::size_t next = forward ? (cursor_ + step) % n : (cursor_ + n - step) % n;
        if (view_->entries[next].enabled) {
            cursor_ = next;
            // render assigns view_, so it is given a copy rather than a reference to that member.
            // The copy equals view_, so the new cursor is not reset.
            const std::optional<EventActionsView> shown = view_;
            render(shown, palette_, probe_);
            return;
        }
    }
}

void EventActionsPanel::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    // The keypad flag is dropped so that the keypad's Enter and arrows work like the main ones.
    // Modifiers other than Shift leave the key to the parent.
    const auto modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (!view_ || view_->entries.empty() || (modifiers & ~Qt::ShiftModifier)) {
        event->ignore();
        return;
    }
    const bool shift = modifiers == Qt::ShiftModifier;
    if (key == Qt::Key_Right || key == Qt::Key_Down || (key == Qt::Key_Tab && !shift)) {
        move_cursor(true);
    } else if (key == Qt::Key_Left || key == Qt::Key_Up || key == Qt::Key_Backtab ||
               (key == Qt::Key_Tab && shift)) {
        // Qt usually reports Shift+Tab as Key_Backtab, but Tab with Shift held is taken the same
        // way.
        move_cursor(false);
    } else if (!shift && (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space)) {
        // The entries were found not empty above, so size() - 1 cannot wrap.
        Element* pressed = button(view_->entries[std::min(cursor_, view_->entries.size() - 1)].id);
        event->accept();
        if (pressed->on_click) {
            // The press may draw the panel again, replacing the listener that runs.
            const std::function<void()> click = pressed->on_click;
            click();
        }
        return;
    } else {
        event->ignore();
        return;
    }
    event->accept();
}

// Qt asks this before passing Tab to keyPressEvent; answering false lets the key get there.
bool EventActionsPanel::focusNextPrevChild(bool) {
    // Tab moves the panel's own cursor.
    return false;
}

// The button under the cursor shows the focus.
void EventActionsPanel::focusInEvent(QFocusEvent* event) {
    for (Element* b : findChildren<Element*>(QString(), Qt::FindDirectChildrenOnly))
        b->update();
    QWidget::focusInEvent(event);
}

// The focus mark is drawn by the children, which Qt does not repaint when their parent loses
// focus.
void EventActionsPanel::focusOutEvent(QFocusEvent* event) {
    for (Element* b : findChildren<Element*>(QString(), Qt::FindDirectChildrenOnly))
        b->update();
    QWidget::focusOutEvent(event);
}

} // namespace pomeli
