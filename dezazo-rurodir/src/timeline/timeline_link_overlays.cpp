// The timeline's link overlays: the link tooltip, the link menu and the link confirmation.
#include "dezazo-rurodir/src/timeline/timeline_link_overlays.hpp"

#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/theme/qt_text.hpp"
#include "dezazo-rurodir/src/timeline/event_row.hpp"
#include "dezazo-rurodir/src/timeline/timeline_view.hpp"

#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <array>

namespace pomeli {
namespace {

constexpr std::string_view text_copy_link = "Copia link";
constexpr std::string_view text_open = "Apri";
constexpr std::string_view text_confirm_question =
    "Aprire nel browser esterno? Controlla l'indirizzo.";
constexpr std::string_view text_cancel = "Annulla";
constexpr std::string_view text_open_link = "Apri link";

constexpr int menu_width = 160;
constexpr int menu_item_height = 32;
constexpr int menu_margin = 8;

} // namespace

namespace timeline_view {

// Without a clipboard object the text is silently dropped.
void copy_to_clipboard(const std::string& text) {
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setText(to_qstring(text));
}

LinkTooltip::LinkTooltip(QWidget* parent, Rgb background, Rgb border, Rgb text)
    : QWidget(parent), background_(background), border_(border), colour_(text) {
    setObjectName("link-tooltip");
    // The tooltip can lie under the pointer, so mouse events must pass through to the widget
    // below; otherwise it would take the moves and clicks meant for the link.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
}

// The box is the text's width plus 8 px on each side, at most 480 px. A text 600 px wide would
// need 616, so it gets 480, and paintEvent shortens it to the remaining 464.
void LinkTooltip::show_text(const QString& text, QPoint at) {
    text_ = text;
    const QFontMetrics metrics(ui_font(12));
    const int w = std::min(metrics.horizontalAdvance(text) + 16, 480);
    resize(w, metrics.height() + 8);
    QPoint place = at;
    if (parentWidget()) {
        // The inner max keeps the upper bound from falling below 0, which std::clamp does not
        // allow. With a parent 400 px wide and a 480 px tooltip both bounds are 0, so the tooltip
        // starts at the left edge.
        place.setX(std::clamp(at.x(), 0, std::max(parentWidget()->width() - w, 0)));
        place.setY(std::clamp(at.y(), 0, std::max(parentWidget()->height() - height(), 0)));
    }
    move(place);
    raise();
    show();
    // A tooltip that is already visible and keeps its geometry would not repaint for a new text
    // without this.
    update();
}

void LinkTooltip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(to_colour(border_));
    painter.setBrush(to_colour(background_));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    painter.setPen(to_colour(colour_));
    painter.setFont(ui_font(12));
    // The 16 px match the padding added in show_text. Cutting in the middle keeps the start and
    // the end of a long address readable.
    painter.drawText(rect().adjusted(8, 0, -8, 0), Qt::AlignVCenter | Qt::AlignLeft,
                     painter.fontMetrics().elidedText(text_, Qt::ElideMiddle, width() - 16));
}

} // namespace timeline_view

// Changes only the state; the menu widget is hidden when render_overlays next runs and finds no
// link_menu.
void TimelineView::close_link_menu() {
    if (!state_)
        return;
    state_->interaction.link_menu.reset();
    notify();
}

// Installed on the application, so it sees presses on widgets outside the timeline too, which is
// why the comparison is made in global coordinates. The press is not consumed here: it goes on to
// the base class, so the click that closes the menu can also do its usual work.
bool TimelineView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress && link_menu_ && link_menu_->isVisible()) {
        const auto* press = static_cast<QMouseEvent*>(event);
        const QRect menu(link_menu_->mapToGlobal(QPoint(0, 0)), link_menu_->size());
        if (!menu.contains(press->globalPosition().toPoint()))
            close_link_menu();
    }
    return QAbstractScrollArea::eventFilter(watched, event);
}

// Brings the menu and the confirmation in line with the interaction state. Each widget is built
// the first time it is needed and afterwards only shown or hidden, while geometry, painting and
// click handlers are set again on each run that shows it. It has to run again after a change of
// state, size or palette, since the handlers and painters hold copies.
void TimelineView::render_overlays() {
    QWidget* top = window();
    const RowColours colours = row_colours(palette_);
    const Palette palette = palette_;
    const bool menu_open = state_ && state_->interaction.link_menu.has_value();
    // The menu is a child of the window, so the timeline's edges don't clip it. The null check
    // also ensures that the items and the application's event filter are set up only once.
    if (menu_open && !link_menu_) {
        link_menu_ = new Element(top, "link-menu");
        new Element(link_menu_, "link-menu-item:0");
        new Element(link_menu_, "link-menu-item:1");
        qApp->installEventFilter(this);
    }
    if (link_menu_) {
        link_menu_->setVisible(menu_open);
        if (menu_open) {
            // Copied because the click handlers outlive this call and clear link_menu before or
            // while using the link.
            const LinkInstance link = *state_->interaction.link_menu;
            // Two 32 px items plus 4 px above and below make 72.
            const int h = 2 * menu_item_height + 8;
            // At the pointer, kept at least 8 px inside the window on every side.
            const int x =
                std::clamp(static_cast<int>(state_->interaction.link_menu_position.x), menu_margin,
                           std::max(top->width() - menu_width - menu_margin, menu_margin));
            // In a window 600 px high the largest y is 600 - 72 - 8 = 520, so a pointer at 590
            // puts the menu at 520. In a window too small for the menu both bounds become 8, which
            // keeps the clamp valid.
            const int y =
                std::clamp(static_cast<int>(state_->interaction.link_menu_position.y), menu_margin,
                           std::max(top->height() - h - menu_margin, menu_margin));
            link_menu_->setGeometry(x, y, menu_width, h);
            link_menu_->paint = [palette, w = menu_width, h](QPainter& painter) {
                painter.setPen(to_colour(palette.border));
                painter.setBrush(to_colour(palette.background));
                painter.drawRoundedRect(QRectF(0.5, 0.5, w - 1, h - 1), 6, 6);
            };
            const std::array<std::string_view, 2> labels{text_copy_link, text_open};
            for (int k = 0; k < 2; ++k) {
                auto* item =
                    link_menu_->findChild<Element*>("link-menu-item:" + QString::number(k));
                item->setGeometry(4, 4 + k * menu_item_height, menu_width - 8, menu_item_height);
                item->setCursor(Qt::PointingHandCursor);
                item->paint = [palette, label = to_qstring(labels[static_cast<std::size_t>(k)]),
                               w = menu_width - 8](QPainter& painter) {
                    painter.setPen(to_colour(palette.text));
                    painter.setFont(ui_font(text_size_px));
                    painter.drawText(QRectF(12, 0, w - 24, menu_item_height),
                                     Qt::AlignVCenter | Qt::AlignLeft, label);
                };
            }
            // The menu lives on the window, so a click on it hands the keyboard to the window;
            // it goes back to the timeline text, whose keys close the confirmation and menu.
            auto* copy_item = link_menu_->findChild<Element*>("link-menu-item:0");
            // Assigned again on every render with the menu open, so a click acts on the link of
            // the present menu and not on that of an earlier one. The address comes from the
            // captured copy, as the state's link is already cleared by then.
            copy_item->on_click = [this, link] {
                if (!state_)
                    return;
                state_->interaction.link_menu.reset();
                timeline_view::copy_to_clipboard(link.address);
                setFocus(Qt::OtherFocusReason);
                notify();
            };
            auto* open_item = link_menu_->findChild<Element*>("link-menu-item:1");
            open_item->on_click = [this, link] {
                if (!state_)
                    return;
                // Never opens the address itself: it asks for the confirmation.
                if (take_link_request(state_->interaction.link_menu, state_->link_instances,
                                      state_->interaction.link_confirmation))
                    state_->interaction.link_target = link;
                // Runs whether or not the request was taken; link_target is set only when it was.
                setFocus(Qt::OtherFocusReason);
                notify();
            };
            link_menu_->raise();
            link_menu_->update();
        }
    }

    const bool confirm_open = state_ && state_->interaction.link_confirmation.has_value();
    // The tooltip would cover the address the user is asked to check.
    if (confirm_open && tooltip_)
        tooltip_->hide();
    // Unlike the menu, this is a child of the timeline view, so it is sized and centred by the
    // view's own width and height.
    if (confirm_open && !link_confirmation_) {
        link_confirmation_ = new Element(this, "link-confirmation");
        new Element(link_confirmation_, "link-cancel");
        new Element(link_confirmation_, "link-open");
    }
    if (!link_confirmation_)
        return;
    link_confirmation_->setVisible(confirm_open);
    if (!confirm_open)
        return;
    // Both buttons pass this copy along with the current state, so a click is tied to the
    // confirmation the user was shown even if the state has changed since.
    const LinkConfirmation shown = *state_->interaction.link_confirmation;
    // A view 300 px wide gives 268, one of 1000 gives 440, and below 152 the width stays at 120.
    const int w = std::max(std::min(width() - 32, 440), 120);
    const QString address = to_qstring(shown.link.address);
    const QFontMetrics address_metrics(ui_font(12));
    // Measured with the same font, column width and wrapping as the painter uses below; changing
    // one without the other would make the box and the drawn text disagree.
    const QRect address_box =
        address_metrics.boundingRect(QRect(0, 0, w - 32, 2000), Qt::TextWrapAnywhere, address);
    // At most five lines of the address get room.
    const int address_height = std::min(address_box.height(), 5 * address_metrics.height());
    // A narrow window wraps the question rather than cutting off the advice to check the
    // address; one line keeps its 20 px.
    const QString question = to_qstring(text_confirm_question);
    const QFontMetrics question_metrics(ui_font(text_size_px, QFont::DemiBold));
    const int question_height = std::max(
        question_metrics.boundingRect(QRect(0, 0, w - 32, 2000), Qt::TextWordWrap, question)
            .height(),
        20);
    // With a 20 px question the address starts at 44; if the address is 30 px high, the box is 44
    // + 30 + 16 + 32 + 16 = 138 px high.
    const int address_y = 16 + question_height + 8;
    const int h = address_y + address_height + 16 + 32 + 16;
    // In a view shorter than the box the top is held at 0, so the question stays in sight and the
    // lower end is cut instead.
    link_confirmation_->setGeometry((width() - w) / 2, std::max((height() - h) / 2, 0), w, h);
    link_confirmation_->paint = [palette, colours, w, h, question, question_height, address,
                                 address_y, address_height](QPainter& painter) {
        painter.setPen(to_colour(palette.border));
        painter.setBrush(to_colour(palette.background));
        painter.drawRoundedRect(QRectF(0.5, 0.5, w - 1, h - 1), 8, 8);
        painter.setPen(to_colour(palette.text));
        painter.setFont(ui_font(text_size_px, QFont::DemiBold));
        painter.drawText(QRectF(16, 16, w - 32, question_height),
                         Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, question);
        painter.setPen(to_colour(colours.link));
        painter.setFont(ui_font(12));
        painter.save();
        // The text is laid out in a 2000 px high rectangle, and the clip cuts what exceeds
        // address_height. Save and restore keep the clip from outlasting the address.
        painter.setClipRect(QRectF(16, address_y, w - 32, address_height));
        painter.drawText(QRectF(16, address_y, w - 32, 2000), Qt::TextWrapAnywhere | Qt::AlignLeft,
                         address);
        painter.restore();
    };
    const int buttons_y = h - 16 - 32;
    auto* cancel = link_confirmation_->findChild<Element*>("link-cancel");
    auto* open = link_confirmation_->findChild<Element*>("link-open");
    // Placed from the right edge: at a width of 440 the open button starts at 328 and this one at
    // 224, 8 px apart.
    cancel->setGeometry(w - 16 - 96 - 8 - 96, buttons_y, 96, 32);
    open->setGeometry(w - 16 - 96, buttons_y, 96, 32);
    // Returns a painter for a button of exactly 96 by 32 px. The box is inset by half a pixel so
    // its 1 px border falls on whole pixels; it must change together with the geometry set above.
    const auto button = [palette](std::string_view label, bool primary) {
        return [palette, label = to_qstring(label), primary](QPainter& painter) {
            const QRectF box(0.5, 0.5, 95, 31);
            painter.setPen(to_colour(primary ? palette.accent : palette.border));
            painter.setBrush(to_colour(primary ? palette.accent : palette.background));
            painter.drawRoundedRect(box, 6, 6);
            painter.setPen(to_colour(primary ? palette.on_accent : palette.text));
            painter.setFont(ui_font(13));
            painter.drawText(box, Qt::AlignCenter, label);
        };
    };
    cancel->paint = button(text_cancel, false);
    open->paint = button(text_open_link, true);
    cancel->setCursor(Qt::PointingHandCursor);
    open->setCursor(Qt::PointingHandCursor);
    cancel->on_click = [this, shown] {
        if (!state_)
            return;
        cancel_link_confirmation(state_->interaction.link_confirmation, shown,
                                 state_->link_instances);
        notify();
    };
    // Only the address that confirm_link returns is opened. When it returns none nothing opens,
    // but the view is still notified.
    open->on_click = [this, shown] {
        if (!state_)
            return;
        if (const auto address =
                confirm_link(state_->interaction.link_confirmation, shown, state_->link_instances))
            open_url_(*address);
        notify();
    };
    link_confirmation_->raise();
    link_confirmation_->update();
}

} // namespace pomeli
