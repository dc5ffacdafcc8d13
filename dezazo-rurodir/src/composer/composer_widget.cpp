// The composer's painting, its layout of rows, and the mapping of Qt's keys, mouse, clipboard,
// focus and input-method events onto the composer's model.
#include "dezazo-rurodir/src/composer/composer_widget.hpp"

#include "dezazo-rurodir/src/composer/attachments.hpp"
#include "dezazo-rurodir/src/composer/composer_view.hpp"
#include "dezazo-rurodir/src/composer/mentions.hpp"
#include "dezazo-rurodir/src/composer/recording_ticker.hpp"
#include "dezazo-rurodir/src/composer/voice_recorder.hpp"
#include "dezazo-rurodir/src/composer/voice_steps.hpp"
#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/theme/qt_text.hpp"
#include "matrix-client/src/core/utf8.hpp"

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QHash>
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
constexpr int editor_pad = 8;
constexpr int line_px = 20;
constexpr int text_px = 14;
constexpr int button = 32;
constexpr int icon = 24;
constexpr int mention_row = 28; // a 20 px line with 0.25 rem above and below
constexpr int user_id_max = 160;
constexpr int emoji_px = 20;
constexpr int attachment_px = 12;
constexpr int attachment_row = 20;
constexpr int record_pad = 8;
constexpr qreal radius = 8;

// Ends a non-empty draft so that a last line after a line break still lays out.
constexpr char16_t zero_width_space = u'\u200B';

std::string_view key_name(const QKeyEvent& event) {
    const int key = event.key();
    if (key >= Qt::Key_A && key <= Qt::Key_Z) {
        static constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyz";
        return letters.substr(static_cast<std::size_t>(key - Qt::Key_A), 1);
    }
    switch (key) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        return "tab";
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return "enter";
    case Qt::Key_Escape:
        return "escape";
    case Qt::Key_Up:
        return "up";
    case Qt::Key_Down:
        return "down";
    case Qt::Key_Left:
        return "left";
    case Qt::Key_Right:
        return "right";
    case Qt::Key_Home:
        return "home";
    case Qt::Key_End:
        return "end";
    case Qt::Key_Backspace:
        return "backspace";
    case Qt::Key_Delete:
        return "delete";
    default:
        return {};
    }
}

// Typed text is an insertion only when it is printable: Tab, Enter and Escape also carry text.
bool typed_text(const QString& text) {
    if (text.isEmpty())
        return false;
    return std::none_of(text.begin(), text.end(), [](QChar c) {
        const char16_t unit = c.unicode();
        return unit <= 0x1F || (unit >= 0x7F && unit <= 0x9F);
    });
}

QFont editor_font() {
    return ui_font(text_px);
}

// Shown names have every run of white space collapsed and none at either end.
QString shown_name(const std::string& text) {
    return collapse_white_space(to_qstring(text)).trimmed();
}

QPointF arc_point(QPointF centre, qreal r, qreal degrees) {
    const qreal a = degrees * std::numbers::pi / 180.0;
    return {centre.x() + r * std::cos(a), centre.y() + r * std::sin(a)};
}

// An arc from `from` to `to` degrees through increasing angles, in steps of 7.5 degrees.
void add_arc(std::vector<QPointF>& line, QPointF centre, qreal r, qreal from, qreal to) {
    const int steps = std::max(2, static_cast<int>(std::ceil((to - from) / 7.5)));
    for (int i = 0; i <= steps; ++i)
        line.push_back(arc_point(centre, r, from + (to - from) * i / steps));
}

std::vector<std::vector<QPointF>> icon_lines(ComposerIcon kind) {
    std::vector<std::vector<QPointF>> lines;
    switch (kind) {
    case ComposerIcon::attach: {
        std::vector<QPointF> clip{{9, 12}, {9, 6}};
        add_arc(clip, {11, 6}, 2, 180, 360);
        clip.push_back({13, 13});
        add_arc(clip, {10, 13}, 3, 0, 180);
        clip.push_back({7, 7});
        lines.push_back(std::move(clip));
        break;
    }
    case ComposerIcon::record: {
        std::vector<QPointF> capsule;
        add_arc(capsule, {10, 5.5}, 2.5, 180, 360);
        add_arc(capsule, {10, 9}, 2.5, 0, 180);
        capsule.push_back({7.5, 5.5});
        lines.push_back(std::move(capsule));
        std::vector<QPointF> cradle;
        add_arc(cradle, {10, 9}, 5.5, 0, 180);
        lines.push_back(std::move(cradle));
        lines.push_back({{10, 14.5}, {10, 17.5}});
        lines.push_back({{7, 17.5}, {13, 17.5}});
        break;
    }
    case ComposerIcon::emoji: {
        std::vector<QPointF> face;
        add_arc(face, {10, 10}, 7.5, 0, 360);
        lines.push_back(std::move(face));
        lines.push_back({{7.5, 8}, {7.5, 9}});
        lines.push_back({{12.5, 8}, {12.5, 9}});
        std::vector<QPointF> smile;
        add_arc(smile, {10, 10}, 4, 45, 135);
        lines.push_back(std::move(smile));
        break;
    }
    case ComposerIcon::send:
        lines.push_back({{10, 16}, {10, 4}});
        lines.push_back({{4.5, 9.5}, {10, 4}, {15.5, 9.5}});
        break;
    }
    return lines;
}

} // namespace

// The draft laid out paragraph by paragraph, each paragraph (the text between line breaks) in
// blocks of whole lines, each block a layout of its own: a keystroke lays out again only the
// blocks from the one it changed to the end of its paragraph, and no paragraph it did not
// touch. It answers the model's questions in byte offsets and in the text's own coordinates
// (the editor's content box, not scrolled).
class DraftLayout final : public ComposerTextLayout {
  public:
    // Whole lines of a paragraph: the characters [start, end) of the paragraph, laid out from
    // `start` with the text after them up to where the layout was cut, whose last, cut line is
    // not the block's.
    struct Block {
        int start = 0;
        int end = 0;
        int lines = 0; // the block's lines, the layout's first ones
        int top = 0;   // within the paragraph
        std::shared_ptr<const QTextLayout> layout;
    };
    struct Paragraph {
        int start = 0; // UTF-16 offset of its first character in the draft
        int length = 0;
        int top = 0;
        int height = 0;
        QString text;
        std::vector<Block> blocks;
    };

    // Lays `draft` out at `width`, taking what did not change from `before`. An empty draft
    // shows the placeholder.
    DraftLayout(std::string_view draft, qreal width, const DraftLayout* before)
        : map_(to_utf16_text(draft)), placeholder_(draft.empty()), width_(width) {
        const bool reusable = before && before->width_ == width;
        QHash<QString, const Paragraph*> kept;
        if (reusable)
            for (const Paragraph& p : before->paragraphs_)
                kept.insert(p.text, &p);
        const QString shown = placeholder_ ? to_qstring(text_placeholder) : map_.text;
        int start = 0;
        int top = 0;
        while (true) {
            int end = static_cast<int>(shown.indexOf(QLatin1Char('\n'), start));
            const bool last = end < 0;
            if (last)
                end = static_cast<int>(shown.size());
            Paragraph p;
            p.text = shown.mid(start, end - start);
            if (const Paragraph* same = kept.value(p.text)) {
                p.blocks = same->blocks;
                p.height = same->height;
            } else {
                // The paragraph in the same place before is most likely the one just edited.
                const std::size_t i = paragraphs_.size();
                const Paragraph* old =
                    reusable && i < before->paragraphs_.size() ? &before->paragraphs_[i] : nullptr;
                lay_out_paragraph(p, old);
            }
            p.start = start;
            p.length = end - start;
            p.top = top;
            top += p.height;
            paragraphs_.push_back(std::move(p));
            if (last)
                break;
            start = end + 1;
        }
        height_ = top;
    }

    int height() const { return height_; }
    const std::vector<Paragraph>& paragraphs() const { return paragraphs_; }
    // The UTF-16 offset of byte `index` of the draft; none inside a character.
    std::optional<int> utf16_of(std::uint64_t index) const {
        if (placeholder_)
            return index == 0 ? std::optional(0) : std::nullopt;
        const auto at = std::lower_bound(map_.byte_at.begin(), map_.byte_at.end(), index);
        if (at == map_.byte_at.end() || *at != index)
            return std::nullopt;
        return static_cast<int>(at - map_.byte_at.begin());
    }

    std::optional<ComposerPoint> position_for_index(std::uint64_t index) const override {
        const auto k = utf16_of(index);
        if (!k)
            return std::nullopt;
        if (placeholder_)
            return ComposerPoint{0, 0};
        const Paragraph& p = *find_by(paragraphs_, *k, [](const Paragraph& q) { return q.start; });
        const int local = *k - p.start;
        // A block's end is the start of the next block's first line.
        auto block = find_by(p.blocks, local, [](const Block& b) { return b.start; });
        const int in_block = local - block->start;
        const QTextLine line = block->layout->lineForTextPosition(in_block);
        if (!line.isValid() || line.lineNumber() >= block->lines)
            return std::nullopt;
        return ComposerPoint{static_cast<float>(line.cursorToX(in_block)),
                             static_cast<float>(p.top + block->top + line.y())};
    }

    std::uint64_t index_for_point(ComposerPoint point) const override {
        if (placeholder_)
            return 0;
        // The paragraph, block and line under the point; the first above the text and the last
        // below it.
        const Paragraph& p = *find_by(paragraphs_, point.y,
                                      [](const Paragraph& q) { return static_cast<float>(q.top); });
        const float y = point.y - static_cast<float>(p.top);
        const Block& b =
            *find_by(p.blocks, y, [](const Block& q) { return static_cast<float>(q.top); });
        const int line = std::clamp(static_cast<int>(std::floor((y - b.top) / line_px)), 0,
                                    std::max(b.lines - 1, 0));
        int local = b.layout->lineAt(line).xToCursor(point.x);
        local = std::clamp(b.start + local, b.start, b.end);
        return map_.byte_at[static_cast<std::size_t>(p.start + local)];
    }

  private:
    // The last entry whose key is at most `value`, the first when there is none.
    template <class T, class V, class Key>
    static const T* find_by(const std::vector<T>& items, V value, Key key) {
        auto it = std::upper_bound(items.begin(), items.end(), value,
                                   [&](V v, const T& item) { return v < key(item); });
        return it == items.begin() ? &items.front() : &*std::prev(it);
    }

    static std::shared_ptr<QTextLayout> lay_out_text(const QString& text, qreal width) {
        auto layout = std::make_shared<QTextLayout>(text, editor_font());
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout->setTextOption(option);
        layout->setCacheEnabled(true);
        layout->beginLayout();
        int y = 0;
        for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
            line.setLineWidth(width);
            line.setPosition(QPointF(0, y));
            y += line_px;
        }
        layout->endLayout();
        return layout;
    }

    // Blocks of about this many characters; the text of a paragraph after its blocks' ends is
    // the only part a keystroke at its end lays out again.
    static constexpr int block_chars = 1024;

    void lay_out_paragraph(Paragraph& p, const Paragraph* old) const {
        const int length = static_cast<int>(p.text.size());
        int start = 0;
        int top = 0;
        if (old) {
            // Blocks laid out over text that did not change stay as they were.
            int same = 0;
            const int most = static_cast<int>(std::min(p.text.size(), old->text.size()));
            while (same < most && p.text[same] == old->text[same])
                ++same;
            // Only a block that was cut ends where a line starts; the paragraph's last block ends
            // wherever its text did.
            const int old_length = static_cast<int>(old->text.size());
            for (const Block& b : old->blocks) {
                const int laid = b.start + static_cast<int>(b.layout->text().size()) - 1;
                if (laid > same || b.end >= old_length || b.end >= length)
                    break;
                p.blocks.push_back(b);
                start = b.end;
                top = b.top + b.lines * line_px;
            }
        }
        while (true) {
            int cut = length;
            if (length - start > 2 * block_chars) {
                // Cut after a space, so no word is split at the cut and every line before the
                // cut one breaks as it would in the whole paragraph.
                cut = start + block_chars;
                const auto space = p.text.lastIndexOf(QLatin1Char(' '), cut - 1);
                if (space > start + block_chars / 2)
                    cut = static_cast<int>(space) + 1;
            }
            // Every layout ends in a zero-width space, so an empty paragraph still has its line.
            QString text = p.text.mid(start, cut - start);
            text.append(QChar(zero_width_space));
            std::shared_ptr<QTextLayout> layout = lay_out_text(text, width_);
            Block b{start, cut, layout->lineCount(), top, layout};
            if (cut < length && layout->lineCount() >= 2) {
                // The cut line is laid out again with what follows it.
                b.lines = layout->lineCount() - 1;
                b.end = start + layout->lineAt(b.lines).textStart();
            } else if (cut < length) {
                // A block too narrow to hold two lines takes the rest of the paragraph.
                text = p.text.mid(start);
                text.append(QChar(zero_width_space));
                layout = lay_out_text(text, width_);
                b = Block{start, length, layout->lineCount(), top, layout};
            }
            p.blocks.push_back(b);
            top += b.lines * line_px;
            if (b.end >= length)
                break;
            start = b.end;
        }
        p.height = top;
    }

    Utf16Text map_;
    bool placeholder_;
    qreal width_ = 0;
    int height_ = 0;
    std::vector<Paragraph> paragraphs_;
};

void paint_composer_icon(QPainter& painter, Rgb colour, ComposerIcon kind, QPointF origin) {
    QPen pen(to_colour(colour), 1.5);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    for (const auto& line : icon_lines(kind)) {
        QPolygonF polygon;
        for (const QPointF& point : line)
            polygon << QPointF(origin.x() + point.x() * 1.2, origin.y() + point.y() * 1.2);
        painter.drawPolyline(polygon);
    }
    painter.restore();
}

QString recording_timer_text(std::chrono::milliseconds elapsed) {
    const auto seconds = std::max<std::int64_t>(0, elapsed.count() / 1000);
    return QStringLiteral("\u25CF %1:%2")
        .arg(seconds / 60)
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

ComposerEditor::ComposerEditor(ComposerWidget* owner) : QWidget(owner), owner_(owner) {
    setObjectName(QString::fromUtf8(composer_element_id(ComposerFocus::editor)));
    setAttribute(Qt::WA_InputMethodEnabled);
    setFocusPolicy(Qt::ClickFocus);
    setCursor(Qt::IBeamCursor);
}

QVariant ComposerEditor::inputMethodQuery(Qt::InputMethodQuery query) const {
    return owner_->editor_query(query, {});
}

QVariant ComposerEditor::inputMethodQuery(Qt::InputMethodQuery query, QVariant argument) const {
    return owner_->editor_query(query, argument);
}

void ComposerEditor::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    owner_->paint_editor(painter, rect());
}

void ComposerEditor::mousePressEvent(QMouseEvent* event) {
    owner_->editor_mouse(event, true);
}

void ComposerEditor::mouseMoveEvent(QMouseEvent* event) {
    owner_->editor_mouse(event, false);
}

void ComposerEditor::mouseReleaseEvent(QMouseEvent* event) {
    // Released over the editor or anywhere else (the editor holds the mouse from the press).
    if (event->button() == Qt::LeftButton && owner_->view_)
        owner_->view_->dragging = false;
    event->accept();
}

void ComposerEditor::wheelEvent(QWheelEvent* event) {
    ComposerView* view = owner_->view_;
    if (!view || view->editor_scroll.max_offset <= 0) {
        event->ignore();
        return;
    }
    EditorScroll& scroll = view->editor_scroll;
    scroll.offset = std::clamp(scroll.offset + static_cast<float>(event->angleDelta().y()) / 4.0f,
                               -scroll.max_offset, 0.0f);
    update();
    event->accept();
}

void ComposerEditor::inputMethodEvent(QInputMethodEvent* event) {
    owner_->editor_input_method(event);
}

bool ComposerEditor::focusNextPrevChild(bool) {
    return false;
}

ComposerWidget::ComposerWidget(QWidget* parent) : QWidget(parent) {
    setObjectName("composer");
    setFocusPolicy(Qt::NoFocus);
    auto make = [this](const QString& id) {
        auto* element = new Element(this, id);
        element->setFocusPolicy(Qt::NoFocus);
        element->hide();
        return element;
    };
    for (std::size_t i = 0; i < mention_suggestion_cap; ++i) {
        Element* row = make(QStringLiteral("composer-mention:%1").arg(i));
        row->setCursor(Qt::PointingHandCursor);
        mention_rows_.push_back(row);
    }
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
    editor_->installEventFilter(this);
    installEventFilter(this);
    auto make_button = [&](ComposerFocus focus) {
        Element* b = make(QString::fromUtf8(composer_element_id(focus)));
        b->setAttribute(Qt::WA_Hover);
        b->installEventFilter(this);
        return b;
    };
    emoji_toggle_ = make_button(ComposerFocus::emoji_toggle);
    attach_ = make_button(ComposerFocus::attach);
    record_ = make_button(ComposerFocus::record);
    submit_ = make_button(ComposerFocus::submit);
    ticker_ = std::make_unique<RecordingTicker>(
        [self = QPointer<ComposerWidget>(this)]() -> ComposerView* {
            return self ? self->view_ : nullptr;
        },
        [this](std::optional<ComposerSend> sent) {
            if (!view_)
                return;
            send(std::move(sent));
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
    removeEventFilter(this);
}

void ComposerWidget::set_view(ComposerView* view) {
    view_ = view;
    layout_.reset();
    layout_draft_.clear();
    layout_width_ = -1;
    drawn_redraws_ = ~std::uint64_t{0};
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
    return nullptr;
}

bool ComposerWidget::can_send() const {
    if (!view_ || view_->buffer.marked_range)
        return false;
    return !mx::trim_white_space(view_->buffer.text).empty() || view_->attachment.has_value();
}

int ComposerWidget::editor_width_for(int width) const {
    if (!view_)
        return 0;
    int taken = button + main_gap; // the send button
    if (view_->online)
        taken += 3 * (button + main_gap);
    return std::max(width - 2 * pad_x - taken, 0);
}

int ComposerWidget::editor_text_height(int text_width) const {
    // The layout the next paint uses is made here, once per change of text or width.
    auto* self = const_cast<ComposerWidget*>(this);
    const qreal wrap = std::max(text_width, 1);
    if (!layout_ || wrap != layout_width_ || view_->buffer.text != layout_draft_) {
        self->layout_ =
            std::make_shared<const DraftLayout>(view_->buffer.text, wrap, layout_.get());
        self->layout_draft_ = view_->buffer.text;
        self->layout_width_ = wrap;
    }
    return layout_->height();
}

ComposerWidget::Rows ComposerWidget::rows_for(int width) const {
    Rows rows;
    if (!view_)
        return rows;
    const auto suggestions = mention_suggestions(*view_);
    rows.mentions = static_cast<int>(suggestions.size()) * mention_row;
    if (view_->emoji_open) {
        const QFontMetrics metrics(ui_font(emoji_px));
        const int inner = std::max(width - 2 * pad_x, 1);
        int x = 0;
        int lines = 1;
        for (const auto& entry : COMPOSER_EMOJI) {
            const int w = metrics.horizontalAdvance(to_qstring(entry.emoji)) + 8;
            if (x > 0 && x + w > inner) {
                ++lines;
                x = 0;
            }
            x += w + row_gap;
        }
        rows.emoji = lines * metrics.height() + (lines - 1) * row_gap;
    }
    if (view_->attachment || view_->notice)
        rows.attachment = attachment_row;
    if (view_->recording) {
        rows.main = line_px + 2 * record_pad;
    } else {
        // The text runs inside the editor's 1 px border on either side.
        const int text = editor_text_height(editor_width_for(width) - 2);
        rows.editor = std::clamp(text + 2 * editor_pad, editor_min, editor_max);
        rows.main = std::max(rows.editor, button);
    }
    return rows;
}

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
    if (drawn_redraws_ != view_->redraws) {
        drawn_redraws_ = view_->redraws;
        update();
        for (QObject* child : children())
            if (child->isWidgetType())
                static_cast<QWidget*>(child)->update();
    }
    const int height = height_for(width());
    if (height != drawn_height_) {
        drawn_height_ = height;
        if (listeners_.height_changed)
            listeners_.height_changed();
    }
}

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

    const QFontMetrics emoji_metrics(ui_font(emoji_px));
    int x = 0;
    int line_y = y;
    for (std::size_t i = 0; i < emoji_cells_.size(); ++i) {
        emoji_cells_[i]->setVisible(view_->emoji_open);
        if (!view_->emoji_open)
            continue;
        const int cw = emoji_metrics.horizontalAdvance(to_qstring(COMPOSER_EMOJI[i].emoji)) + 8;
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
        attachment_row_->setGeometry(pad_x, y, std::max(inner - remove_w - 8, 0), attachment_row);
        QString shown = view_->attachment ? to_qstring(view_->attachment->name) : QString();
        if (view_->notice)
            shown += QStringLiteral("        ") + to_qstring(*view_->notice);
        const int text_w = std::min(metrics.horizontalAdvance(shown), attachment_row_->width());
        attachment_row_->setGeometry(pad_x, y, text_w, attachment_row);
        attachment_remove_->setGeometry(pad_x + text_w + 8, y, remove_w, attachment_row);
        y += rows.attachment + row_gap;
    }

    const int main_y = y;
    const int centre = main_y + rows.main / 2;
    x = pad_x;
    const bool recording = view_->recording != nullptr;
    recording_->setVisible(recording);
    record_cancel_->setVisible(recording);
    record_send_->setVisible(recording);
    if (recording) {
        const QFontMetrics metrics(ui_font(text_px));
        const int h = line_px + 2 * record_pad;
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
    const bool tools = view_->online && !recording;
    for (Element* tool : {emoji_toggle_, attach_, record_}) {
        tool->setVisible(tools);
        if (tools) {
            tool->setGeometry(x, centre - button / 2, button, button);
            x += button + main_gap;
        }
    }
    submit_->setVisible(true);
    submit_->setGeometry(x, centre - button / 2, button, button);
}

void ComposerWidget::build_listeners() {
    ComposerView& view = *view_;
    const Palette p = view.palette;
    const auto suggestions = mention_suggestions(view);
    const std::uint64_t highlighted =
        suggestions.empty()
            ? 0
            : std::min<std::uint64_t>(view.mention_selected, suggestions.size() - 1);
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
            if (member.user_id != member.display_name) {
                id = shown_name(member.user_id);
                id_w = std::min(metrics.horizontalAdvance(id), user_id_max);
            }
            const int name_w = std::max(inside.width() - (id_w > 0 ? id_w + 8 : 0), 0);
            painter.setPen(to_colour(p.text));
            painter.drawText(
                QRect(inside.left(), inside.top(), name_w, inside.height()),
                Qt::AlignLeft | Qt::AlignVCenter,
                metrics.elidedText(shown_name(member.display_name), Qt::ElideRight, name_w));
            if (id_w > 0) {
                painter.setPen(to_colour(p.muted_text));
                const int shown_w = std::min(id_w, inside.width());
                painter.drawText(
                    QRect(std::max(inside.left(), inside.left() + name_w + 8), inside.top(),
                          shown_w, inside.height()),
                    Qt::AlignLeft | Qt::AlignVCenter,
                    metrics.elidedText(id, Qt::ElideRight, std::min(user_id_max, shown_w)));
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
            painter.setFont(ui_font(emoji_px));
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
        if (view_ && view_->recording)
            elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - view_->recording->started_at);
        painter.setFont(ui_font(text_px));
        painter.setPen(to_colour(p.danger));
        painter.drawText(r->rect(), Qt::AlignCenter, recording_timer_text(elapsed));
    };
    auto label = [](Element* e, std::string_view text, Rgb colour) {
        e->paint = [e, text, colour](QPainter& painter) {
            painter.setFont(ui_font(text_px));
            painter.setPen(to_colour(colour));
            painter.drawText(e->rect(), Qt::AlignCenter, to_qstring(text));
        };
    };
    label(record_cancel_, text_record_cancel, p.muted_text);
    label(record_send_, text_record_send, p.accent);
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
        after_change();
    };
    attach_->on_click = [this] { open_file_chooser(); };
    record_->on_click = [this] {
        if (!view_)
            return;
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
        submit_->on_click = nullptr;
    }
}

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
    after_change();
}

void ComposerWidget::paste_clipboard_image_or_text() {
    const QMimeData* item = QGuiApplication::clipboard()->mimeData();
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

void ComposerWidget::send(std::optional<ComposerSend> sent) {
    if (sent && listeners_.send)
        listeners_.send(std::move(*sent));
}

void ComposerWidget::after_change() {
    render();
}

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
        if (target && target->isVisible() && focused != target)
            target->setFocus(Qt::OtherFocusReason);
        return;
    }
    // A focus the model dropped (the send button's, once the draft changed) leaves the
    // composer: its keys go to the column around it.
    if (focused == this || isAncestorOf(focused)) {
        if (parentWidget())
            parentWidget()->setFocus(Qt::OtherFocusReason);
        else
            focused->clearFocus();
    }
}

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
        if (auto* w = qobject_cast<QWidget*>(watched))
            w->update();
    }
    return QWidget::eventFilter(watched, event);
}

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
    key.shift = modifiers.testFlag(Qt::ShiftModifier) || event->key() == Qt::Key_Backtab;
    key.platform = modifiers.testFlag(Qt::MetaModifier);
    if (!key.name.empty()) {
        ComposerKeyOutcome outcome = composer_key_listener(*view_, captured_, key);
        const bool handled = outcome.handled;
        apply_key_outcome(std::move(outcome));
        if (handled) {
            event->accept();
            after_change();
            return;
        }
    }
    // Everything else that types a character is the platform's text input into the editor.
    const QString text = event->text();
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
    lay_out();
}

void ComposerWidget::paintEvent(QPaintEvent*) {
    if (!view_)
        return;
    QPainter painter(this);
    const Palette& p = view_->palette;
    painter.fillRect(rect(), to_colour(p.background));
    painter.fillRect(QRect(0, 0, width(), 1), to_colour(p.border));
}

QPointF ComposerWidget::text_origin() const {
    const float offset = view_ ? view_->editor_scroll.offset : 0.0f;
    return {1.0, editor_pad + static_cast<qreal>(offset)};
}

void ComposerWidget::paint_editor(QPainter& painter, const QRect& box) {
    if (!view_)
        return;
    ComposerView& view = *view_;
    const Palette& p = view.palette;
    const bool focused = editor_->hasFocus();
    painter.setPen(focused ? QPen(to_colour(p.accent), 1) : QPen(Qt::NoPen));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(box).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);

    const int text_height = editor_text_height(std::max(box.width() - 2, 1));
    const bool empty = view.buffer.text.empty();
    const int visible = std::max(box.height() - 2 * editor_pad, 0);
    EditorScroll& scroll = view.editor_scroll;
    scroll.max_offset = static_cast<float>(std::max(text_height - visible, 0));
    scroll.offset = std::clamp(scroll.offset, -scroll.max_offset, 0.0f);
    scroll.top = -scroll.offset;
    scroll.height = static_cast<float>(visible);

    const std::shared_ptr<const DraftLayout> layout = layout_;
    QList<QTextLayout::FormatRange> highlights;
    auto highlight = [&](ComposerRange bytes, QTextCharFormat format) {
        const auto from = layout->utf16_of(bytes.start);
        const auto to = layout->utf16_of(bytes.end);
        if (!from || !to || *from >= *to)
            return;
        QTextLayout::FormatRange range;
        range.start = *from;
        range.length = *to - *from;
        range.format = std::move(format);
        highlights << range;
    };
    if (!empty && view.buffer.selection.start < view.buffer.selection.end) {
        QTextCharFormat format;
        format.setBackground(to_colour(p.colour_10));
        highlight(view.buffer.selection, format);
    }
    if (!empty && view.buffer.marked_range) {
        QTextCharFormat format;
        format.setFontUnderline(true);
        format.setUnderlineStyle(QTextCharFormat::SingleUnderline);
        format.setUnderlineColor(to_colour(p.accent));
        highlight(*view.buffer.marked_range, format);
    }
    painter.save();
    painter.setClipRect(QRect(1, editor_pad, box.width() - 2, visible));
    painter.setPen(to_colour(empty ? p.muted_text : p.text));
    const QPointF origin = text_origin();
    // Only the paragraphs in the visible part are drawn; lines lie on a 20 px pitch with their
    // glyphs centred on it.
    for (const DraftLayout::Paragraph& para : layout->paragraphs()) {
        if (para.top + para.height < scroll.top || para.top > scroll.top + scroll.height)
            continue;
        for (const DraftLayout::Block& block : para.blocks) {
            const int top = para.top + block.top;
            if (top + block.lines * line_px < scroll.top || top > scroll.top + scroll.height)
                continue;
            const int from_text = para.start + block.start;
            QList<QTextLayout::FormatRange> local;
            for (const auto& range : highlights) {
                const int from = std::max(range.start, from_text);
                const int to = std::min(range.start + range.length, para.start + block.end);
                if (from >= to)
                    continue;
                QTextLayout::FormatRange piece = range;
                piece.start = from - from_text;
                piece.length = to - from;
                local << piece;
            }
            const qreal glyph = (line_px - block.layout->lineAt(0).height()) / 2;
            const QPointF at = origin + QPointF(0, top + glyph);
            // The clip keeps to the editor's visible part and leaves out the block's cut line,
            // which the next block draws.
            const QRectF lines(0, at.y(), box.width(), block.lines * line_px - glyph - 1);
            const QRectF clip = lines.intersected(QRectF(0, editor_pad, box.width(), visible));
            // An empty clip would draw every line, the cut one too.
            if (clip.isValid())
                block.layout->draw(&painter, at, local, clip);
        }
    }
    if (focused && view.buffer.selection.start >= view.buffer.selection.end)
        if (const auto at = layout->position_for_index(view.cursor))
            painter.fillRect(QRectF(origin.x() + at->x, origin.y() + at->y, 1, line_px),
                             to_colour(p.accent));
    painter.restore();
    if (reveal_cursor_after_paint(view, std::move(layout)))
        // Never from inside the paint: the scrolled frame follows this one.
        QTimer::singleShot(0, editor_, [e = QPointer<QWidget>(editor_)] {
            if (e)
                e->update();
        });
}

void ComposerWidget::editor_mouse(QMouseEvent* event, bool press) {
    if (!view_) {
        event->ignore();
        return;
    }
    ComposerView& view = *view_;
    if (press) {
        if (event->button() != Qt::LeftButton) {
            event->ignore();
            return;
        }
        focus_composer(view);
        view.dragging = true;
    } else if (!view.dragging || !(event->buttons() & Qt::LeftButton)) {
        event->ignore();
        return;
    }
    event->accept();
    std::uint64_t index = 0;
    if (view.text_layout) {
        const QPointF origin = text_origin();
        const QPointF at = event->position() - origin;
        index = view.text_layout->index_for_point(
            ComposerPoint{static_cast<float>(at.x()), static_cast<float>(at.y())});
    }
    index = std::min<std::uint64_t>(index, view.buffer.text.size());
    const bool extend = !press || event->modifiers().testFlag(Qt::ShiftModifier);
    move_cursor(view, index, extend);
    after_change();
}

void ComposerWidget::editor_input_method(QInputMethodEvent* event) {
    event->accept();
    if (!view_)
        return;
    ComposerView& view = *view_;
    const QString& commit = event->commitString();
    const QString& preedit = event->preeditString();
    bool touched = false;
    if (event->replacementStart() != 0 || event->replacementLength() != 0) {
        // Qt counts the replacement from the caret of the text without the composition, so the
        // composed text goes first.
        if (view.buffer.marked_range)
            replace_text_in_range(view, std::nullopt, {});
        const auto caret = static_cast<qint64>(selected_text_range(view).range.end);
        const qint64 from = caret + event->replacementStart();
        const qint64 to = from + event->replacementLength();
        if (from >= 0 && to >= from)
            replace_text_in_range(
                view, Utf16Range{static_cast<std::uint64_t>(from), static_cast<std::uint64_t>(to)},
                to_utf8(commit));
        touched = true;
    } else if (!commit.isEmpty() || (view.buffer.marked_range && preedit.isEmpty())) {
        // What is committed takes the composition's place; an empty commit gives it up.
        replace_text_in_range(view, std::nullopt, to_utf8(commit));
        touched = true;
    }
    if (!preedit.isEmpty()) {
        std::optional<Utf16Range> caret;
        for (const QInputMethodEvent::Attribute& attribute : event->attributes())
            if (attribute.type == QInputMethodEvent::Cursor && attribute.start >= 0 &&
                attribute.start <= preedit.size()) {
                const auto at = static_cast<std::uint64_t>(attribute.start);
                caret = Utf16Range{at, at};
            }
        replace_and_mark_text_in_range(view, std::nullopt, to_utf8(preedit), caret);
        touched = true;
    }
    if (touched) {
        after_change();
        QGuiApplication::inputMethod()->update(Qt::ImQueryInput);
    }
}

QVariant ComposerWidget::editor_query(Qt::InputMethodQuery query, const QVariant& argument) const {
    if (!view_)
        return {};
    const ComposerView& view = *view_;
    const QPointF origin = text_origin();
    auto box_at = [&](std::uint64_t utf16) -> QRect {
        const auto box = bounds_for_range(view, Utf16Range{utf16, utf16});
        if (!box)
            return {};
        return QRectF(origin.x() + box->x, origin.y() + box->y, box->width, box->height)
            .toAlignedRect();
    };
    const SelectedTextRange selected = selected_text_range(view);
    const std::uint64_t caret = selected.reversed ? selected.range.start : selected.range.end;
    const std::uint64_t anchor = selected.reversed ? selected.range.end : selected.range.start;
    switch (query) {
    case Qt::ImEnabled:
        return true;
    case Qt::ImHints:
        return static_cast<int>(Qt::ImhMultiLine);
    case Qt::ImFont:
        return editor_font();
    case Qt::ImCursorRectangle:
        return box_at(caret);
    case Qt::ImAnchorRectangle:
        return box_at(anchor);
    case Qt::ImCursorPosition:
        if (argument.canConvert<QPointF>()) {
            const QPointF at = argument.toPointF() - origin;
            if (const auto index = character_index_for_point(
                    view, ComposerPoint{static_cast<float>(at.x()), static_cast<float>(at.y())}))
                return static_cast<int>(*index);
            return {};
        }
        return static_cast<int>(caret);
    case Qt::ImAbsolutePosition:
        return static_cast<int>(caret);
    case Qt::ImAnchorPosition:
        return static_cast<int>(anchor);
    case Qt::ImSurroundingText:
        return to_qstring(view.buffer.text);
    case Qt::ImCurrentSelection:
        return to_qstring(text_for_range(view, selected.range).text.value_or(std::string()));
    case Qt::ImTextBeforeCursor:
        return to_qstring(view.buffer.text).left(static_cast<qsizetype>(caret));
    case Qt::ImTextAfterCursor:
        return to_qstring(view.buffer.text).mid(static_cast<qsizetype>(caret));
    case Qt::ImMaximumTextLength:
        return {};
    default:
        return editor_->QWidget::inputMethodQuery(query);
    }
}

} // namespace pomeli::composer_view
