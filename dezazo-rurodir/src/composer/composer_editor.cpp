// The composer's editor: its painting (text, highlights, caret, scroll), its mouse selection and
// the input method's compositions and questions, mapped onto the composer's model.
#include "dezazo-rurodir/src/composer/composer_widget.hpp"

#include "dezazo-rurodir/src/composer/composer_view.hpp"
#include "dezazo-rurodir/src/composer/draft_layout.hpp"
#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/theme/qt_text.hpp"

#include <QGuiApplication>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>

namespace pomeli::composer_view {
namespace {

// Paints the draft and turns mouse, wheel and input method events into changes of the
// ComposerView. ComposerEditor keeps no draft state: it forwards to its owner, whose view may be
// null, so the handlers check for that first. Painting recomputes the scroll limits, and the wheel
// handler relies on the values the last paint left. text_origin links widget and layout
// coordinates for painting, hit testing and input method answers alike, so all three must go
// through it. The model counts bytes, while Qt's text and input method interfaces count UTF-16
// units.
constexpr int line_px = editor_line_px;
constexpr qreal radius = composer_radius;
constexpr int editor_pad = composer_editor_padding;

} // namespace

ComposerEditor::ComposerEditor(ComposerWidget* owner) : QWidget(owner), owner_(owner) {
    setObjectName(QString::fromUtf8(composer_element_id(ComposerFocus::editor)));
    // Without this attribute Qt does not enable the input method for the widget, and compositions
    // would not arrive.
    setAttribute(Qt::WA_InputMethodEnabled);
    setFocusPolicy(Qt::ClickFocus);
    setCursor(Qt::IBeamCursor);
}

// Passes no argument, so a question about the cursor position is answered with the caret, not with
// the character at a point.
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
    // When the whole draft fits there is nothing to scroll, and ignoring the event lets a parent
    // widget use it.
    if (!view || view->editor_scroll.max_offset <= 0) {
        event->ignore();
        return;
    }
    EditorScroll& scroll = view->editor_scroll;
    // The offset is 0 at the top and negative further down. A usual wheel notch of -120 moves it
    // by -30 px, and the clamp stops it at the last line.
    scroll.offset = std::clamp(scroll.offset + static_cast<float>(event->angleDelta().y()) / 4.0f,
                               -scroll.max_offset, 0.0f);
    update();
    event->accept();
}

void ComposerEditor::inputMethodEvent(QInputMethodEvent* event) {
    owner_->editor_input_method(event);
}

// Refuses Qt's own focus move, so Tab and Shift+Tab arrive as ordinary key presses.
bool ComposerEditor::focusNextPrevChild(bool) {
    return false;
}

// Where the layout's point (0, 0) lies in the editor: 1 px in from the left, and below the padding
// by the scroll offset. An offset of -30 puts it 30 px higher, so the text moves up.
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
    // The half-pixel inset centres the 1 px border on whole pixels and keeps it inside the box.
    painter.drawRoundedRect(QRectF(box).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);

    const int text_height = editor_text_height(std::max(box.width() - 2, 1));
    const bool empty = view.buffer.text.empty();
    const int visible = std::max(box.height() - 2 * editor_pad, 0);
    EditorScroll& scroll = view.editor_scroll;
    // With 200 px of text and 120 px visible, max_offset is 80 and the offset may run from -80 to
    // 0. The clamp matters after text is deleted or the box grows, when the old offset could point
    // below the text.
    scroll.max_offset = static_cast<float>(std::max(text_height - visible, 0));
    scroll.offset = std::clamp(scroll.offset, -scroll.max_offset, 0.0f);
    // The same position with its sign turned: the first visible y in layout coordinates, which the
    // paragraph and block tests below compare with.
    scroll.top = -scroll.offset;
    scroll.height = static_cast<float>(visible);

    // An own reference keeps this layout alive until the paint ends, even if layout_ is replaced
    // meanwhile.
    const std::shared_ptr<const DraftLayout> layout = layout_;
    QList<QTextLayout::FormatRange> highlights;
    // Turns a byte range of the draft into the UTF-16 range Qt formats by. A range that is empty,
    // or that the layout cannot map, is left out.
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
        // Both sides are in layout coordinates, with no text origin added. A paragraph that merely
        // touches an edge is kept, and its blocks are then tested in the same way.
        if (para.top + para.height < scroll.top || para.top > scroll.top + scroll.height)
            continue;
        for (const DraftLayout::Block& block : para.blocks) {
            const int top = para.top + block.top;
            if (top + block.lines * line_px < scroll.top || top > scroll.top + scroll.height)
                continue;
            const int from_text = para.start + block.start;
            QList<QTextLayout::FormatRange> local;
            for (const auto& range : highlights) {
                // Highlights count from the draft's start, a block's layout from its own. A
                // highlight over 10 to 30 and a block over 20 to 50 meet in 20 to 30, which
                // becomes start 0, length 10 in the block.
                const int from = std::max(range.start, from_text);
                const int to = std::min(range.start + range.length, para.start + block.end);
                if (from >= to)
                    continue;
                QTextLayout::FormatRange piece = range;
                piece.start = from - from_text;
                piece.length = to - from;
                local << piece;
            }
            // Half of the spare height goes above the glyphs: a 16 px line on the 20 px pitch
            // starts 2 px down.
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
    // The caret shows only with the focus and without a selection. It is drawn before restore(),
    // so the clip cuts it off at the editor's visible part.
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

// Handles both the press and the moves of a drag. Only a left press sets `dragging`, and a move
// counts only while that is set and the button is still held, so a release that never arrived does
// not go on selecting.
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
    // Without a layout the index stays 0, the draft's start.
    if (view.text_layout) {
        const QPointF origin = text_origin();
        const QPointF at = event->position() - origin;
        index = view.text_layout->index_for_point(
            ComposerPoint{static_cast<float>(at.x()), static_cast<float>(at.y())});
    }
    // Keeps the index within the draft even if the layout was made for a longer text.
    index = std::min<std::uint64_t>(index, view.buffer.text.size());
    // A move or a Shift press extends the selection to the index; a plain press only places the
    // cursor there.
    const bool extend = !press || event->modifiers().testFlag(Qt::ShiftModifier);
    move_cursor(view, index, extend);
    after_change();
}

// Applies one event in a fixed order: the replacement or the commit first, then the new preedit
// text. Each step works on the draft the one before it left.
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
        // Signed arithmetic, since the replacement may start before the caret. With the caret at
        // 5, a start of -2 and a length of 2, the commit replaces units 3 to 5.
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
        // Coming after the commit, this puts the new composition behind text committed by the same
        // event. With no commit, the new preedit text replaces the running one.
        replace_and_mark_text_in_range(view, std::nullopt, to_utf8(preedit), caret);
        touched = true;
    }
    if (touched) {
        after_change();
        // Tells the input method to ask again. It must follow the changes, or the answers would
        // describe the old draft.
        QGuiApplication::inputMethod()->update(Qt::ImQueryInput);
    }
}

QVariant ComposerWidget::editor_query(Qt::InputMethodQuery query, const QVariant& argument) const {
    if (!view_)
        return {};
    const ComposerView& view = *view_;
    const QPointF origin = text_origin();
    auto box_at = [&](std::uint64_t utf16) -> QRect {
        // An empty range asks for the box of a caret position. toAlignedRect then rounds outwards,
        // so the whole-pixel rectangle covers a fractional box.
        const auto box = bounds_for_range(view, Utf16Range{utf16, utf16});
        if (!box)
            return {};
        return QRectF(origin.x() + box->x, origin.y() + box->y, box->width, box->height)
            .toAlignedRect();
    };
    const SelectedTextRange selected = selected_text_range(view);
    // A selection extended backwards has its caret at the start: for 3 to 8 reversed, the caret is
    // 3 and the anchor 8.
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
        // With a point as argument the question is which character lies there; the point is in
        // widget coordinates, so the text origin comes off first.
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
        // The whole draft is the surrounding text, so positions within it and absolute positions
        // are the same numbers.
        return to_qstring(view.buffer.text);
    case Qt::ImCurrentSelection:
        return to_qstring(text_for_range(view, selected.range).text.value_or(std::string()));
    case Qt::ImTextBeforeCursor:
        // QString counts UTF-16 units as the caret does, so no conversion is needed, and this text
        // and the one after the cursor join to the whole draft.
        return to_qstring(view.buffer.text).left(static_cast<qsizetype>(caret));
    case Qt::ImTextAfterCursor:
        return to_qstring(view.buffer.text).mid(static_cast<qsizetype>(caret));
    case Qt::ImMaximumTextLength:
        // No number is given: the draft's cap counts bytes, which match no fixed number of
        // characters.
        return {};
    default:
        // The qualified call skips ComposerEditor's override, which would lead straight back here
        // without end.
        return editor_->QWidget::inputMethodQuery(query);
    }
}

} // namespace pomeli::composer_view
