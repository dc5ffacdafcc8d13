// The notifications panel's texts, layout and painting.
#include "dezazo-rurodir/src/panels/notifications_panel_view.hpp"

#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/theme/qt_text.hpp"

#include <QFontMetrics>
#include <QPainter>
#include <QScrollArea>

#include <algorithm>
#include <string_view>
#include <utility>

namespace pomeli {
namespace {

// Creates its child elements once in the constructor and fills them in on render(): palette and
// labels first, then the option rows and the note, and the geometry last. render() keeps the
// palette and the row heights, so place() and paintEvent() can run again on a resize without the
// inputs. Clicks go out through the listeners, which are looked up at the moment of the click and
// may be empty.
constexpr std::string_view text_title = "Notifiche locali";
constexpr std::string_view text_close = "Chiudi · Esc";
constexpr std::string_view text_service_note =
    "Servizio OS non disponibile o richiesta scaduta. Gli avvisi sono best effort.";

constexpr int padding = static_cast<int>(rem);
constexpr int gap = static_cast<int>(rem * 3 / 4);
constexpr int note_size = 12;

// The paint closure holds its own copies of the text and style but asks the element for its
// rectangle when it paints, so a resize needs no new closure.
void show_label(Element* element, const QString& label, Rgb colour, int size, int weight,
                Qt::Alignment alignment) {
    element->setAccessibleName(label);
    element->paint = [element, label, colour, size, weight, alignment](QPainter& p) {
        p.setPen(to_colour(colour));
        p.setFont(ui_font(size, weight));
        p.drawText(QRectF(element->rect()), alignment | Qt::TextWordWrap, label);
    };
    element->update();
}

} // namespace

NotificationsPanelView::NotificationsPanelView(QWidget* parent) : QWidget(parent) {
    setObjectName("notifications-panel");
    // The panel holds the window's keyboard while it is open; its keys go on to the window.
    setFocusPolicy(Qt::ClickFocus);
    title_ = new Element(this, "notifications-title");
    close_ = new Element(this, "notifications-close");
    close_->setCursor(Qt::PointingHandCursor);
    close_->on_click = [this] {
        if (listeners_.close)
            listeners_.close();
    };
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName("notifications-content");
    scroll_->setFrameShape(QFrame::NoFrame);
    // place() sizes the content itself; a resizable scroll area would fit it to the viewport
    // instead.
    scroll_->setWidgetResizable(false);
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    content_ = new QWidget;
    content_->setObjectName("notifications-content-rows");
    scroll_->setWidget(content_);
    for (Element*& row : rows_)
        row = new Element(content_, {});
    note_ = new Element(content_, "notifications-service-note");
    note_->hide();
}

void NotificationsPanelView::set_listeners(NotificationsPanelListeners listeners) {
    listeners_ = std::move(listeners);
}

void NotificationsPanelView::render(const NotificationsPanelInputs& inputs) {
    palette_ = inputs.palette;
    QPalette background = QWidget::palette();
    background.setColor(QPalette::Window, to_colour(palette_.background));
    // The viewport and the content lie over the panel, so they get the same background and fill
    // themselves with it.
    for (QWidget* w : {static_cast<QWidget*>(this), content_, scroll_->viewport()}) {
        w->setPalette(background);
        w->setAutoFillBackground(true);
    }

    show_label(title_, to_qstring(text_title), palette_.text, text_size_px, QFont::DemiBold,
               Qt::AlignLeft | Qt::AlignVCenter);
    show_label(close_, to_qstring(text_close), palette_.accent, text_size_px, QFont::Normal,
               Qt::AlignRight | Qt::AlignVCenter);
    // There is a fixed number of rows. With two lines given, rows 0 and 1 are drawn and row 2 is
    // hidden; lines beyond the last row are ignored.
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (i >= inputs.lines.size()) {
            rows_[i]->hide();
            continue;
        }
        // A click goes out with what the row showed, so a row drawn disabled stays inert.
        row_heights_[i] =
            render_notification_option(*rows_[i], inputs.lines[i], std::nullopt, palette_,
                                       [this](std::uint8_t value, bool enabled) {
                                           if (listeners_.option)
                                               listeners_.option(value, enabled);
                                       });
        rows_[i]->show();
    }
    show_label(note_, to_qstring(text_service_note), palette_.muted_text, note_size, QFont::Normal,
               Qt::AlignLeft | Qt::AlignTop);
    // Must come before place(), which leaves room for the note when it is not hidden.
    note_->setVisible(inputs.service_down);
    place();
    update();
}

void NotificationsPanelView::resizeEvent(QResizeEvent*) {
    place();
}

void NotificationsPanelView::place() {
    const int bar = static_cast<int>(palette_.bar_height);
    const int w = width();
    const int close_width =
        QFontMetrics(ui_font(text_size_px)).horizontalAdvance(to_qstring(text_close)) + 2;
    // The close button is placed first because the title takes the width left of it. On a panel
    // too narrow for both, the button stops at the left padding and the title's width comes out as
    // 0. The height of bar - 1 leaves the last pixel row for the rule drawn in paintEvent().
    close_->setGeometry(std::max(w - padding - close_width, padding), 0, close_width, bar - 1);
    title_->setGeometry(padding, 0, std::max(close_->x() - 2 * padding, 0), bar - 1);
    scroll_->setGeometry(0, bar, w, std::max(height() - bar, 0));

    const int inner = std::max(w - 2 * padding, 0);
    int y = padding;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        // isHidden() asks about the row's own flag, so the layout is also right while the panel
        // itself is not on screen; isVisible() would be false for the rows then.
        if (rows_[i]->isHidden())
            continue;
        rows_[i]->setGeometry(padding, y, inner, row_heights_[i]);
        y += row_heights_[i] + gap;
    }
    if (!note_->isHidden()) {
        // Measures the note wrapped to the inner width; the 10'000 is just a height the text will
        // not reach. The font has to be the one show_label() was given for it.
        const QRect needed = QFontMetrics(ui_font(note_size))
                                 .boundingRect(QRect(0, 0, inner, 10'000), Qt::TextWordWrap,
                                               to_qstring(text_service_note));
        note_->setGeometry(padding, y, inner, needed.height() + 2);
        y += needed.height() + 2 + gap;
    }
    // The last item added a gap below itself, which is taken back before the bottom padding goes
    // on. One row of height h gives padding + h + gap - gap + padding, so h + 2 * padding.
    content_->resize(w, y - gap + padding);
}

void NotificationsPanelView::paintEvent(QPaintEvent*) {
    // The header's rule under its bar.
    QPainter p(this);
    const int bar = static_cast<int>(palette_.bar_height);
    p.fillRect(QRect(0, bar - 1, width(), 1), to_colour(palette_.border));
}

} // namespace pomeli
