// One action button of a panel row: the chat column's actions on a selected message and the
// buttons of its deletion confirmation. It shows its label, or the label marked unavailable,
// and hands every click to the listener it is drawn with.
#pragma once

#include "dezazo-rurodir/src/theme/palette.hpp"

#include <QSize>
#include <QString>

#include <functional>
#include <string_view>

class QWidget;

namespace pomeli {

class Element;

struct PanelRowEntry {
    std::string_view id; // the button's element ID, one of the program's fixed texts
    std::string_view label;
    bool enabled = false;

    friend bool operator==(const PanelRowEntry&, const PanelRowEntry&) = default;
};

// What the button shows: the label, or the label followed by " · n/d" while unavailable.
QString panel_row_text(const PanelRowEntry& entry);

// Draws `button` for the entry: 12 px text in `accent` with the pointing hand while available,
// in `muted` without it otherwise. The button under the row's keyboard cursor (`cursor`) shows
// a 1 px accent border while `focus` holds the keyboard. With `probe` every paint writes the
// button's diagnostic line. A click runs `click` whether the entry is available or not: the
// listener holds the entry as drawn and decides. Returns the size the button takes.
QSize render_panel_row(Element& button, const PanelRowEntry& entry, Rgb muted, Rgb accent,
                       bool probe, const QWidget& focus, bool cursor, std::function<void()> click);

} // namespace pomeli
