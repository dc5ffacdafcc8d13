// The composer's rows and buttons, their listeners, and the mapping of Qt's keys, clipboard and
// focus onto the composer's model; the editor's own part is composer_editor.cpp.
#include "dezazo-rurodir/src/composer/composer_widget.hpp"

#include "dezazo-rurodir/src/composer/attachments.hpp"
#include "dezazo-rurodir/src/composer/composer_icons.hpp"
#include "dezazo-rurodir/src/composer/composer_view.hpp"
#include "dezazo-rurodir/src/composer/draft_layout.hpp"
#include "dezazo-rurodir/src/composer/mentions.hpp"
#include "dezazo-rurodir/src/composer/recording_ticker.hpp"
#include "dezazo-rurodir/src/composer/voice_recorder.hpp"
#include "dezazo-rurodir/src/composer/voice_steps.hpp"
#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/theme/key_names.hpp"
#include "dezazo-rurodir/src/theme/qt_text.hpp"
#include "matrix-client/src/core/utf8.hpp"

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTextLayout>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace pomeli::composer_view {
namespace {

constexpr std::string_view text_placeholder = "Scrivi un messaggio";
constexpr std::string_view text_record_cancel = "Annulla";
constexpr std::string_view text_record_send = "Invia nota";
constexpr std::string_view text_remove = "\u00D7";

// The root's padding (0.5 rem above and below, 1.5 rem at the sides) and the gap between its
// rows; the main row's gap; the editor's bounds, padding and line; the buttons.
constexpr int pad_y = 8;
constexpr int pad_x = 24;
constexpr int row_gap = 4;
constexpr int main_gap = 16;
constexpr int editor_min = 36;
constexpr int editor_max = 120;
constexpr int editor_pad = composer_editor_padding;
constexpr int line_px = 20;
constexpr int text_px = 14;
constexpr int button = 32;
constexpr int icon = 24;
constexpr int mention_row = 28; // a 20 px line with 0.25 rem above and below
constexpr int user_id_max = 160;
constexpr int emoji_px = 20;
constexpr int attachment_px = 12;
constexpr int attachment_row = 20;
// With a 20 px line this makes a recording's row 20 + 2 * 8 = 36 px, the same as editor_min, so a
// recording replaces an editor at its smallest height without moving the rows.
constexpr int record_pad = 8;
constexpr qreal radius = composer_radius;

// Typed text is an insertion only when it is printable: Tab, Enter and Escape also carry text.
bool typed_text(const QString& text) {
    if (text.isEmpty())
        return false;
    // The two ranges are the C0 controls, then DEL with the C1 controls. One such unit anywhere
    // rejects the whole text, so a mixed string is not inserted in part.
    return std::none_of(text.begin(), text.end(), [](QChar c) {
        const char16_t unit = c.unicode();
        return unit <= 0x1F || (unit >= 0x7F && unit <= 0x9F);
    });
}

// Shown names have every run of white space collapsed and none at either end.
QString shown_name(const std::string& text) {
    return collapse_white_space(to_qstring(text)).trimmed();
}

} // namespace

// Works in whole seconds, cut and not rounded: 65,900 ms gives 65 s and "1:05" after the dot. A
// negative time counts as 0. Minutes are not folded into hours, so nine hours read 540:00.
QString recording_timer_text(std::chrono::milliseconds elapsed) {
    const auto seconds = std::max<std::int64_t>(0, elapsed.count() / 1000);
    return QStringLiteral("\u25CF %1:%2")
        .arg(seconds / 60)
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// Builds the whole set of children once, hidden. Later renders show, move and repaint these same
// widgets and do not create or delete any, so the raw pointers kept here stay good for as long as
// the widget lives.
ComposerWidget::ComposerWidget(QWidget* parent) : QWidget(parent) {
    setObjectName("composer");
    setFocusPolicy(Qt::NoFocus);
    // NoFocus keeps Qt from focusing an element by itself on a click or Tab. follow_focus can
    // still give it the keyboard, because setFocus does not look at the policy.
    auto make = [this](const QString& id) {
        auto* element = new Element(this, id);
        element->setFocusPolicy(Qt::NoFocus);
        element->hide();
        return element;
    };
    // A fixed pool, one row for each suggestion there can be room for. lay_out shows the first few
    // and hides the rest.
    for (std::size_t i = 0; i < mention_suggestion_cap; ++i) {
        Element* row = make(QStringLiteral("composer-mention:%1").arg(i));
        row->setCursor(Qt::PointingHandCursor);
        mention_rows_.push_back(row);
    }
    // The cells stand in the order of COMPOSER_EMOJI: index i here is index i there, in lay_out,
    // in the drawing and in pick_emoji.
    for (std::size_t i = 0; i < composer_emoji_count; ++i) {
        Element* cell = make(QStringLiteral("composer-emoji:%1").arg(i));
        cell->setCursor(Qt::PointingHandCursor);
        emoji_cells_.push_back(cell);
    }
    attachment_row_ = make(QString());
    attachment_remove_ = make("composer-attachment-remove");
    attachment_remove_->setCursor(Qt::PointingHandCursor);
    recording_ = make("composer-recording");
    record_cancel_ = make("composer-record-cancel");
    record_cancel_->setCursor(Qt::PointingHandCursor);
    record_send_ = make("composer-record-send");
    record_send_->setCursor(Qt::PointingHandCursor);
    editor_ = new ComposerEditor(this);
    // The filters bring focus changes of the editor, of the buttons made below and of the composer
    // itself to note_focus. A widget added to the focus order needs one too, or the model will not
    // learn that it was focused.
    editor_->installEventFilter(this);
    installEventFilter(this);
    auto make_button = [&](ComposerFocus focus) {
        Element* b = make(QString::fromUtf8(composer_element_id(focus)));
        // Makes Qt repaint the button when the pointer enters or leaves; its paint function reads
        // underMouse() for the hover fill.
        b->setAttribute(Qt::WA_Hover);
        b->installEventFilter(this);
        return b;
    };
    emoji_toggle_ = make_button(ComposerFocus::emoji_toggle);
    attach_ = make_button(ComposerFocus::attach);
    record_ = make_button(ComposerFocus::record);
    submit_ = make_button(ComposerFocus::submit);
    // The ticker asks the first function for the view each time instead of holding one, so a
    // set_view call is followed and a widget that has gone gives null. The second passes on what
    // the ticker hands back and shows the new state.
    ticker_ = std::make_unique<RecordingTicker>(
        [self = QPointer<ComposerWidget>(this)]() -> ComposerView* {
            return self ? self->view_ : nullptr;
        },
        [this](std::optional<ComposerSend> sent) {
            if (!view_)
                return;
            send(std::move(sent));
            // render() asks for a repaint only when this count differs from the one it last drew,
            // so a change made here without the increment might not be seen.
            ++view_->redraws;
            after_change();
        });
}

ComposerWidget::~ComposerWidget() {
    // The focus events of the elements going with the widget must not reach it half gone.
    for (QWidget* w : {static_cast<QWidget*>(editor_), static_cast<QWidget*>(emoji_toggle_),
                       static_cast<QWidget*>(attach_), static_cast<QWidget*>(record_),
                       static_cast<QWidget*>(submit_)})
        w->removeEventFilter(this);
    // The list above must name every widget that the constructor gave this filter: the editor and
    // the four buttons. Qt deletes the children in QWidget's destructor, which runs after this
    // class's own members are destroyed.
    removeEventFilter(this);
}

// Takes a view or null; with null, render() hides the children. The pointer is kept but not owned,
// so whoever owns the view must set another or null before destroying it. Everything cached from
// the former view is dropped first.
void ComposerWidget::set_view(ComposerView* view) {
    view_ = view;
    layout_.reset();
    layout_draft_.clear();
    // No wrap width equals -1, as editor_text_height uses at least 1, so the next measurement
    // builds a new layout.
    layout_width_ = -1;
    // The highest value a 64-bit count can hold, chosen to differ from the new view's count so
    // that the first render repaints.
    drawn_redraws_ = ~std::uint64_t{0};
    listener_inputs_.reset();
    render();
}

void ComposerWidget::set_listeners(ComposerWidgetListeners listeners) {
    listeners_ = std::move(listeners);
}

QWidget& ComposerWidget::editor() const {
    return *editor_;
}

QWidget* ComposerWidget::element(ComposerFocus focus) const {
    switch (focus) {
    case ComposerFocus::editor:
        return editor_;
    case ComposerFocus::submit:
        return submit_;
    case ComposerFocus::emoji_toggle:
        return emoji_toggle_;
    case ComposerFocus::attach:
        return attach_;
    case ComposerFocus::record:
        return record_;
    }
    // Reached only with a value outside the enumeration; callers test the pointer or compare it.
    return nullptr;
}

// Text of nothing but white space does not count, but an attachment is enough without any text.
// While a marked range stands, the answer is no, whatever the draft holds.
bool ComposerWidget::can_send() const {
    if (!view_ || view_->buffer.marked_range)
        return false;
    return !mx::trim_white_space(view_->buffer.text).empty() || view_->attachment.has_value();
}

// The width left beside the buttons; lay_out must place the same buttons with the same gaps. At
// 600 px online, 4 * 48 = 192 px go to buttons and 48 px to the sides, leaving 360; offline only
// the send button counts, leaving 504.
int ComposerWidget::editor_width_for(int width) const {
    if (!view_)
        return 0;
    int taken = button + main_gap; // the send button
    if (view_->online)
        taken += 3 * (button + main_gap);
    return std::max(width - 2 * pad_x - taken, 0);
}

// Needs a view: rows_for has checked it before calling. The width may come in as low as -2, from
// an editor of no width less its border, and is raised to 1.
int ComposerWidget::editor_text_height(int text_width) const {
    // The layout the next paint uses is made here, once per change of text or width.
    auto* self = const_cast<ComposerWidget*>(this);
    const qreal wrap = std::max(text_width, 1);
    if (!layout_ || wrap != layout_width_ || view_->buffer.text != layout_draft_) {
        // The former layout is passed in as a plain pointer. It stays alive while the new one is
        // built, since the assignment lets go of it only afterwards.
        self->layout_ = std::make_shared<const DraftLayout>(view_->buffer.text, wrap, layout_.get(),
                                                            to_qstring(text_placeholder));
        self->layout_draft_ = view_->buffer.text;
        self->layout_width_ = wrap;
    }
    return layout_->height();
}

// Gives the height of each row, with 0 for a row that is not shown. height_for adds these up and
// lay_out places by them, so both agree as long as they take their heights from here.
ComposerWidget::Rows ComposerWidget::rows_for(int width) const {
    Rows rows;
    if (!view_)
        return rows;
    const auto suggestions = mention_suggestions(*view_);
    rows.mentions = static_cast<int>(suggestions.size()) * mention_row;
    if (view_->emoji_open) {
        const QFontMetrics metrics(emoji_font(emoji_px));
        // This wrapping is repeated in lay_out with the same cell width, gap and test; change both
        // together, or the cells will not fit the height reserved for them.
        const int inner = std::max(width - 2 * pad_x, 1);
        int x = 0;
        int lines = 1;
        for (const auto& entry : COMPOSER_EMOJI) {
            const int w = metrics.horizontalAdvance(to_qstring(entry.emoji)) + 8;
            // The x > 0 test keeps a cell wider than the row from leaving an empty line before it.
            // With 100 px and cells of 30, they start at 0, 34 and 68; the fourth would end at 132
            // and so wraps.
            if (x > 0 && x + w > inner) {
                ++lines;
                x = 0;
            }
            x += w + row_gap;
        }
        rows.emoji = lines * metrics.height() + (lines - 1) * row_gap;
    }
    // A notice opens this row even without an attachment.
    if (view_->attachment || view_->notice)
        rows.attachment = attachment_row;
    if (view_->recording) {
        rows.main = line_px + 2 * record_pad;
    } else {
        // The text runs inside the editor's 1 px border on either side.
        const int text = editor_text_height(editor_width_for(width) - 2);
        // The editor grows with its text between 36 and 120 px; beyond that the row stays as it
        // is. Since 36 is more than a button's 32, the editor decides the main row's height.
        rows.editor = std::clamp(text + 2 * editor_pad, editor_min, editor_max);
        rows.main = std::max(rows.editor, button);
    }
    return rows;
}

// Gaps are counted between shown rows only. A main row of 36 alone needs 36 + 16 = 52 px; an
// attachment row adds 20 + 4, making 76. The palette's rail width is the least height returned.
int ComposerWidget::height_for(int width) const {
    if (!view_)
        return 0;
    const Rows rows = rows_for(width);
    int content = 0;
    int count = 0;
    for (int h : {rows.mentions, rows.emoji, rows.attachment, rows.main})
        if (h > 0) {
            content += h;
            ++count;
        }
    content += std::max(count - 1, 0) * row_gap;
    return std::max(static_cast<int>(view_->palette.rail_width), content + 2 * pad_y);
}

// Brings the widgets in line with the model, and is meant to be called after any change to it. The
// order matters: the generation is captured before the listeners copy it, and the layout sets
// visibility before follow_focus tests it.
void ComposerWidget::render() {
    if (!view_) {
        for (QObject* child : children())
            if (child->isWidgetType())
                static_cast<QWidget*>(child)->hide();
        return;
    }
    refresh_submit_focus(*view_);
    captured_ = capture_send_generation(*view_);
    build_listeners();
    lay_out();
    follow_focus();
    // The repaint depends on the count, while layout, listeners and focus are brought up to date
    // on every call.
    if (drawn_redraws_ != view_->redraws) {
        drawn_redraws_ = view_->redraws;
        update();
        for (QObject* child : children())
            if (child->isWidgetType())
                static_cast<QWidget*>(child)->update();
    }
    const int height = height_for(width());
    if (height != drawn_height_) {
        // Stored before the listener is called, so that a listener leading back into render()
        // finds the height unchanged and is not called again.
        drawn_height_ = height;
        if (listeners_.height_changed)
            listeners_.height_changed();
    }
}

// Places the rows from top to bottom, y moving past each shown row and its gap. It runs from
// render() and on resizing, and changes only geometry and visibility.
void ComposerWidget::lay_out() {
    if (!view_)
        return;
    const int w = width();
    const Rows rows = rows_for(w);
    const int inner = std::max(w - 2 * pad_x, 0);
    int content = 0;
    int count = 0;
    for (int h : {rows.mentions, rows.emoji, rows.attachment, rows.main})
        if (h > 0) {
            content += h;
            ++count;
        }
    content += std::max(count - 1, 0) * row_gap;
    // The rows stand centred in a composer taller than they are.
    int y = std::max(pad_y, (height() - content) / 2);

    const auto suggestions = mention_suggestions(*view_);
    for (std::size_t i = 0; i < mention_rows_.size(); ++i) {
        const bool shown = i < suggestions.size();
        mention_rows_[i]->setVisible(shown);
        if (shown)
            mention_rows_[i]->setGeometry(pad_x, y + static_cast<int>(i) * mention_row, inner,
                                          mention_row);
    }
    if (rows.mentions > 0)
        y += rows.mentions + row_gap;

    const QFontMetrics emoji_metrics(emoji_font(emoji_px));
    int x = 0;
    int line_y = y;
    for (std::size_t i = 0; i < emoji_cells_.size(); ++i) {
        emoji_cells_[i]->setVisible(view_->emoji_open);
        if (!view_->emoji_open)
            continue;
        const int cw = emoji_metrics.horizontalAdvance(to_qstring(COMPOSER_EMOJI[i].emoji)) + 8;
        // Must break lines exactly as rows_for does, since y then moves on by the height counted
        // there.
        if (x > 0 && x + cw > inner) {
            x = 0;
            line_y += emoji_metrics.height() + row_gap;
        }
        emoji_cells_[i]->setGeometry(pad_x + x, line_y, cw, emoji_metrics.height());
        x += cw + row_gap;
    }
    if (rows.emoji > 0)
        y += rows.emoji + row_gap;

    const bool attachment_shown = rows.attachment > 0;
    attachment_row_->setVisible(attachment_shown);
    attachment_remove_->setVisible(attachment_shown);
    if (attachment_shown) {
        const QFontMetrics metrics(ui_font(attachment_px));
        const int remove_w = metrics.horizontalAdvance(to_qstring(text_remove)) + 2 * 8;
        // Set first to the widest the text may be, because the next lines read that width back,
        // then cut to the text so that the remove sign follows it closely. With inner 300 and
        // remove_w 24 the limit is 268; a text of 100 puts the sign at 24 + 108 = 132.
        attachment_row_->setGeometry(pad_x, y, std::max(inner - remove_w - 8, 0), attachment_row);
        // Put together just as the row's paint function does it, eight spaces included; if they
        // differed, the measured width would not fit the drawn text.
        QString shown = view_->attachment ? to_qstring(view_->attachment->name) : QString();
        if (view_->notice)
            shown += QStringLiteral("        ") + to_qstring(*view_->notice);
        const int text_w = std::min(metrics.horizontalAdvance(shown), attachment_row_->width());
        attachment_row_->setGeometry(pad_x, y, text_w, attachment_row);
        attachment_remove_->setGeometry(pad_x + text_w + 8, y, remove_w, attachment_row);
        y += rows.attachment + row_gap;
    }

    const int main_y = y;
    // The middle line of the main row: its items differ in height and are each placed half their
    // height above it.
    const int centre = main_y + rows.main / 2;
    x = pad_x;
    const bool recording = view_->recording != nullptr;
    recording_->setVisible(recording);
    record_cancel_->setVisible(recording);
    record_send_->setVisible(recording);
    if (recording) {
        const QFontMetrics metrics(ui_font(text_px));
        const int h = line_px + 2 * record_pad;
        // Measured on the text for nine hours, with 540 minutes, and not on the running time, so
        // the two controls after the timer do not shift as it gains digits.
        const int timer_w = metrics.horizontalAdvance(recording_timer_text(std::chrono::hours(9)));
        recording_->setGeometry(x, centre - h / 2, timer_w + 2 * record_pad, h);
        x += recording_->width() + main_gap;
        const int cancel_w = metrics.horizontalAdvance(to_qstring(text_record_cancel));
        record_cancel_->setGeometry(x, centre - h / 2, cancel_w + 2 * record_pad, h);
        x += record_cancel_->width() + main_gap;
        const int send_w = metrics.horizontalAdvance(to_qstring(text_record_send));
        record_send_->setGeometry(x, centre - h / 2, send_w + 2 * record_pad, h);
        x += record_send_->width() + main_gap;
    }
    editor_->setVisible(!recording);
    if (!recording) {
        const int ew = editor_width_for(w);
        editor_->setGeometry(x, centre - rows.editor / 2, ew, rows.editor);
        x += ew + main_gap;
    }
    // Offline or while recording the tools are hidden and take up no room, so the send button
    // moves up to what stands before it.
    const bool tools = view_->online && !recording;
    for (Element* tool : {emoji_toggle_, attach_, record_}) {
        tool->setVisible(tools);
        if (tools) {
            tool->setGeometry(x, centre - button / 2, button, button);
            x += button + main_gap;
        }
    }
    // Shown even when there is nothing to send. At 600 px without a recording it starts at 544
    // online and offline alike, ending at the right padding, because editor_width_for gives the
    // hidden tools' room to the editor.
    submit_->setVisible(true);
    submit_->setGeometry(x, centre - button / 2, button, button);
}

// Needs a view, which render() has checked. The drawing functions mostly hold copies of what they
// show, while the clicks look up view_ when they run and do nothing without one.
void ComposerWidget::build_listeners() {
    ComposerView& view = *view_;
    const Palette p = view.palette;
    const auto suggestions = mention_suggestions(view);
    // The model's selection may lie past the end of a shortened list: 5 with three suggestions
    // lights row 2. The empty case is handled apart because size() - 1 would wrap around to a huge
    // number.
    const std::uint64_t highlighted =
        suggestions.empty()
            ? 0
            : std::min<std::uint64_t>(view.mention_selected, suggestions.size() - 1);
    // Whatever a function below copies out of the view must be among these inputs; otherwise a
    // change to it leaves the old listeners in place and an old state on screen. The recording's
    // time is absent because it is read when drawn.
    ListenerInputs inputs{&view,
                          p,
                          suggestions,
                          highlighted,
                          view.emoji_selected,
                          view.attachment ? std::optional(view.attachment->name) : std::nullopt,
                          view.notice ? std::optional(std::string(*view.notice)) : std::nullopt,
                          can_send(),
                          view.online,
                          captured_};
    if (listener_inputs_ == inputs)
        return;
    listener_inputs_ = std::move(inputs);
    // Rows beyond the suggestions keep their former functions, which does no harm as lay_out hides
    // them.
    for (std::size_t i = 0; i < mention_rows_.size() && i < suggestions.size(); ++i) {
        Element* row = mention_rows_[i];
        const RoomMember member = suggestions[i];
        const bool lit = i == highlighted;
        row->paint = [row, member, lit, p](QPainter& painter) {
            if (lit)
                painter.fillRect(row->rect(), to_colour(p.colour_10));
            painter.setFont(ui_font(text_px));
            const QFontMetrics metrics = painter.fontMetrics();
            const QRect inside = row->rect().adjusted(8, 4, -8, -4);
            int id_w = 0;
            QString id;
            // A member whose display name is the user ID gets one text, not the same one twice.
            if (member.user_id != member.display_name) {
                id = shown_name(member.user_id);
                id_w = std::min(text_advance(painter.font(), id), user_id_max);
            }
            // The name shrinks first, cut with an ellipsis; the user ID follows it at its own
            // width, never more than 160 px.
            const QString name = shown_name(member.display_name);
            // With 300 px inside and an ID of 100, the name gets 300 - 108 = 192; a longer name is
            // cut there, and the ID starts at 200 and ends at the edge.
            const int room = std::max(inside.width() - (id_w > 0 ? id_w + 8 : 0), 0);
            const int name_w = std::min(text_advance(painter.font(), name), room);
            painter.setPen(to_colour(p.text));
            painter.drawText(QRect(inside.left(), inside.top(), name_w, inside.height()),
                             Qt::AlignLeft | Qt::AlignVCenter,
                             metrics.elidedText(name, Qt::ElideRight, name_w));
            if (id_w > 0) {
                painter.setPen(to_colour(p.muted_text));
                const int shown_w = std::min(id_w, inside.width());
                painter.drawText(
                    QRect(inside.left() + name_w + 8, inside.top(), shown_w, inside.height()),
                    Qt::AlignLeft | Qt::AlignVCenter,
                    metrics.elidedText(id, Qt::ElideRight, shown_w));
            }
        };
        row->on_click = [this, i] {
            if (!view_)
                return;
            insert_mention(*view_, i);
            after_change();
        };
    }
    for (std::size_t i = 0; i < emoji_cells_.size(); ++i) {
        Element* cell = emoji_cells_[i];
        const bool lit = i == view.emoji_selected;
        const QString emoji = to_qstring(COMPOSER_EMOJI[i].emoji);
        cell->paint = [cell, lit, emoji, p](QPainter& painter) {
            if (lit)
                painter.fillRect(cell->rect(), to_colour(p.colour_10));
            painter.setFont(emoji_font(emoji_px));
            painter.setPen(to_colour(p.text));
            painter.drawText(cell->rect(), Qt::AlignCenter, emoji);
        };
        cell->on_click = [this, i] {
            if (!view_)
                return;
            pick_emoji(*view_, i);
            after_change();
        };
    }

    const QString name = view.attachment ? to_qstring(view.attachment->name) : QString();
    const QString notice = view.notice ? to_qstring(*view.notice) : QString();
    // A notice lifts the whole row, file name and remove sign included, from the muted colour to
    // that of normal text.
    const Rgb row_colour = view.notice ? p.text : p.muted_text;
    attachment_row_->paint = [row = attachment_row_, name, notice, row_colour](QPainter& painter) {
        painter.setFont(ui_font(attachment_px));
        painter.setPen(to_colour(row_colour));
        QString shown = name;
        if (!notice.isEmpty())
            shown += QStringLiteral("        ") + notice;
        painter.drawText(row->rect(), Qt::AlignLeft | Qt::AlignVCenter,
                         painter.fontMetrics().elidedText(shown, Qt::ElideRight, row->width()));
    };
    attachment_remove_->paint = [b = attachment_remove_, row_colour](QPainter& painter) {
        painter.setFont(ui_font(attachment_px));
        painter.setPen(to_colour(row_colour));
        painter.drawText(b->rect(), Qt::AlignCenter, to_qstring(text_remove));
    };
    // Clears the notice along with the attachment, so the same sign also dismisses a notice that
    // stands alone.
    attachment_remove_->on_click = [this] {
        if (!view_)
            return;
        view_->attachment.reset();
        view_->notice.reset();
        ++view_->redraws;
        after_change();
    };

    recording_->paint = [this, r = recording_, p](QPainter& painter) {
        // The timer is read at every drawing: the ticks only ask for the drawings.
        std::chrono::milliseconds elapsed{0};
        // The steady clock does not follow changes to the system's time, so the timer cannot jump
        // with them. With no recording the time stays 0.
        if (view_ && view_->recording)
            elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - view_->recording->started_at);
        painter.setFont(ui_font(text_px));
        painter.setPen(to_colour(p.danger));
        painter.drawText(r->rect(), Qt::AlignCenter, recording_timer_text(elapsed));
    };
    // The function keeps a view of the text and not a copy, so pass only text that lasts as long
    // as the program, as the two constants below do.
    auto label = [](Element* e, std::string_view text, Rgb colour) {
        e->paint = [e, text, colour](QPainter& painter) {
            painter.setFont(ui_font(text_px));
            painter.setPen(to_colour(colour));
            painter.drawText(e->rect(), Qt::AlignCenter, to_qstring(text));
        };
    };
    label(record_cancel_, text_record_cancel, p.muted_text);
    label(record_send_, text_record_send, p.accent);
    // This and the send control differ only in the flag given to stop_recording; both hand its
    // result to send(), which ignores an empty one.
    record_cancel_->on_click = [this] {
        if (!view_)
            return;
        send(stop_recording(*view_, false));
        after_change();
    };
    record_send_->on_click = [this] {
        if (!view_)
            return;
        send(stop_recording(*view_, true));
        after_change();
    };

    auto tool = [p](Element* b, ComposerIcon kind, Rgb colour, bool active) {
        b->setCursor(active ? Qt::PointingHandCursor : Qt::ArrowCursor);
        b->paint = [b, kind, colour, active, p](QPainter& painter) {
            // The half pixel puts the 1 px outline on pixel centres, so it is drawn sharp and
            // inside the button: 0.5 to 31.5 for one of 32 px. The 24 px icon then starts at 4.
            const QRectF box(0.5, 0.5, b->width() - 1, b->height() - 1);
            painter.setPen(b->hasFocus() ? QPen(to_colour(p.text), 1) : QPen(Qt::NoPen));
            painter.setBrush(active && b->underMouse() ? QBrush(to_colour(p.selected))
                                                       : QBrush(Qt::NoBrush));
            painter.drawRoundedRect(box, radius, radius);
            paint_composer_icon(painter, colour, kind,
                                QPointF((b->width() - icon) / 2.0, (b->height() - icon) / 2.0));
        };
    };
    tool(emoji_toggle_, ComposerIcon::emoji, p.accent, true);
    tool(attach_, ComposerIcon::attach, p.accent, true);
    tool(record_, ComposerIcon::record, p.accent, true);
    emoji_toggle_->on_click = [this] {
        if (!view_)
            return;
        toggle_emoji_palette(*view_);
        // The palette's keys are the editor's: an open palette takes the keyboard there,
        // wherever the click or the key that opened it left it.
        if (view_->emoji_open)
            focus_composer(*view_);
        after_change();
    };
    attach_->on_click = [this] { open_file_chooser(); };
    record_->on_click = [this] {
        if (!view_)
            return;
        // The ticker runs only once a recording has begun. The composer takes the focus in either
        // case, and render() then hides the editor if there is a recording to show.
        if (start_recording(*view_))
            ticker_->start();
        focus_composer(*view_);
        after_change();
    };

    // The send button keeps its place while there is nothing to send, but shows nothing and
    // takes no click.
    const bool sendable = can_send();
    if (sendable) {
        tool(submit_, ComposerIcon::send, view.online ? p.accent : p.muted_text, true);
        // A copy of the generation this button was prepared for. Reading captured_ at the click
        // would give the latest render's value and defeat the comparison in click_submit.
        const std::optional<std::uint64_t> captured = captured_;
        submit_->on_click = [this, captured] { click_submit(captured); };
    } else {
        submit_->setCursor(Qt::ArrowCursor);
        submit_->paint = [b = submit_, p](QPainter& painter) {
            if (!b->hasFocus())
                return;
            painter.setPen(QPen(to_colour(p.text), 1));
            painter.drawRoundedRect(QRectF(0.5, 0.5, b->width() - 1, b->height() - 1), radius,
                                    radius);
        };
        // Besides ignoring clicks, an empty function tells keyPressEvent that enter and space have
        // nothing to press here.
        submit_->on_click = nullptr;
    }
}

// Checks everything again at the moment of the click. If the button was prepared for generation 4
// and the draft is now at 5, nothing is sent; the same holds if there is no generation now.
void ComposerWidget::click_submit(std::optional<std::uint64_t> captured) {
    if (!view_)
        return;
    // A click prepared for an earlier draft would send a text the user did not see there.
    const auto now = capture_send_generation(*view_);
    if (!now || now != captured || view_->buffer.marked_range || !can_send())
        return;
    focus_composer(*view_);
    send(submit_composer(*view_));
    after_change();
}

// open() returns at once and the choice arrives later through the signal. The dialog deletes
// itself on closing, so no pointer to it is kept.
void ComposerWidget::open_file_chooser() {
    auto* dialog = new QFileDialog(this);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<ComposerWidget> self(this);
    connect(dialog, &QFileDialog::filesSelected, this, [self](const QStringList& paths) {
        // The composer may have gone while the dialog was open; its answer then goes nowhere.
        if (!self || !self->view_ || paths.isEmpty())
            return;
        self->attach_paths(paths);
    });
    dialog->open();
}

void ComposerWidget::attach_paths(const QStringList& paths) {
    if (!view_)
        return;
    // attach_file is given a way to apply its results: each comes as a function that is run on the
    // view held at that time and then shown.
    QPointer<ComposerWidget> self(this);
    attach_file(*view_, attachment_paths(paths),
                [self](const std::function<void(ComposerView&)>& change) {
                    // A read that outlives its composer goes nowhere.
                    if (!self || !self->view_)
                        return;
                    change(*self->view_);
                    ++self->view_->redraws;
                    self->after_change();
                });
    // Shows at once what attach_file has already changed in the view, without waiting for a
    // result.
    after_change();
}

// Needs a view, which apply_key_outcome checks. It changes the model but does not render;
// keyPressEvent does that once the key is handled.
void ComposerWidget::paste_clipboard_image_or_text() {
    const QMimeData* item = QGuiApplication::clipboard()->mimeData();
    // Online, an image on the clipboard wins over text that lies beside it, and the text is then
    // not pasted. Offline, only the text is looked at.
    if (view_->online && item)
        if (const auto image = first_clipboard_image(*item)) {
            attach_image_data(*view_, *image);
            ++view_->redraws;
            return;
        }
    const QString text = QGuiApplication::clipboard()->text();
    if (!text.isEmpty())
        paste_composer_text(*view_, to_utf8(text));
}

// The one way out to the send listener, for clicks, keys and recordings alike. An empty result or
// an unset listener makes it do nothing, so callers need not test either.
void ComposerWidget::send(std::optional<ComposerSend> sent) {
    if (sent && listeners_.send)
        listeners_.send(std::move(*sent));
}

void ComposerWidget::after_change() {
    render();
}

// Carries the model's focus to Qt; note_focus goes the other way. It waits until the composer is
// visible.
void ComposerWidget::follow_focus() {
    if (!view_ || !isVisible())
        return;
    QWidget* focused = QApplication::focusWidget();
    if (view_->focus) {
        QWidget* target = element(*view_->focus);
        // While a recording hides the editor, the composer itself holds the editor's focus, so
        // its keys still arrive.
        if (target == editor_ && !editor_->isVisible())
            target = this;
        // The comparison avoids setting a focus that is already there, and a hidden target is left
        // alone.
        if (target && target->isVisible() && focused != target)
            target->setFocus(Qt::OtherFocusReason);
        return;
    }
    // A focus the model dropped (the send button's, once the draft changed) leaves the
    // composer: its keys go to the column around it.
    if (focused == this || isAncestorOf(focused)) {
        // Only reached when the keyboard is in the composer, so focused is not null here and a
        // focus elsewhere in the window is left as it is.
        if (parentWidget())
            parentWidget()->setFocus(Qt::OtherFocusReason);
        else
            focused->clearFocus();
    }
}

// Carries Qt's focus to the model. When the keyboard is on none of the composer's widgets, the
// model's focus becomes empty.
void ComposerWidget::note_focus() {
    if (!view_)
        return;
    QWidget* focused = QApplication::focusWidget();
    std::optional<ComposerFocus> now;
    for (ComposerFocus f :
         {ComposerFocus::editor, ComposerFocus::submit, ComposerFocus::emoji_toggle,
          ComposerFocus::attach, ComposerFocus::record})
        if (element(f) == focused)
            now = f;
    // The composer itself stands for its editor.
    if (focused == this)
        now = ComposerFocus::editor;
    // Ends the circle with follow_focus: its setFocus call comes back here through the event
    // filter, finds both sides agreeing and stops.
    if (now == view_->focus)
        return;
    view_->focus = now;
    ++view_->redraws;
    // Drawn on the next turn: this runs inside Qt's own focus change.
    QTimer::singleShot(0, this, [self = QPointer<ComposerWidget>(this)] {
        if (self)
            self->render();
    });
}

bool ComposerWidget::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
        // Qt's focus moved (a click, another view taking it): the model learns it at once, so
        // a drawing before the next turn of the event loop does not pull the keyboard back.
        note_focus();
        // Repaints the widget that gained or lost the keyboard, since the buttons draw their
        // outline from hasFocus().
        if (auto* w = qobject_cast<QWidget*>(watched))
            w->update();
    }
    return QWidget::eventFilter(watched, event);
}

// Qt asks this before it delivers Tab as a key; on false the key goes on to keyPressEvent.
// Children without an answer of their own ask their parent, and so end up here too.
bool ComposerWidget::focusNextPrevChild(bool) {
    // Tab is the composer's own key and then the window's, never Qt's focus chain.
    return false;
}

void ComposerWidget::apply_key_outcome(ComposerKeyOutcome outcome) {
    if (outcome.copy)
        QGuiApplication::clipboard()->setText(to_qstring(*outcome.copy));
    if (outcome.paste && view_)
        paste_clipboard_image_or_text();
    send(std::move(outcome.send));
}

// Tries three answers in order: the composer's key bindings, the focused button, then typed text.
// A key that none of them takes is ignored, so Qt offers it to the parent widget.
void ComposerWidget::keyPressEvent(QKeyEvent* event) {
    if (!view_) {
        event->ignore();
        return;
    }
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    ComposerKey key;
    key.name = std::string(key_name(*event));
    key.control = modifiers.testFlag(Qt::ControlModifier);
    key.alt = modifiers.testFlag(Qt::AltModifier);
    // Qt reports Shift+Tab as a key of its own, Backtab, so shift is also set from the key itself.
    key.shift = modifiers.testFlag(Qt::ShiftModifier) || event->key() == Qt::Key_Backtab;
    key.platform = modifiers.testFlag(Qt::MetaModifier);
    if (!key.name.empty()) {
        ComposerKeyOutcome outcome = composer_key_listener(*view_, captured_, key);
        // Read before the outcome is moved away in the next line.
        const bool handled = outcome.handled;
        apply_key_outcome(std::move(outcome));
        if (handled) {
            event->accept();
            after_change();
            return;
        }
    }
    // A focused button answers enter and space as it answers a click.
    const bool plain = !key.control && !key.alt && !key.shift && !key.platform;
    // With a modifier held, these keys do not press the button. If the button has no click, the
    // key falls through, and since the editor lacks the focus it types nothing either.
    if (plain && (key.name == "enter" || key.name == "space") && view_->focus &&
        *view_->focus != ComposerFocus::editor) {
        if (auto* button = qobject_cast<Element*>(element(*view_->focus));
            button && button->on_click) {
            event->accept();
            // The click may replace the listeners that hold this one.
            const std::function<void()> click = button->on_click;
            click();
            return;
        }
    }
    // Everything else that types a character is the platform's text input into the editor.
    const QString text = event->text();
    // Control and the platform key mark shortcuts, so their text is not inserted. Alt is let
    // through, because some keyboard layouts type characters with it.
    if (view_->focus == ComposerFocus::editor && !key.control && !key.platform &&
        typed_text(text)) {
        replace_text_in_range(*view_, std::nullopt, to_utf8(text));
        event->accept();
        after_change();
        return;
    }
    event->ignore();
}

void ComposerWidget::resizeEvent(QResizeEvent*) {
    // The listeners need no rebuilding here: their paint functions read each element's size at the
    // time of drawing.
    lay_out();
}

void ComposerWidget::paintEvent(QPaintEvent*) {
    if (!view_)
        return;
    QPainter painter(this);
    const Palette& p = view_->palette;
    painter.fillRect(rect(), to_colour(p.background));
    // The border is a single line along the top edge, inside the upper padding, so no row has to
    // make room for it.
    painter.fillRect(QRect(0, 0, width(), 1), to_colour(p.border));
}

} // namespace pomeli::composer_view
