// The sign-in view's own painted widgets: its buttons and the box showing a new recovery key.
#pragma once

#include "dezazo-rurodir/src/signin/signin_form.hpp"
#include "dezazo-rurodir/src/theme/palette.hpp"

#include <QFont>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>

namespace pomeli {

// The widest the view's column grows, and so the widest anything in it is drawn.
constexpr int signin_column_max_width = 420;

// The view's font at this pixel size and weight, in the family the theme has chosen.
QFont signin_font(int pixel_size, int weight = QFont::Normal);

enum class ButtonStyle : std::uint8_t { filled, outline, small };

// One of the view's painted buttons: its id as object name, its style and label, and the click
// listener of its last drawing. A disabled button has no listener at all.
class SignInButton : public QWidget {
    Q_OBJECT
  public:
    SignInButton(QWidget* parent, const QString& id, ButtonStyle style);

    void set_state(const QString& label, bool enabled, std::function<void()> on_click,
                   const Palette& palette, ButtonStyle style);
    const QString& label() const { return label_; }
    bool enabled_state() const { return enabled_; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    QString label_;
    bool enabled_ = false;
    bool pressed_ = false;
    ButtonStyle style_;
    Palette palette_ = default_palette();
    std::function<void()> on_click_;
};

// The newly created recovery key inside its accent border. It paints straight from the form's
// buffer, so no widget keeps a copy of the key between drawings.
class RecoveryKeyBox : public QWidget {
  public:
    RecoveryKeyBox(QWidget* parent, const SignInExchange& exchange);
    void set_palette(const Palette& palette);
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    const SignInExchange& exchange_;
    Palette palette_ = default_palette();
};

} // namespace pomeli
