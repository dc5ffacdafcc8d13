// The single-line text field of the window (sign-in fields, the device-removal password, the
// groups editor and the room dialogs): a widget of our own over a `CredentialInput` that
// paints itself, handles its editing keys and input-method compositions, and keeps a masked
// field's text out of every reader: input methods, accessibility and the clipboard get
// bullets or nothing, and the secret leaves only by being moved out.
#pragma once

#include "dezazo-rurodir/src/signin/credential_input.hpp"
#include "dezazo-rurodir/src/theme/palette.hpp"

#include <QString>
#include <QWidget>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QTextLayout;

namespace pomeli {

class LoginField : public QWidget {
    Q_OBJECT
  public:
    // An empty, enabled field with no placeholder, the light palette with its own accent,
    // named `element_id` (its object name, "login-field" or with an index "login-field:2").
    LoginField(const QString& element_id, bool masked, QWidget* parent = nullptr);
    // Wipes the text before the memory goes back.
    ~LoginField() override;

    // Shown while the display text is empty.
    void set_placeholder(const QString& placeholder);
    const QString& placeholder() const { return placeholder_; }
    // Puts a starting text in over the empty selection; a text the input refuses (a control
    // character, too long) leaves the field empty and gives false.
    bool set_initial_text(std::string_view utf8);

    const CredentialInput& input() const { return input_; }
    bool masked() const { return input_.masked(); }
    bool field_enabled() const { return enabled_; }
    const ThemePalette& palette_in_use() const { return palette_; }

    // The text as shown: bullets for a masked field. This is what every reader gets.
    std::string field_display_text() const { return input_.field_display_text(); }
    // Moves the text out; the field keeps an empty text, its selection and caret at 0, and its
    // masking. The caller owns the secret now, and its wiping.
    mx::SecretBuffer take_field_text();
    // Moves the whole input out (emitting `changed` first) and leaves an empty masked input.
    CredentialInput take_field_input();
    // Wipes and empties the text and masks the field.
    void clear_field();
    // The owner's palette; repaints when it differs, without `changed`.
    void apply_field_theme(const ThemePalette& palette);
    // A disabled field looks the same and may keep the focus, but takes no click, key or text;
    // an input method can still end its composition. Neither emits `changed`.
    void enable_field();
    void disable_field();
    // The sign-in view retiring its field `index`: disabled, and the two secret fields
    // (indices 2 and 3) also wiped and masked.
    void disable_and_wipe_field(std::size_t index);
    // Moves the window's focus here (the owner's tab order, a dialog that opens).
    void focus_field();

    // The 1 × 20 px box at the start of a UTF-16 range in the last painted text, in this
    // widget's coordinates; nothing before the first paint or for an offset off a boundary.
    std::optional<QRect> bounds_for_range(Utf16Range range) const;
    // The UTF-16 offset nearest to a point of this widget in the last painted text (the
    // number of bullets before it in a masked field); nothing before the first paint or when
    // the nearest position falls inside a character.
    std::optional<std::uint64_t> character_index_for_point(QPointF point) const;

    // The input method's own question with an argument, which `QInputMethod::queryFocusObject`
    // asks of the focused object: a position for a point, or the plain query.
    Q_INVOKABLE QVariant inputMethodQuery(Qt::InputMethodQuery query, QVariant argument) const;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

    QSize sizeHint() const override;

  signals:
    // The field asks to be drawn again: its text, selection, composition or masking changed.
    void changed();
    // Enter or Return reached the field. The key itself still travels on to the owner's key
    // handler, so an owner handles it there or here, not in both places.
    void submitted();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool focusNextPrevChild(bool next) override;

  private:
    void edited();
    void paste_clipboard();
    QFont text_font() const;

    CredentialInput input_;
    QString placeholder_;
    ThemePalette palette_;
    bool enabled_ = true;
    // The text layout of the last paint; geometry questions describe what was last drawn.
    std::unique_ptr<QTextLayout> last_layout_;
};

// The creation the Part describes: parented to `parent`, which owns it.
LoginField* new_login_field(QWidget* parent, const QString& element_id, const QString& placeholder,
                            bool masked, bool enabled, std::string_view initial_text = {});

} // namespace pomeli
