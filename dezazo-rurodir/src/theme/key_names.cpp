/*
 * Maps a key event's code to a short lower-case name, by offset into a constant string for letters
 * and digits and by a switch for the rest; the returned views point at static storage, so they
 * outlive the event.
 */
#include "dezazo-rurodir/src/theme/key_names.hpp"

#include <QKeyEvent>

namespace pomeli {

std::string_view key_name(const QKeyEvent& event) {
    static constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyz";
    static constexpr std::string_view digits = "0123456789";
    const int key = event.key();
    // Qt numbers the letter keys in a row, so Key_C is 2 past Key_A and gives "c", with or without
    // Shift.
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return letters.substr(static_cast<std::size_t>(key - Qt::Key_A), 1);
    if (key >= Qt::Key_0 && key <= Qt::Key_9)
        return digits.substr(static_cast<std::size_t>(key - Qt::Key_0), 1);
    switch (key) {
    case Qt::Key_Tab:
    // Qt reports Shift+Tab as Backtab, so a caller needs the event's modifiers to tell the
    // direction.
    case Qt::Key_Backtab:
        return "tab";
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return "enter";
    case Qt::Key_Space:
        return "space";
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
    case Qt::Key_PageUp:
        return "pageup";
    case Qt::Key_PageDown:
        return "pagedown";
    case Qt::Key_Delete:
        return "delete";
    case Qt::Key_Backspace:
        return "backspace";
    case Qt::Key_F10:
        return "f10";
    case Qt::Key_Menu:
        return "menu";
    default:
        return {};
    }
}

} // namespace pomeli
