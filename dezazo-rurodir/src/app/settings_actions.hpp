// What the settings page, its keys, the night-theme step and the room view switches do to the
// shell: each changes the preferences in memory at once and saves them, so a save that fails
// costs nothing but the line on standard error.
#pragma once

#include "dezazo-rurodir/src/app/shell.hpp"

#include <optional>

namespace pomeli {

// Saves the settings when the shell knows its configuration directory; a failure is reported
// as one line on standard error and the settings in memory stay as they are.
void save_settings_or_report(const Shell& shell);

// The theme every view draws with from now on.
void apply_theme(Shell& shell, Theme theme);

// Opens or closes the page; opening puts the keyboard on its first row.
void set_settings_open(Shell& shell, bool open);

void toggle_debug(Shell& shell);
void toggle_read_receipts(Shell& shell);
void toggle_hide_deleted(Shell& shell);
// Stores the theme; the theme in force changes only when the night rules leave it to the choice.
void choose_theme(Shell& shell, Theme theme, int local_hour);
void choose_accent(Shell& shell, AccentColor accent);
// Turns the desktop's accent on or off. True when it was turned on: the desktop must be asked,
// and blue stands in until `apply_system_accent` brings the answer.
bool toggle_system_accent(Shell& shell);
// The desktop's answer (nothing: it had none); dropped when the settings no longer follow it.
// True when the accent in force changed.
bool apply_system_accent(Shell& shell, std::optional<AccentColor> accent);
void choose_icon(Shell& shell, AppIcon icon);
void set_auto_night(Shell& shell, AutoNight mode, int local_hour);
void set_font(Shell& shell, FontChoice font);

// The page's keyboard: rows 0 debug, 1 read receipts, 2 deleted messages.
void move_settings_cursor(Shell& shell, bool forward);
void flip_settings_row(Shell& shell);

// The accent in force: the stored one, else the desktop's as last heard (blue until then).
AccentColor current_accent();

// The room view switches of the selected joined room; nothing happens without one.
void toggle_room_hide_status(Shell& shell);
void toggle_room_hide_deleted(Shell& shell);

// What the open room's timeline hides: its status messages, its deleted messages.
struct RoomViewPrefs {
    bool hide_status = false;
    bool hide_deleted = true;
};
RoomViewPrefs room_view_prefs(const Shell& shell, const RoomKey& room);

} // namespace pomeli
