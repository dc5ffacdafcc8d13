// Drawing the thread panel.
#include "dezazo-rurodir/src/timeline/thread_panel_view.hpp"

#include "dezazo-rurodir/src/composer/composer_widget.hpp"
#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/theme/qt_text.hpp"

#include <QFontMetrics>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <string_view>

namespace pomeli {
namespace {

constexpr std::string_view text_title = "Thread";
constexpr std::string_view text_close = "Chiudi";
constexpr std::string_view text_reply = "Rispondi";
constexpr std::string_view text_clear = "\u00D7";

constexpr int pad = static_cast<int>(rem);
constexpr int gap = static_cast<int>(rem);
constexpr int small_gap = static_cast<int>(rem / 4);
constexpr int meta_px = 12;
constexpr int reply_bar_height = 12 + 2 * small_gap + 8;

int line_height(int pixel_size) {
    return QFontMetrics(ui_font(pixel_size)).height();
}

// Measures with the font and wrapping that the paint functions use. If the two differed, text
// would be cut off or leave a hole below it. The rectangle is far taller than a message so that
// only the width limits the text, and the width is kept at 1 or more for a very narrow panel.
int body_height(const std::string& text, int width) {
    const QFontMetrics body(ui_font(text_size_px));
    return body
        .boundingRect(QRect(0, 0, std::max(width, 1), 100000), Qt::TextWordWrap, to_qstring(text))
        .height();
}

// The sender and time line, then the body wrapped to the width.
int message_height(const ThreadRow& row, int width, bool with_button) {
    // Follows the layout of paint_message, so a change to the lines or gaps there has to be made
    // here too. The button adds its own line only for rows that can be answered.
    int height = line_height(meta_px) + small_gap + body_height(row.body, width);
    if (with_button)
        height += small_gap + line_height(meta_px);
    return height;
}

void paint_message(QPainter& painter, const ThreadRow& row, int width, const Palette& p) {
    painter.setFont(ui_font(meta_px, QFont::DemiBold));
    painter.setPen(to_colour(p.muted_text));
    const QString sender = collapse_white_space(to_qstring(row.sender));
    const int meta = line_height(meta_px);
    painter.drawText(QRect(0, 0, width, meta), Qt::AlignLeft | Qt::AlignVCenter, sender);
    // Measured in the same demi-bold font the name was drawn with, so that the time starts half a
    // rem after the name's real end.
    const int sender_width =
        QFontMetrics(ui_font(meta_px, QFont::DemiBold)).horizontalAdvance(sender);
    painter.setFont(ui_font(meta_px));
    painter.drawText(QRect(sender_width + static_cast<int>(rem / 2), 0, width, meta),
                     Qt::AlignLeft | Qt::AlignVCenter, to_qstring(row.time));
    painter.setFont(ui_font(text_size_px));
    painter.setPen(to_colour(p.text));
    painter.drawText(QRect(0, meta + small_gap, width, 100000), Qt::TextWordWrap,
                     to_qstring(row.body));
}

// An outgoing reply: its status line, then its text wrapped to the width.
int outgoing_height(const std::string& text, int width) {
    // Matches paint_outgoing in the same way as message_height matches paint_message.
    return line_height(meta_px) + small_gap + body_height(text, width);
}

void paint_outgoing(QPainter& painter, std::string_view status, const std::string& text, int width,
                    const Palette& p) {
    const int meta = line_height(meta_px);
    painter.setFont(ui_font(meta_px));
    painter.setPen(to_colour(p.muted_text));
    painter.drawText(QRect(0, 0, width, meta), Qt::AlignLeft | Qt::AlignVCenter,
                     to_qstring(status));
    painter.setFont(ui_font(text_size_px));
    painter.setPen(to_colour(p.text));
    painter.drawText(QRect(0, meta + small_gap, width, 100000), Qt::TextWordWrap, to_qstring(text));
}

} // namespace

ThreadPanelView::ThreadPanelView(QWidget* parent) : QWidget(parent) {
    setObjectName("thread-panel");
    close_ = new Element(this, "thread-close");
    close_->setCursor(Qt::PointingHandCursor);
    // The listener is looked up at the moment of the click, so listeners set or replaced after
    // construction take effect, and an unset one does nothing.
    close_->on_click = [this] {
        if (listeners_.close)
            listeners_.close();
    };
    content_ = new QScrollArea(this);
    content_->setObjectName("thread-content");
    content_->setFrameShape(QFrame::NoFrame);
    content_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The scroll area must leave the list's size alone, because lay_out_content works it out and
    // sets it.
    content_->setWidgetResizable(false);
    // Created without a parent because setWidget below hands the list to the scroll area, which
    // then owns it.
    list_ = new QWidget();
    content_->setWidget(list_);
    root_card_ = new Element(list_, "thread-root");
    separator_ = new Element(list_, "thread-separator");
    status_ = new Element(list_, "thread-status");
    // A child of the panel and not of the list, so it stays in place while the replies scroll.
    reply_bar_ = new Element(this, "thread-reply-bar");
    reply_clear_ = new Element(reply_bar_, "thread-reply-clear");
    reply_clear_->setCursor(Qt::PointingHandCursor);
    reply_clear_->on_click = [this] {
        if (listeners_.reply_clear)
            listeners_.reply_clear();
    };
}

void ThreadPanelView::set_listeners(ThreadPanelListeners listeners) {
    listeners_ = std::move(listeners);
}

// Brings the widgets in line with the panel, lays them out, carries out any scroll request and
// writes the resulting scroll position back into the panel. The paint functions capture copies of
// what they draw, so a repaint between two renders never reads the panel. The order matters:
// visibility and the kept rows are set before lay_out, which depends on both.
void ThreadPanelView::render(ThreadPanel& panel, const Palette& palette) {
    palette_ = palette;
    const Palette p = palette;
    close_->paint = [p, e = close_](QPainter& painter) {
        painter.setFont(ui_font(text_size_px));
        painter.setPen(to_colour(p.accent));
        painter.drawText(e->rect(), Qt::AlignCenter, to_qstring(text_close));
    };

    const ThreadRow root = panel.root;
    root_card_->paint = [p, root, e = root_card_](QPainter& painter) {
        paint_message(painter, root, e->width(), p);
    };
    separator_->paint = [p, e = separator_](QPainter& painter) {
        painter.fillRect(e->rect(), to_colour(p.border));
    };
    const std::string status(thread_status_text(panel));
    // Set before the layout below, which gives the status line room only when it is visible.
    status_->setVisible(!status.empty());
    status_->paint = [p, status, e = status_](QPainter& painter) {
        painter.setFont(ui_font(meta_px));
        painter.setPen(to_colour(p.accent));
        painter.drawText(e->rect(), Qt::AlignLeft | Qt::AlignVCenter, to_qstring(status));
    };

    // Rows are added and removed only at the end, so the index each button captured when it was
    // made stays its position in the list.
    while (replies_.size() > panel.rows.size()) {
        delete replies_.back();
        replies_.pop_back();
    }
    while (replies_.size() < panel.rows.size()) {
        const std::size_t index = replies_.size();
        auto* row = new Element(list_, QString("thread-row:%1").arg(index));
        auto* button = new Element(row, QString("thread-reply:%1").arg(index));
        button->setCursor(Qt::PointingHandCursor);
        button->on_click = [this, index] {
            if (listeners_.reply)
                listeners_.reply(index);
        };
        // Qt keeps a child hidden when it is added to a parent that is already on screen, until it
        // is shown explicitly.
        row->show();
        replies_.push_back(row);
    }
    for (std::size_t i = 0; i < panel.rows.size(); ++i) {
        const ThreadRow reply = panel.rows[i];
        Element* row = replies_[i];
        row->paint = [p, reply, row](QPainter& painter) {
            paint_message(painter, reply, row->width(), p);
        };
        auto* button = row->findChild<Element*>(QString("thread-reply:%1").arg(i));
        // The same condition makes lay_out_content reserve the button's line, so the two have to
        // agree.
        button->setVisible(reply.event_id.has_value());
        button->paint = [p, button](QPainter& painter) {
            painter.setFont(ui_font(meta_px));
            painter.setPen(to_colour(p.accent));
            painter.drawText(button->rect(), Qt::AlignLeft | Qt::AlignVCenter,
                             to_qstring(text_reply));
        };
    }
    while (outgoing_.size() > panel.outgoing.size()) {
        delete outgoing_.back();
        outgoing_.pop_back();
    }
    while (outgoing_.size() < panel.outgoing.size()) {
        auto* row = new Element(list_, QString("thread-outgoing:%1").arg(outgoing_.size()));
        row->show();
        outgoing_.push_back(row);
    }
    // The texts are kept so that a resize can measure the outgoing rows again without the panel.
    outgoing_texts_.clear();
    for (std::size_t i = 0; i < panel.outgoing.size(); ++i) {
        render_thread_outgoing(panel.outgoing[i], i);
        outgoing_texts_.push_back(panel.outgoing[i].text);
    }
    // Kept for the same reason: lay_out_content takes its heights from these copies.
    root_ = root;
    rows_ = panel.rows;

    const auto target = panel.reply_target;
    reply_bar_->setVisible(target.has_value());
    reply_bar_->paint = [p, target, e = reply_bar_](QPainter& painter) {
        painter.setPen(to_colour(p.border));
        painter.drawLine(0, 0, e->width(), 0);
        if (!target)
            return;
        painter.setFont(ui_font(meta_px));
        painter.setPen(to_colour(p.muted_text));
        // Besides the padding on both sides, two rem stay free on the right, where the clear
        // button stands.
        const QRect text(pad, 0, e->width() - 2 * pad - 2 * static_cast<int>(rem), e->height());
        painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
                         QFontMetrics(ui_font(meta_px))
                             .elidedText(to_qstring(target->second), Qt::ElideNone, text.width()));
    };
    reply_clear_->paint = [p, e = reply_clear_](QPainter& painter) {
        painter.setFont(ui_font(meta_px));
        painter.setPen(to_colour(p.muted_text));
        painter.drawText(e->rect(), Qt::AlignCenter, to_qstring(text_clear));
    };

    // Each is a request of one frame: taken here, carried out once the list is laid out.
    if (panel.scroll_request)
        pending_scroll_ = std::exchange(panel.scroll_request, std::nullopt);
    if (panel.scroll_to_bottom) {
        panel.scroll_to_bottom = false;
        pending_bottom_ = true;
    }
    // The scroll bar's maximum is right only after the list has its new height, so the layout
    // comes before any scrolling.
    lay_out();
    QScrollBar* bar = content_->verticalScrollBar();
    // Going to the bottom wins over a requested offset, and both are dropped afterwards so that
    // neither acts on a later frame.
    if (pending_bottom_)
        bar->setValue(bar->maximum());
    else if (pending_scroll_)
        bar->setValue(static_cast<int>(*pending_scroll_));
    pending_bottom_ = false;
    pending_scroll_.reset();
    // Read back from the bar after the move, since the bar limits values to its range.
    // thread_panel_pass uses these two to see whether the list is at its top and how far it has
    // grown.
    panel.scroll_offset = static_cast<float>(bar->value());
    panel.scroll_max = static_cast<float>(bar->maximum());
    update();
}

// Expects the row at this index to exist and palette_ to be current; render sees to both before
// calling it.
void ThreadPanelView::render_thread_outgoing(const OutgoingThreadReply& reply, std::size_t index) {
    Element* row = outgoing_[index];
    const Palette p = palette_;
    const std::string_view status = thread_outgoing_status(reply);
    // The status can be held as a view because it points at a constant, while the reply's text is
    // copied, as the reply may be gone by the time of a repaint.
    row->paint = [p, status, text = reply.text, row](QPainter& painter) {
        paint_outgoing(painter, status, text, row->width(), p);
    };
    // Only a reply that failed can be sent again; the others are on their way.
    const bool failed = reply.state == ThreadReplyState::failed;
    row->setCursor(failed ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // The widget is reused from one render to the next, so a handler left from a failed state must
    // go once the reply is queued again or another reply takes this index.
    row->on_click = nullptr;
    if (failed)
        row->on_click = [this, index] {
            if (listeners_.retry)
                listeners_.retry(index);
        };
}

void ThreadPanelView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), to_colour(palette_.background));
    painter.setPen(to_colour(palette_.border));
    painter.drawLine(0, 0, 0, height());
    painter.setPen(to_colour(palette_.text));
    painter.setFont(ui_font(text_size_px, QFont::DemiBold));
    painter.drawText(QRect(pad, 0, width() - 2 * pad, static_cast<int>(palette_.bar_height)),
                     Qt::AlignLeft | Qt::AlignVCenter, to_qstring(text_title));
}

void ThreadPanelView::resizeEvent(QResizeEvent*) {
    // Works from the rows and texts kept by the last render, as wrapped heights change with the
    // width.
    lay_out();
}

void ThreadPanelView::set_composer(composer_view::ComposerWidget* composer) {
    composer_ = composer;
    lay_out();
}

void ThreadPanelView::lay_out() {
    // A palette without a bar height gets a header of 64, so the layout also works with such a
    // palette.
    const int header = static_cast<int>(palette_.bar_height > 0 ? palette_.bar_height : 64);
    const int close_width =
        QFontMetrics(ui_font(text_size_px)).horizontalAdvance(to_qstring(text_close)) + 8;
    close_->setGeometry(width() - pad - close_width, 0, close_width, header);
    // A hidden bar takes no height, which leaves its space to the content.
    const int bar = reply_bar_->isVisible() ? reply_bar_height : 0;
    // The composer takes the bottom, the reply target's bar stands on it.
    const int composer = composer_ ? composer_->height_for(std::max(width() - 1, 0)) : 0;
    // The bottom never rises above the header. With a height of 600, a header of 64 and a composer
    // of 80 it is 520, leaving 456 for the content when no reply bar shows. At a height of 100 it
    // stops at 64 and the composer gets the remaining 36.
    const int bottom = std::max(height() - composer, header);
    if (composer_)
        composer_->setGeometry(1, bottom, std::max(width() - 1, 0), height() - bottom);
    // The left border stays visible beside the content.
    content_->setGeometry(1, header, std::max(width() - 1, 0), std::max(bottom - header - bar, 0));
    reply_bar_->setGeometry(1, bottom - bar, std::max(width() - 1, 0), bar);
    reply_clear_->setGeometry(reply_bar_->width() - pad - 2 * static_cast<int>(rem / 2) - 8, 0,
                              2 * static_cast<int>(rem / 2) + 8, bar);
    // Comes after the content's geometry is set, because the rows wrap to the width of its
    // viewport.
    lay_out_content();
}

void ThreadPanelView::lay_out_content() {
    const int width = std::max(content_->viewport()->width(), 1);
    const int inner = std::max(width - 2 * pad, 1);
    int y = pad;
    // Puts an element at the current height and moves on by its height and one gap, so the order
    // of the calls is the order on screen.
    const auto place = [&](Element* e, int height) {
        e->setGeometry(pad, y, inner, height);
        y += height + gap;
    };
    place(root_card_, message_height(root_, inner, false));
    place(separator_, 1);
    // A hidden status is skipped entirely, so it leaves no empty gap either.
    if (status_->isVisible())
        place(status_, line_height(meta_px));
    // The widgets and the kept rows are updated at different points of render, so the loop stops
    // at the shorter of the two.
    for (std::size_t i = 0; i < replies_.size() && i < rows_.size(); ++i) {
        Element* row = replies_[i];
        const int height = message_height(rows_[i], inner, rows_[i].event_id.has_value());
        place(row, height);
        // The button sits on the row's last line, the one message_height added for it.
        if (auto* b = row->findChild<Element*>())
            b->setGeometry(0, height - line_height(meta_px), inner, line_height(meta_px));
    }
    for (std::size_t i = 0; i < outgoing_.size() && i < outgoing_texts_.size(); ++i)
        place(outgoing_[i], outgoing_height(outgoing_texts_[i], inner));
    // The last element placed left a gap after it, which is taken off and replaced by the bottom
    // padding.
    list_->resize(width, std::max(y - gap + pad, 0));
}

} // namespace pomeli
