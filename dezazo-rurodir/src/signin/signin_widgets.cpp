/*
 * Draws the two hand-painted widgets of the sign-in form, a framed box showing the recovery key
 * and a button in three styles, plus the font helpers they measure and paint with. The key box
 * holds no text: each measurement and each paint asks the exchange for the key and wraps it in a
 * short-lived object that wipes its copy. The button is fed through set_state(), which stores look
 * and listener together; painting reads that state, and a left click released inside runs the
 * listener.
 */
#include "dezazo-rurodir/src/signin/signin_widgets.hpp"

#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/theme/qt_text.hpp"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace pomeli {
namespace {

constexpr int key_px = 15;
constexpr int button_height = 36;
constexpr int small_button_height = 32;
// The cast drops the fraction, so a product of 12.75 would give 12 pixels.
constexpr int small_button_padding = static_cast<int>(0.75f * rem);
constexpr int key_box_padding = static_cast<int>(0.75f * rem);

QFont family_font(int pixel_size, std::string_view family) {
    QFont font(to_qstring(family));
    font.setPixelSize(pixel_size);
    return font;
}

QFont button_font() {
    return signin_font(text_size_px, QFont::DemiBold);
}

// The recovery key as text for one drawing or measurement, wiped before it is released.
class ShownKeyText {
  public:
    explicit ShownKeyText(const mx::SecretBuffer& key)
        : text_(QString::fromUtf8(key.view().data(), qsizetype(key.view().size()))) {}
    // A non-const begin() detaches a shared QString, so while another copy of the string exists
    // this fill would clear a fresh buffer and leave the shared characters. Take text() by
    // reference and keep no QString from it.
    ~ShownKeyText() { std::fill(text_.begin(), text_.end(), QChar(u'\0')); }
    ShownKeyText(const ShownKeyText&) = delete;
    ShownKeyText& operator=(const ShownKeyText&) = delete;
    const QString& text() const { return text_; }

  private:
    QString text_;
};

// Measuring and painting must share these flags and key_font(); otherwise the key could wrap into
// more lines than heightForWidth() reserved.
constexpr int key_text_flags = Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop;

QFont key_font() {
    return family_font(key_px, "DejaVu Sans Mono");
}

} // namespace

// Reads the theme's font cell on each call, so a changed family is picked up by the next
// measurement or paint.
QFont signin_font(int pixel_size, int weight) {
    QFont font = family_font(pixel_size, font_family(theme_cells().font.load()));
    font.setWeight(QFont::Weight(weight));
    return font;
}

RecoveryKeyBox::RecoveryKeyBox(QWidget* parent, const SignInExchange& exchange)
    : QWidget(parent), exchange_(exchange) {
    setObjectName("signin-setup-key");
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Makes a layout ask heightForWidth() for the real column width; sizeHint() alone answers for
    // the widest column, where the key wraps into fewer lines.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void RecoveryKeyBox::set_palette(const Palette& palette) {
    if (palette == palette_)
        return;
    palette_ = palette;
    update();
}

int RecoveryKeyBox::heightForWidth(int width) const {
    // Takes off padding and the 2 pixel frame on both sides; the floor of 1 keeps the wrapping
    // width positive when the widget is narrower than its insets.
    const int inner = std::max(width - 2 * (key_box_padding + 2), 1);
    const ShownKeyText key(exchange_.shown_recovery_key());
    const QFontMetrics metrics(key_font());
    const QRect text = metrics.boundingRect(QRect(0, 0, inner, 10000), key_text_flags, key.text());
    // An empty key still gets a box one text line high.
    return std::max(text.height(), metrics.height()) + 2 * (key_box_padding + 2);
}

QSize RecoveryKeyBox::sizeHint() const {
    return QSize(signin_column_max_width, heightForWidth(signin_column_max_width));
}

void RecoveryKeyBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(QPen(to_colour(palette_.accent), 2));
    painter.setBrush(Qt::NoBrush);
    // A 2 pixel pen is centred on its path, so moving the path in by 1 keeps the whole frame
    // inside the widget.
    painter.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
    const ShownKeyText key(exchange_.shown_recovery_key());
    painter.setPen(to_colour(palette_.text));
    painter.setFont(key_font());
    const int inset = key_box_padding + 2;
    painter.drawText(rect().adjusted(inset, inset, -inset, -inset), key_text_flags, key.text());
}

SignInButton::SignInButton(QWidget* parent, const QString& id, ButtonStyle style)
    : QWidget(parent), style_(style) {
    setObjectName(id);
    // Focus comes from the view's own Tab handling and from clicks; the toolkit's chain is off.
    setFocusPolicy(Qt::ClickFocus);
    setAttribute(Qt::WA_Hover);
    setFixedHeight(style == ButtonStyle::small ? small_button_height : button_height);
}

void SignInButton::set_state(const QString& label, bool enabled, std::function<void()> on_click,
                             const Palette& palette, ButtonStyle style) {
    // Compared before the fields are overwritten. The listener is left out because std::function
    // has no equality; it is replaced on every call, even when nothing is repainted.
    const bool changed =
        label != label_ || enabled != enabled_ || !(palette == palette_) || style != style_;
    label_ = label;
    enabled_ = enabled;
    style_ = style;
    palette_ = palette;
    // A disabled button holds no listener, so a click on it does nothing.
    on_click_ = enabled ? std::move(on_click) : nullptr;
    setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    if (style_ == ButtonStyle::small) {
        const QFontMetrics metrics(button_font());
        // Runs even when nothing compared has changed, since the label's width also depends on the
        // theme font. The last 2 covers a 1 pixel border on each side.
        setFixedWidth(metrics.horizontalAdvance(label_) + 2 * small_button_padding + 2);
    }
    if (changed)
        update();
}

QSize SignInButton::sizeHint() const {
    const QFontMetrics metrics(button_font());
    const int height = style_ == ButtonStyle::small ? small_button_height : button_height;
    return QSize(metrics.horizontalAdvance(label_) + 2 * small_button_padding + 2, height);
}

void SignInButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool focused = hasFocus();
    Rgb border = palette_.accent;
    std::optional<Rgb> fill;
    Rgb label = palette_.accent;
    int border_width = 2;
    switch (style_) {
    // Focus shows only in the border, and in the outline style it wins over the disabled colour.
    // The small style keeps the accent colours set above, whether focused or disabled.
    case ButtonStyle::filled:
        border = focused ? palette_.text : palette_.accent;
        fill = enabled_ ? palette_.accent : palette_.inactive;
        label = enabled_ ? palette_.on_accent : palette_.muted_text;
        break;
    case ButtonStyle::outline:
        border = focused ? palette_.text : enabled_ ? palette_.accent : palette_.inactive;
        label = enabled_ ? palette_.accent : palette_.muted_text;
        break;
    case ButtonStyle::small:
        border_width = 1;
        break;
    }
    // Half the pen width keeps the stroke inside the widget: 1.0 for a 2 pixel border, 0.5 for the
    // small style's 1 pixel.
    const qreal half = border_width / 2.0;
    const QRectF box = QRectF(rect()).adjusted(half, half, -half, -half);
    painter.setPen(QPen(to_colour(border), border_width));
    painter.setBrush(fill ? QBrush(to_colour(*fill)) : Qt::NoBrush);
    painter.drawRoundedRect(box, 6, 6);
    painter.setPen(to_colour(label));
    painter.setFont(button_font());
    painter.drawText(rect(), Qt::AlignCenter, label_);
}

void SignInButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    pressed_ = true;
    event->accept();
}

void SignInButton::mouseReleaseEvent(QMouseEvent* event) {
    const bool click = pressed_ && event->button() == Qt::LeftButton &&
                       rect().contains(event->position().toPoint());
    // Cleared on any release, so letting go of another button while the left one is held cancels
    // the click.
    pressed_ = false;
    event->accept();
    // The listener of the drawing the user saw: it carries that drawing's source id.
    if (click && on_click_) {
        // Runs a copy because the listener may lead to set_state(), which would replace on_click_
        // while it is still executing.
        auto listener = on_click_;
        listener();
    }
}

void SignInButton::focusInEvent(QFocusEvent* event) {
    update();
    QWidget::focusInEvent(event);
}

void SignInButton::focusOutEvent(QFocusEvent* event) {
    update();
    QWidget::focusOutEvent(event);
}

} // namespace pomeli
