// The navigation rail's widgets and their painting.
#include "dezazo-rurodir/src/room_list/rail_widget.hpp"

#include "dezazo-rurodir/src/room_list/rail_view.hpp"
#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/theme/key_names.hpp"
#include "dezazo-rurodir/src/theme/qt_text.hpp"
#include "dezazo-rurodir/src/timeline/avatar_view.hpp"

#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>

namespace pomeli {
namespace {

// The menu button's side; its paint uses fixed coordinates that suit this size, so change both
// together.
constexpr int button_size = 40;
// The height of the rail's foot. The edit button's two text boxes end at 35 px, so a smaller value
// would cut the label.
constexpr int edit_height = 40;
constexpr int avatar_size = 34;

struct TooltipColours {
    Rgb border;
    Rgb background;
    Rgb text;
};

// The tooltip's colours are chosen by theme here and don't come from the palette that the rest of
// the rail uses.
TooltipColours tooltip_colours(Theme theme) {
    switch (theme) {
    case Theme::light:
        return {0xE4EAE6, 0xFFFFFF, 0x17231B};
    case Theme::day:
        return {0xD5DCD7, 0xFFFFFF, 0x111512};
    case Theme::dark:
        return {0x425C4B, 0x17231B, 0xE5EFE8};
    case Theme::night:
        return {0x3A4B3F, 0x0B0F0C, 0xE8EEEA};
    }
    // Reached by a value outside the enumerators; it gets the light colours.
    return {0xE4EAE6, 0xFFFFFF, 0x17231B};
}

// Uses the full caption, so the tooltip shows what the shortened label under the avatar leaves
// out.
QString tooltip_text(const SpaceChoice& entry) {
    if (!entry.key)
        return to_qstring(rail_all_tooltip);
    return to_qstring(rail_space_tooltip) + to_qstring(entry.caption);
}

} // namespace

// The entry list: painted from the records of the last render, scrolled by the wheel and by
// the keyboard focus, clicked per entry.
class NavigationRail::EntryList : public QWidget {
  public:
    // The rail is the Qt parent and deletes the list. The list keeps a reference to it and reads
    // its inputs, palette and listeners directly, with no copies of its own.
    EntryList(NavigationRail& rail) : QWidget(&rail), rail_(rail) {
        setObjectName("navigation-rail");
        // Its paint fills every pixel, so the rail draws no background beneath it.
        setAttribute(Qt::WA_OpaquePaintEvent);
        setFocusPolicy(Qt::ClickFocus);
        // Without tracking, Qt sends move events only while a button is down, and hovering would
        // show no tooltip.
        setMouseTracking(true);
    }

    int offset = 0; // pixels scrolled, from 0 to the largest offset
    // Depends on the entry count and the widget's height, so a stored offset must be clamped again
    // when the entries change. If all entries fit, the result is 0.
    int largest_offset() const {
        const int content = static_cast<int>(rail_.inputs_.entries.size()) * rail_entry_height;
        return std::max(content - height(), 0);
    }
    // In the list's own coordinates with the scroll taken off, so an entry above the view has a
    // negative top.
    QRect entry_rect(std::size_t position) const {
        return QRect(0, static_cast<int>(position) * rail_entry_height - offset, width(),
                     rail_entry_height);
    }
    std::optional<std::size_t> entry_at(QPoint point) const {
        // During a press Qt keeps sending mouse events from outside the widget. A negative y must
        // be turned away before the cast below, which would make a huge position of a negative
        // quotient.
        if (point.y() < 0 || point.x() < 0 || point.x() >= width())
            return std::nullopt;
        const auto position = static_cast<std::size_t>((point.y() + offset) / rail_entry_height);
        if (position >= rail_.inputs_.entries.size())
            return std::nullopt;
        return position;
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        const Palette& p = rail_.palette_;
        // Fills the whole widget first: it is marked opaque, so a pixel left out would keep stale
        // content.
        painter.fillRect(rect(), to_colour(p.rail));
        const bool list_focused = hasFocus();
        for (std::size_t i = 0; i < rail_.inputs_.entries.size(); ++i) {
            const QRect box = entry_rect(i);
            // Entries scrolled out of view are skipped, so a long list doesn't pay for text and
            // pictures nobody sees.
            if (box.bottom() < 0 || box.top() > height())
                continue;
            // The avatars are matched to the entries by index and may be fewer; an entry without a
            // picture gets null and is drawn as a disc with a face text.
            const auto& avatars = rail_.inputs_.avatars;
            paint_entry(painter, rail_.inputs_.entries[i],
                        i < avatars.size() ? avatars[i] : nullptr, box, list_focused, p);
        }
    }

    void paint_entry(QPainter& painter, const SpaceChoice& entry,
                     const std::shared_ptr<const QImage>& avatar, const QRect& box,
                     bool list_focused, const Palette& p) const {
        // The ring needs both the widget's focus and the matching key. Otherwise the outline is
        // drawn in the rail's colour, which keeps the geometry the same.
        const bool keyboard = list_focused && entry.key == rail_.inputs_.focused;
        const QRectF outer = QRectF(box).adjusted(1, 1, -1, -1);
        painter.setPen(QPen(to_colour(keyboard ? p.accent : p.rail), 2));
        painter.setBrush(to_colour(entry.selected ? p.selected : p.rail));
        painter.drawRect(outer);

        // Avatar disc with the face text, then the short label, centred with a 4 px gap; a
        // label of two lines takes only 1 px, so both fit the entry's height.
        const QFont label_font = ui_font(11);
        const QString label = to_qstring(rail_short_label(entry.caption));
        const int lines = label.contains(QLatin1Char('\n')) ? 2 : 1;
        const int label_gap = lines == 2 ? 1 : 4;
        const int label_height = QFontMetrics(label_font).height() * lines;
        // Avatar, gap and label are centred as one block, so `top` depends on how many lines the
        // label has.
        const qreal block = avatar_size + label_gap + label_height;
        const qreal top = box.top() + (box.height() - block) / 2.0;
        // QRect's centre is a whole number that rounds down for an even width, hence the + 1. A
        // box from 0 and 72 px wide has its centre at 35, so the disc is centred on 36 and runs
        // from 19 to 53.
        const QRectF disc(box.center().x() + 1 - avatar_size / 2.0, top, avatar_size, avatar_size);
        if (avatar) {
            draw_avatar_picture(painter, disc, *avatar);
        } else {
            painter.setPen(Qt::NoPen);
            painter.setBrush(to_colour(engine_room_colour));
            painter.drawEllipse(disc);
            painter.setPen(to_colour(p.on_avatar));
            painter.setFont(ui_font(16, QFont::DemiBold));
            // The entry without a key stands for no single space, so it gets a fixed symbol
            // instead of initials.
            const QString face =
                entry.key ? to_qstring(name_initials(entry.caption)) : QStringLiteral("\u25A6");
            painter.drawText(disc, Qt::AlignCenter, face);
        }
        painter.setPen(to_colour(entry.selected ? p.accent : p.text));
        painter.setFont(label_font);
        painter.drawText(
            QRectF(box.left() + 2, disc.bottom() + label_gap, box.width() - 4, label_height),
            Qt::AlignCenter, label);

        if (entry.selected) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(to_colour(p.accent));
            painter.drawRect(QRectF(box.left(), box.top() + 8, 3, 28));
        }
        if (const std::string badge = rail_badge_text(entry.unread); !badge.empty()) {
            const QFont font = ui_font(10, QFont::DemiBold);
            const QFontMetrics metrics(font);
            const QString text = to_qstring(badge);
            const qreal h = metrics.height() + 2;
            // The pill is never narrower than it is high, so a short count gives a circle. With h
            // at 14, a digit 5 px wide would need 13 and gets 14.
            const qreal w = std::max<qreal>(metrics.horizontalAdvance(text) + 8, h);
            const QRectF pill(box.right() - 3 - w, box.top() + 1, w, h);
            painter.setPen(Qt::NoPen);
            painter.setBrush(to_colour(p.accent));
            painter.drawRoundedRect(pill, h / 2, h / 2);
            painter.setPen(to_colour(p.on_accent));
            painter.setFont(font);
            painter.drawText(pill, Qt::AlignCenter, text);
        }
    }

    void wheelEvent(QWheelEvent* event) override {
        // A wheel notch is 120 units and scrolls one entry. Turning away from the user gives a
        // positive delta and so lowers the offset.
        offset = std::clamp(offset - event->angleDelta().y() / 120 * rail_entry_height, 0,
                            largest_offset());
        update();
        event->accept();
    }

    void mousePressEvent(QMouseEvent* event) override {
        // Another button clears the remembered entry, so a press that began with the left button
        // can't be completed after it.
        pressed_ = event->button() == Qt::LeftButton ? entry_at(event->position().toPoint())
                                                     : std::nullopt;
        event->accept();
    }

    void mouseReleaseEvent(QMouseEvent* event) override {
        const auto released = entry_at(event->position().toPoint());
        // Cleared on every release, before any early return, so an old press can't pair with a
        // later release. The click counts when both ends are on the same entry.
        const auto pressed = std::exchange(pressed_, std::nullopt);
        event->accept();
        if (event->button() != Qt::LeftButton || !released || released != pressed ||
            !rail_.listeners_.entry)
            return;
        // A copy, so the function being called stays alive even if the call replaces the rail's
        // listeners.
        const auto listener = rail_.listeners_.entry;
        // The account and revision go along so that the receiver can tell which list the click was
        // made on.
        listener(rail_.inputs_.entries[*released].key, rail_.inputs_.account,
                 rail_.inputs_.revision);
    }

    void mouseMoveEvent(QMouseEvent* event) override {
        if (const auto position = entry_at(event->position().toPoint()))
            rail_.show_tooltip(*position);
        else
            rail_.hide_tooltip();
    }

    void leaveEvent(QEvent*) override { rail_.hide_tooltip(); }

  private:
    NavigationRail& rail_;
    // The entry under the left press, empty between clicks.
    std::optional<std::size_t> pressed_;
};

RailTooltip::RailTooltip(QWidget* parent) : QWidget(parent) {
    setObjectName("rail-tooltip");
    // Mouse events pass through to what lies beneath, so the tooltip can't take the hover from the
    // list and make itself vanish.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
}

void RailTooltip::show_text(const QString& text, Theme theme, QPoint left_middle) {
    text_ = text;
    theme_ = theme;
    const QFontMetrics metrics(ui_font(12));
    // Room for 12 px of padding and 1 px of border on each side, so a text 100 px wide gives 126.
    // The font and the padding must match those in paintEvent, or the text is cut off.
    const int w = metrics.horizontalAdvance(text) + 2 * 12 + 2;
    const int h = metrics.height() + 2 * 8 + 2;
    setGeometry(left_middle.x(), left_middle.y() - h / 2, w, h);
    show();
    // The tooltip is an ordinary child widget, so it has to be lifted above its siblings to be
    // seen.
    raise();
    // When the tooltip is already visible at the same size, neither show nor setGeometry asks for
    // a paint, and a new text or theme would not appear.
    update();
}

void RailTooltip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const TooltipColours colours = tooltip_colours(theme_);
    painter.setPen(QPen(to_colour(colours.border), 1));
    painter.setBrush(to_colour(colours.background));
    // The half pixel puts the 1 px pen on pixel centres, which keeps the straight edges sharp
    // under antialiasing.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    painter.setPen(to_colour(colours.text));
    painter.setFont(ui_font(12));
    painter.drawText(QRectF(rect()).adjusted(12, 8, -12, -8), Qt::AlignLeft | Qt::AlignVCenter,
                     text_);
}

NavigationRail::NavigationRail(QWidget* parent, QWidget* tooltip_parent) : QWidget(parent) {
    setObjectName("rail");
    // Its paint fills every pixel, so the window draws no background beneath it.
    setAttribute(Qt::WA_OpaquePaintEvent);
    menu_ = new Element(this, "rail-menu");
    menu_->setFocusPolicy(Qt::ClickFocus);
    menu_->setCursor(Qt::PointingHandCursor);
    // The listener is looked up at the time of the click, so listeners may be set or replaced
    // after construction.
    menu_->on_click = [this] {
        if (listeners_.menu)
            listeners_.menu();
    };
    list_ = new EntryList(*this);
    edit_ = new Element(this, "rail-edit");
    edit_->setFocusPolicy(Qt::ClickFocus);
    edit_->setCursor(Qt::PointingHandCursor);
    edit_->setToolTip(QStringLiteral("Modifica"));
    edit_->on_click = [this] {
        if (listeners_.edit)
            listeners_.edit();
    };
    // Its parent is a different widget from the rail, because a child is clipped to its parent and
    // the tooltip opens beyond the rail's right edge.
    tooltip_ = new RailTooltip(tooltip_parent);
    // Lets eventFilter see the focus changes of the three children, whose rings are painted from
    // their focus. The casts give the list one element type.
    for (QWidget* w :
         {static_cast<QWidget*>(menu_), static_cast<QWidget*>(list_), static_cast<QWidget*>(edit_)})
        w->installEventFilter(this);
}

void NavigationRail::set_listeners(RailListeners listeners) {
    listeners_ = std::move(listeners);
}

void NavigationRail::keyPressEvent(QKeyEvent* event) {
    // The list has no key handler of its own, so Qt passes its unhandled keys up to the rail.
    const auto modifiers = event->modifiers();
    const bool modified = modifiers.testFlag(Qt::ControlModifier) ||
                          modifiers.testFlag(Qt::AltModifier) ||
                          modifiers.testFlag(Qt::MetaModifier);
    const std::string_view name = key_name(*event);
    // Qt reports shift+tab as its own key, Key_Backtab, so that key counts as shift too.
    const bool shift = modifiers.testFlag(Qt::ShiftModifier) || event->key() == Qt::Key_Backtab;
    // The listener has the last word: if it returns false, the event is ignored and moves on to
    // the rail's parent. Keys pressed while the menu button has the focus are not offered to it.
    if (!modified && !name.empty() && (list_focused() || edit_focused()) && listeners_.key &&
        listeners_.key(name, shift, event->isAutoRepeat())) {
        event->accept();
        return;
    }
    event->ignore();
}

// Focus changes repaint the rings that follow the focus; a rail that loses it drops the tooltip.
bool NavigationRail::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
        // The filter is installed on widgets only, so the cast holds.
        static_cast<QWidget*>(watched)->update();
        if (watched == list_ && event->type() == QEvent::FocusOut)
            hide_tooltip();
    }
    return QWidget::eventFilter(watched, event);
}

void NavigationRail::render(const RailInputs& inputs, const Palette& palette) {
    // The rail draws from these (the account and revision only guard clicks; focus changes
    // and a scroll ask for paints of their own), so the same ones need no paint.
    const bool unchanged = drawn_ && inputs.entries == inputs_.entries &&
                           inputs.focused == inputs_.focused && inputs.avatars == inputs_.avatars &&
                           inputs.theme == inputs_.theme && inputs.edit_open == inputs_.edit_open &&
                           palette == palette_;
    // False until the first render, which therefore paints even if the inputs equal the defaults.
    drawn_ = true;
    // Stored even when nothing visible changed, because clicks report the account and revision
    // from here. It has to follow the comparison above, which needs the old values.
    inputs_ = inputs;
    palette_ = palette;
    const int offset = list_->offset;
    // The new list may be shorter than the old one, and its offset would then point past the end.
    // This needs the new inputs in place, since the limit is worked out from them.
    list_->offset = std::clamp(list_->offset, 0, list_->largest_offset());
    // The paint functions run long after this call has returned, so they capture the palette by
    // value and not the reference.
    const Palette p = palette;
    const auto ring = [p](QPainter& painter, const QWidget& w) {
        painter.setPen(QPen(to_colour(w.hasFocus() ? p.accent : p.rail), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(w.rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    };
    menu_->paint = [p, ring, m = menu_](QPainter& painter) {
        ring(painter, *m);
        painter.setPen(Qt::NoPen);
        painter.setBrush(to_colour(p.text));
        // Three bars at y 14, 19 and 24, each 16 by 2 px: together they span 12 to 28 across and
        // 14 to 26 down, centred in the 40 px button.
        for (int bar = 0; bar < 3; ++bar)
            painter.drawRoundedRect(QRectF(12, 14 + bar * 5, 16, 2), 1, 1);
    };
    // The edit button spans the rail: the pencil over its label, in the accent, on the
    // selection colour while the edit panel is open; a 2 px accent ring while it has the keyboard.
    edit_->paint = [p, open = inputs.edit_open, e = edit_](QPainter& painter) {
        // Without the focus the ring takes this same colour and disappears into the fill.
        const Rgb fill = open ? p.selected : p.rail;
        painter.fillRect(e->rect(), to_colour(fill));
        painter.setPen(QPen(to_colour(e->hasFocus() ? p.accent : fill), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(QRectF(e->rect()).adjusted(1, 1, -1, -1));
        painter.setPen(to_colour(p.accent));
        painter.setFont(ui_font(14));
        painter.drawText(QRectF(0, 5, e->width(), 14), Qt::AlignCenter, QStringLiteral("\u270E"));
        painter.setFont(ui_font(12));
        painter.drawText(QRectF(0, 19, e->width(), 16), Qt::AlignCenter,
                         QStringLiteral("Modifica"));
    };
    lay_out();
    // The paint functions were replaced, but they would draw the same picture. A clamped offset
    // still needs a paint, as it moves the entries.
    if (unchanged && list_->offset == offset)
        return;
    update();
    menu_->update();
    list_->update();
    edit_->update();
}

void NavigationRail::lay_out() {
    const int w = width();
    const int x = (w - button_size) / 2;
    // The bar height comes from the palette, so the layout depends on render as well as on the
    // widget's size and runs after both change.
    const int bar = static_cast<int>(palette_.bar_height);
    menu_->setGeometry(x, (bar - button_size) / 2, button_size, button_size);
    const int foot = edit_height;
    // The list takes what the bar and the foot leave: 600 px with a bar of 50 gives 600 - 50 - 40
    // = 510. In a window too low for both, the height stays at 0 instead of going negative.
    list_->setGeometry(0, bar, w, std::max(height() - bar - foot, 0));
    // The rail's right border stays visible beside the edit button.
    edit_->setGeometry(0, std::max(height() - foot, bar), std::max(w - 1, 0), foot);
}

void NavigationRail::resizeEvent(QResizeEvent*) {
    lay_out();
}

void NavigationRail::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), to_colour(palette_.rail));
    painter.fillRect(QRect(width() - 1, 0, 1, height()), to_colour(palette_.border));
}

void NavigationRail::focus_menu() {
    menu_->setFocus(Qt::OtherFocusReason);
}
void NavigationRail::focus_list() {
    list_->setFocus(Qt::OtherFocusReason);
}
void NavigationRail::focus_edit() {
    edit_->setFocus(Qt::OtherFocusReason);
}
bool NavigationRail::menu_focused() const {
    return menu_->hasFocus();
}
bool NavigationRail::list_focused() const {
    return list_->hasFocus();
}
bool NavigationRail::edit_focused() const {
    return edit_->hasFocus();
}

// In the list's coordinates, not the rail's; a caller must map the result from the widget that
// list() returns.
QRect NavigationRail::entry_rect(std::size_t position) const {
    return list_->entry_rect(position);
}

void NavigationRail::scroll_to_focused() {
    const std::size_t position = rail_focus_position(inputs_.entries, inputs_.focused);
    // Catches an empty list, for which the focus position is 0 as well.
    if (position >= inputs_.entries.size())
        return;
    // Brings the focused entry to the top of the view, or as near to it as the end of the list
    // allows.
    list_->offset =
        std::clamp(static_cast<int>(position) * rail_entry_height, 0, list_->largest_offset());
    list_->update();
    // Comes after the new offset, because the tooltip's place is worked out from the scrolled
    // entry.
    show_tooltip(position);
}

void NavigationRail::show_tooltip(std::size_t position) {
    // Without a parent widget there is nothing to map the position to, so no tooltip is shown.
    if (position >= inputs_.entries.size() || !tooltip_->parentWidget())
        return;
    const QRect box = list_->entry_rect(position);
    // Starts 8 px right of the entry, at its vertical middle. mapTo requires the tooltip's parent
    // to be an ancestor of the list.
    const QPoint at =
        list_->mapTo(tooltip_->parentWidget(), QPoint(box.right() + 8, box.center().y()));
    tooltip_->show_text(tooltip_text(inputs_.entries[position]), inputs_.theme, at);
}

void NavigationRail::hide_tooltip() {
    tooltip_->hide();
}

// Handed out as a plain QWidget because EntryList is defined in this source file; the rail keeps
// ownership.
QWidget& NavigationRail::list() {
    return *list_;
}

QWidget& NavigationRail::edit_button() {
    return *edit_;
}

} // namespace pomeli
