// The single-line field widget: its painting, its keys, the input method's compositions over
// UTF-16 ranges, and the accessible interface that reports a masked field without its text.
#include "dezazo-rurodir/src/signin/credential_field.hpp"

#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/theme/qt_text.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QClipboard>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <utility>

namespace pomeli {
namespace {

// The field's box: height, border, padding (0.25 rem above and below, 0.5 rem at the sides),
// the line and the caret, in logical pixels.
constexpr int field_height = 36;
constexpr int border_width = 1;
constexpr int padding_x = 8;
constexpr int padding_y = 4;
constexpr int text_px = 14;
constexpr qreal line_height = 24;
constexpr int caret_width = 1;
constexpr int caret_height = 20;
// The placeholder sits at its own offsets from the padding box.
constexpr int placeholder_top = 5;
constexpr int placeholder_left = 8;

// Ends the shown string so that an empty line still has a height and a position after it.
constexpr char16_t zero_width_space = u'\u200B';

QPointF text_origin() {
    return {border_width + padding_x, border_width + padding_y};
}

// A widget string as UTF-8 in a zeroing buffer of its exact size, with no string copy in
// between. A lone surrogate, which no keyboard or input method should send, becomes U+FFFD.
mx::SecretBuffer secret_utf8_of(QStringView text) {
    auto code_point_at = [&](qsizetype& k) -> char32_t {
        const char16_t unit = text[k].unicode();
        if (QChar::isHighSurrogate(unit) && k + 1 < text.size() &&
            QChar::isLowSurrogate(text[k + 1].unicode()))
            return QChar::surrogateToUcs4(unit, text[++k].unicode());
        if (QChar::isSurrogate(unit))
            return 0xFFFD;
        return unit;
    };
    auto length_of = [](char32_t code) -> std::size_t {
        return code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
    };
    std::size_t size = 0;
    for (qsizetype k = 0; k < text.size(); ++k)
        size += length_of(code_point_at(k));
    mx::SecretBuffer out(size);
    for (qsizetype k = 0; k < text.size(); ++k) {
        const char32_t code = code_point_at(k);
        std::uint8_t bytes[4] = {};
        const std::size_t length = length_of(code);
        if (length == 1) {
            bytes[0] = static_cast<std::uint8_t>(code);
        } else {
            const std::uint8_t leads[] = {0, 0, 0xC0, 0xE0, 0xF0};
            char32_t rest = code;
            for (std::size_t b = length - 1; b > 0; --b) {
                bytes[b] = static_cast<std::uint8_t>(0x80 | (rest & 0x3F));
                rest >>= 6;
            }
            bytes[0] = static_cast<std::uint8_t>(leads[length] | rest);
        }
        out.append(std::span<const std::uint8_t>(bytes, length));
        mx::secure_zero(bytes, sizeof bytes);
    }
    return out;
}

// Zeros a string the field was handed when it alone holds the characters; a string that
// shares them with Qt's own copy cannot be reached without making one more copy.
void wipe_string(QString& text) {
    if (!text.isEmpty() && text.isDetached())
        mx::secure_zero(text.data(), static_cast<std::size_t>(text.size()) * sizeof(QChar));
    text = QString();
}

// The UI's lower-case name of the keys the input model knows.
std::string_view key_name(int key) {
    switch (key) {
    case Qt::Key_Home:
        return "home";
    case Qt::Key_End:
        return "end";
    case Qt::Key_Left:
        return "left";
    case Qt::Key_Right:
        return "right";
    case Qt::Key_Delete:
        return "delete";
    case Qt::Key_Backspace:
        return "backspace";
    case Qt::Key_A:
        return "a";
    default:
        return {};
    }
}

// Typed text the field takes as an insertion: printable characters only, so that Tab, Enter
// and Escape (which Qt also reports as text) travel on to the owner.
bool typed_text(const QString& text) {
    if (text.isEmpty())
        return false;
    return std::none_of(text.begin(), text.end(), [](QChar c) {
        const char16_t unit = c.unicode();
        return unit <= 0x1F || (unit >= 0x7F && unit <= 0x9F);
    });
}

// The accessible face of a field: an editable text, marked as a password when masked, whose
// value is the shown text of a plain field and nothing at all for a masked one. It offers no
// text interface, so no reader can walk a masked field's characters.
class LoginFieldAccessible : public QAccessibleWidget {
  public:
    explicit LoginFieldAccessible(LoginField* field)
        : QAccessibleWidget(field, QAccessible::EditableText) {}

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.editable = true;
        state.focusable = true;
        state.passwordEdit = field()->masked();
        state.readOnly = !field()->field_enabled();
        return state;
    }

    QString text(QAccessible::Text kind) const override {
        switch (kind) {
        case QAccessible::Name:
            return field()->accessibleName().isEmpty() ? field()->placeholder()
                                                       : field()->accessibleName();
        case QAccessible::Description:
            return field()->accessibleDescription();
        case QAccessible::Value:
            if (field()->masked())
                return {};
            return to_qstring(field()->field_display_text());
        default:
            return {};
        }
    }

  private:
    const LoginField* field() const { return static_cast<const LoginField*>(widget()); }
};

QAccessibleInterface* login_field_accessible(const QString& class_name, QObject* object) {
    if (class_name == QLatin1String(LoginField::staticMetaObject.className()) &&
        object->isWidgetType())
        return new LoginFieldAccessible(static_cast<LoginField*>(object));
    return nullptr;
}

} // namespace

LoginField::LoginField(const QString& element_id, bool masked, QWidget* parent)
    : QWidget(parent), input_(masked), palette_(default_palette()) {
    static const bool accessible_installed = [] {
        QAccessible::installFactory(login_field_accessible);
        return true;
    }();
    (void)accessible_installed;
    setObjectName(element_id);
    // Focus comes from a click on an enabled field or from the owner; Qt's own click and tab
    // focus would also focus a disabled field.
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    setFixedHeight(field_height);
}

LoginField::~LoginField() = default;

void LoginField::set_placeholder(const QString& placeholder) {
    if (placeholder_ == placeholder)
        return;
    placeholder_ = placeholder;
    update();
}

bool LoginField::set_initial_text(std::string_view utf8) {
    input_.reset();
    const bool taken = input_.commit_field_text(std::nullopt, utf8);
    update();
    return taken;
}

mx::SecretBuffer LoginField::take_field_text() {
    mx::SecretBuffer taken = input_.take_text();
    update();
    return taken;
}

CredentialInput LoginField::take_field_input() {
    emit changed();
    CredentialInput taken = std::move(input_);
    update();
    return taken;
}

void LoginField::clear_field() {
    input_.wipe_field_input();
    edited();
}

void LoginField::apply_field_theme(const ThemePalette& palette) {
    if (palette_ == palette)
        return;
    palette_ = palette;
    update();
}

void LoginField::enable_field() {
    enabled_ = true;
}

void LoginField::disable_field() {
    enabled_ = false;
}

void LoginField::disable_and_wipe_field(std::size_t index) {
    enabled_ = false;
    if (index == 2 || index == 3)
        input_.wipe_field_input();
    edited();
}

void LoginField::focus_field() {
    setFocus(Qt::OtherFocusReason);
}

std::optional<QRect> LoginField::bounds_for_range(Utf16Range range) const {
    if (!last_layout_)
        return std::nullopt;
    const QString& shown = last_layout_->text();
    // The shown string is the display text and its closing zero-width space.
    const qsizetype display_length = shown.size() - 1;
    if (range.start > static_cast<std::uint64_t>(display_length))
        return std::nullopt;
    const auto index = static_cast<int>(range.start);
    if (index < display_length && shown[index].isLowSurrogate())
        return std::nullopt;
    const QTextLine line = last_layout_->lineAt(0);
    const qreal x = line.cursorToX(index);
    const QPointF origin = last_layout_->position();
    return QRect(static_cast<int>(origin.x() + x), static_cast<int>(origin.y()), caret_width,
                 caret_height);
}

std::optional<std::uint64_t> LoginField::character_index_for_point(QPointF point) const {
    if (!last_layout_)
        return std::nullopt;
    const QString& shown = last_layout_->text();
    const qsizetype display_length = shown.size() - 1;
    const QTextLine line = last_layout_->lineAt(0);
    int index = line.xToCursor(point.x() - last_layout_->position().x());
    index = std::clamp(index, 0, static_cast<int>(display_length));
    if (index < display_length && shown[index].isLowSurrogate())
        return std::nullopt;
    return static_cast<std::uint64_t>(index);
}

QVariant LoginField::inputMethodQuery(Qt::InputMethodQuery query, QVariant argument) const {
    if (query == Qt::ImCursorPosition && argument.canConvert<QPointF>()) {
        if (const auto index = character_index_for_point(argument.toPointF()))
            return QVariant(static_cast<int>(*index));
        return {};
    }
    return inputMethodQuery(query);
}

QVariant LoginField::inputMethodQuery(Qt::InputMethodQuery query) const {
    const Utf16Range selection = input_.selected_range();
    const std::uint64_t cursor = input_.cursor();
    const std::uint64_t anchor = cursor == selection.start ? selection.end : selection.start;
    // Everything an input method reads is the display text: bullets for a masked field.
    auto display = [&] { return to_qstring(input_.field_display_text()); };
    switch (query) {
    case Qt::ImEnabled:
        return true;
    case Qt::ImHints:
        if (input_.masked())
            return static_cast<int>(Qt::ImhHiddenText | Qt::ImhSensitiveData |
                                    Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
        return static_cast<int>(Qt::ImhNone);
    case Qt::ImReadOnly:
        return !enabled_;
    case Qt::ImFont:
        return text_font();
    case Qt::ImCursorRectangle:
        return bounds_for_range({selection.end, selection.end}).value_or(QRect());
    case Qt::ImAnchorRectangle:
        return bounds_for_range({anchor, anchor}).value_or(QRect());
    case Qt::ImCursorPosition:
    case Qt::ImAbsolutePosition:
        return static_cast<int>(cursor);
    case Qt::ImAnchorPosition:
        return static_cast<int>(anchor);
    case Qt::ImSurroundingText:
        return display();
    case Qt::ImCurrentSelection:
        return to_qstring(
            input_.text_for_utf16_range(selection.start, selection.end).value_or(std::string()));
    case Qt::ImTextBeforeCursor:
        return display().left(static_cast<qsizetype>(cursor));
    case Qt::ImTextAfterCursor:
        return display().mid(static_cast<qsizetype>(cursor));
    case Qt::ImMaximumTextLength:
        return {};
    default:
        return QWidget::inputMethodQuery(query);
    }
}

QFont LoginField::text_font() const {
    // The family is the surrounding element's; only the size is the field's own.
    QFont chosen = font();
    chosen.setPixelSize(text_px);
    return chosen;
}

QSize LoginField::sizeHint() const {
    return {240, field_height};
}

void LoginField::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const bool focused = hasFocus();
    const QRect box = rect();
    painter.fillRect(box, to_colour(focused ? palette_.accent : palette_.border));
    const QRect inside = box.adjusted(border_width, border_width, -border_width, -border_width);
    painter.fillRect(inside, to_colour(palette_.rail));
    painter.setClipRect(inside);

    const QString display = to_qstring(input_.field_display_text());
    QString shown = display;
    shown.append(QChar(zero_width_space));

    const QFont shown_font = text_font();
    auto layout = std::make_unique<QTextLayout>(shown, shown_font);
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    layout->setTextOption(option);
    layout->beginLayout();
    QTextLine line = layout->createLine();
    line.setPosition({0, 0});
    layout->endLayout();
    // The line box is 24 px high with the glyphs centred in it; the layout's own position is
    // the line box's top, where the caret starts.
    layout->setPosition(text_origin());
    const qreal glyph_offset = (line_height - line.height()) / 2;

    painter.setPen(to_colour(palette_.text));
    // QTextLayout::draw adds the layout's own position to the one given.
    layout->draw(&painter, QPointF(0, glyph_offset));

    if (display.isEmpty() && !placeholder_.isEmpty()) {
        painter.setPen(to_colour(palette_.muted_text));
        painter.setFont(shown_font);
        const QRectF place(border_width + placeholder_left, border_width + placeholder_top,
                           inside.width(), line_height);
        painter.drawText(place, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         placeholder_);
    }

    last_layout_ = std::move(layout);
    if (focused) {
        if (const auto caret =
                bounds_for_range({input_.selected_range().end, input_.selected_range().end}))
            painter.fillRect(*caret, to_colour(palette_.accent));
    }
}

void LoginField::keyPressEvent(QKeyEvent* event) {
    if (!enabled_) {
        event->ignore();
        return;
    }
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    const bool control = modifiers.testFlag(Qt::ControlModifier);
    const bool shift = modifiers.testFlag(Qt::ShiftModifier);
    const int key = event->key();

    if (control && key == Qt::Key_V) {
        paste_clipboard();
        edited();
        event->accept();
        return;
    }
    if (const std::string_view name = key_name(key);
        !name.empty() && input_.handle_field_key(name, control, shift)) {
        edited();
        event->accept();
        return;
    }
    if (key == Qt::Key_Return || key == Qt::Key_Enter)
        emit submitted();
    const QString text = event->text();
    if (!control && !modifiers.testFlag(Qt::MetaModifier) && typed_text(text)) {
        // A typed character is an insertion over the selection or the composition; one that
        // does not fit is dropped, and the key is still the field's.
        const mx::SecretBuffer utf8 = secret_utf8_of(text);
        if (input_.commit_field_text(std::nullopt, utf8.view()))
            edited();
        event->accept();
        return;
    }
    event->ignore();
}

void LoginField::paste_clipboard() {
    QString pasted = QGuiApplication::clipboard()->text();
    if (pasted.isEmpty())
        return;
    const mx::SecretBuffer utf8 = secret_utf8_of(pasted);
    wipe_string(pasted);
    input_.commit_field_text(std::nullopt, utf8.view());
}

void LoginField::mousePressEvent(QMouseEvent* event) {
    if (!enabled_ || event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    setFocus(Qt::MouseFocusReason);
    input_.handle_field_key("end", false, false);
    edited();
    event->accept();
}

void LoginField::inputMethodEvent(QInputMethodEvent* event) {
    event->accept();
    const QString& commit = event->commitString();
    const QString& preedit = event->preeditString();
    if (!enabled_) {
        // Ending a composition is the one thing a disabled field still does.
        if (preedit.isEmpty() && input_.marked_range()) {
            input_.unmark();
            edited();
        }
        return;
    }

    const mx::SecretBuffer committed = secret_utf8_of(commit);
    bool touched = false;
    if (event->replacementStart() != 0 || event->replacementLength() != 0) {
        // Qt counts the replacement from the caret of the text without the composition, so
        // the composed text goes first.
        if (input_.marked_range())
            input_.commit_field_text(std::nullopt, {});
        const auto from = static_cast<qint64>(input_.cursor()) + event->replacementStart();
        const qint64 to = from + event->replacementLength();
        if (from >= 0 && to >= from)
            input_.commit_field_text(
                Utf16Range{static_cast<std::uint64_t>(from), static_cast<std::uint64_t>(to)},
                committed.view());
        touched = true;
    } else if (!commit.isEmpty() || (input_.marked_range() && preedit.isEmpty())) {
        // An event without a composition replaces the composed text by what it commits; with
        // nothing committed the composition was given up and its text goes.
        input_.commit_field_text(std::nullopt, committed.view());
        touched = true;
    }

    if (!preedit.isEmpty()) {
        std::optional<Utf16Range> caret;
        for (const QInputMethodEvent::Attribute& attribute : event->attributes()) {
            if (attribute.type == QInputMethodEvent::Cursor && attribute.start >= 0 &&
                attribute.start <= preedit.size()) {
                const auto at = static_cast<std::uint64_t>(attribute.start);
                caret = Utf16Range{at, at};
            }
        }
        const mx::SecretBuffer composed = secret_utf8_of(preedit);
        if (!input_.replace_and_mark_field_text(std::nullopt, composed.view(), caret))
            input_.replace_and_mark_field_text(std::nullopt, composed.view(), std::nullopt);
        touched = true;
    }
    if (touched)
        edited();
}

void LoginField::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    update();
}

void LoginField::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    update();
}

bool LoginField::focusNextPrevChild(bool) {
    // Tab belongs to the owner's key handling, so Qt must not move the focus by itself.
    return false;
}

void LoginField::edited() {
    update();
    if (hasFocus())
        QGuiApplication::inputMethod()->update(Qt::ImQueryInput | Qt::ImHints);
    emit changed();
}

LoginField* new_login_field(QWidget* parent, const QString& element_id, const QString& placeholder,
                            bool masked, bool enabled, std::string_view initial_text) {
    auto* field = new LoginField(element_id, masked, parent);
    field->set_placeholder(placeholder);
    if (!enabled)
        field->disable_field();
    if (!initial_text.empty())
        field->set_initial_text(initial_text);
    return field;
}

} // namespace pomeli
