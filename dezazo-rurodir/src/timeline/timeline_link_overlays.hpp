// The timeline's link tooltip, and the clipboard helper the link menu shares with the view's keys.
// The link menu and the link confirmation are the view's own small widgets, built in
// timeline_link_overlays.cpp.
#pragma once

#include "dezazo-rurodir/src/theme/palette.hpp"

#include <QString>
#include <QWidget>

#include <string>

namespace pomeli {

namespace timeline_view {

// Puts a text on the desktop's clipboard; the link menu and the view's copy keys share it.
void copy_to_clipboard(const std::string& text);

// The tooltip of a link under the pointer: its address at 12 px in a small frameless box.
class LinkTooltip : public QWidget {
    Q_OBJECT
  public:
    LinkTooltip(QWidget* parent, Rgb background, Rgb border, Rgb text);
    void show_text(const QString& text, QPoint at);
    const QString& text() const { return text_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString text_;
    Rgb background_;
    Rgb border_;
    Rgb colour_;
};

} // namespace timeline_view

} // namespace pomeli
