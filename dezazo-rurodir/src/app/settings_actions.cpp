// The shell's preference operations.
#include "dezazo-rurodir/src/app/settings_actions.hpp"

#include "dezazo-rurodir/src/room_list/sidebar.hpp"

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

namespace pomeli {
namespace {

constexpr std::string_view settings_save_failed = "Pomeli: cannot save preferences: ";
constexpr std::string_view room_prefs_save_failed = "Pomeli: cannot save room preferences: ";
constexpr std::uint8_t settings_rows = 3;

// The line is put together first and written with one call, so its parts are not separate writes
// that other output could split.
void report_line(std::string_view prefix, const std::string& error) {
    std::string line(prefix);
    line += error;
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// Without a configuration directory the change lives in memory only, and nothing is reported.
void save_room_prefs_or_report(const Shell& shell) {
    if (!shell.config_dir)
        return;
    if (auto saved = save_room_prefs(shell.room_prefs, *shell.config_dir); !saved)
        report_line(room_prefs_save_failed, saved.error());
}

// Changes only the shared cell that the drawing code reads. Callers that want the choice kept must
// also set it in the settings and save.
void set_accent_cell(AccentColor accent) {
    theme_cells().accent.store(std::to_underlying(accent));
}

// The theme the settings give now; applied only when it is not the one in force already.
void reapply_theme(Shell& shell, int local_hour) {
    // Computed from the settings as they are now, so callers must store their change before
    // calling.
    const Theme theme = shell_theme(shell, local_hour);
    if (theme != shell.effective_theme)
        apply_theme(shell, theme);
}

const RoomEntry* selected_joined_room(const Shell& shell) {
    const RoomEntry* entry = selected_room(shell.nav.sidebar);
    if (!entry || entry->summary.is_invite)
        return nullptr;
    return entry;
}

} // namespace

void save_settings_or_report(const Shell& shell) {
    if (!shell.config_dir)
        return;
    if (auto saved = save_settings(shell.settings, *shell.config_dir); !saved)
        report_line(settings_save_failed, saved.error());
}

void apply_theme(Shell& shell, Theme theme) {
    shell.effective_theme = theme;
}

void set_settings_open(Shell& shell, bool open) {
    shell.settings_open = open;
    // Closing leaves the cursor where it was; the next opening resets it.
    if (open)
        shell.settings_cursor = 0;
}

void toggle_debug(Shell& shell) {
    shell.settings.debug = !shell.settings.debug;
    save_settings_or_report(shell);
}

void toggle_read_receipts(Shell& shell) {
    shell.settings.read_receipts = !shell.settings.read_receipts;
    save_settings_or_report(shell);
}

void toggle_hide_deleted(Shell& shell) {
    shell.settings.hide_deleted = !shell.settings.hide_deleted;
    save_settings_or_report(shell);
}

void choose_theme(Shell& shell, Theme theme, int local_hour) {
    shell.settings.theme = theme;
    // The stored choice and the theme in force can differ: while the night rules decide, the
    // choice is saved but the drawn theme may stay the same.
    reapply_theme(shell, local_hour);
    save_settings_or_report(shell);
}

void choose_accent(Shell& shell, AccentColor accent) {
    shell.settings.accent = accent;
    set_accent_cell(accent);
    save_settings_or_report(shell);
}

bool toggle_system_accent(Shell& shell) {
    // An empty accent means that the desktop's is followed. A stored green therefore gives turn_on
    // true, an empty setting and a blue cell; toggling again stores blue and returns false.
    const bool turn_on = shell.settings.accent.has_value();
    shell.settings.accent = turn_on ? std::nullopt : std::optional(AccentColor::blue);
    // Turning it off is always blue, whatever the desktop's accent was.
    set_accent_cell(AccentColor::blue);
    save_settings_or_report(shell);
    return turn_on;
}

bool apply_system_accent(Shell& shell, std::optional<AccentColor> accent) {
    // An answer that comes after the user picked a swatch must not undo the pick.
    if (shell.settings.accent)
        return false;
    const AccentColor in_force = accent_or_blue(accent);
    // Compared with the cell, not the settings, since the setting is empty whenever this point is
    // reached.
    if (in_force == current_accent())
        return false;
    // Nothing is saved: the desktop's colour is not a user choice, and storing it would stop the
    // settings from following the desktop.
    set_accent_cell(in_force);
    return true;
}

void choose_icon(Shell& shell, AppIcon icon) {
    shell.settings.icon = icon;
    save_settings_or_report(shell);
}

void set_auto_night(Shell& shell, AutoNight mode, int local_hour) {
    shell.settings.auto_night = mode;
    reapply_theme(shell, local_hour);
    save_settings_or_report(shell);
}

void set_font(Shell& shell, FontChoice font) {
    shell.settings.font = font;
    // The cell makes the font take effect in this run; the setting above is what gets saved.
    theme_cells().font.store(std::to_underlying(font));
    save_settings_or_report(shell);
}

void move_settings_cursor(Shell& shell, bool forward) {
    // Going back adds 2 instead of subtracting 1, which keeps the sum from going negative: row 0
    // gives (0 + 2) % 3 = 2, and forward from row 2 gives 3 % 3 = 0. The inner remainder first
    // brings any stored value into range.
    shell.settings_cursor = static_cast<std::uint8_t>(
        (shell.settings_cursor % settings_rows + (forward ? 1 : settings_rows - 1)) %
        settings_rows);
}

void flip_settings_row(Shell& shell) {
    // Reduced the same way as in move_settings_cursor, so both agree on the row. Only 2 can reach
    // the default case.
    switch (shell.settings_cursor % settings_rows) {
    case 0:
        toggle_debug(shell);
        return;
    case 1:
        toggle_read_receipts(shell);
        return;
    default:
        toggle_hide_deleted(shell);
        return;
    }
}

AccentColor current_accent() {
    const std::uint8_t cell = theme_cells().accent.load();
    // A number with no matching accent is read as 0, so callers never get a value outside the
    // accent range.
    return static_cast<AccentColor>(cell < accent_count ? cell : 0);
}

void toggle_room_hide_status(Shell& shell) {
    const RoomEntry* room = selected_joined_room(shell);
    if (!room)
        return;
    toggle_status_hidden(shell.room_prefs, room->key());
    save_room_prefs_or_report(shell);
}

void toggle_room_hide_deleted(Shell& shell) {
    const RoomEntry* room = selected_joined_room(shell);
    if (!room)
        return;
    // The general setting goes in as well, the same value room_view_prefs passes, so the flip and
    // the timeline start from the same inputs.
    flip_room_hide_deleted(shell.room_prefs, room->key(), shell.settings.hide_deleted);
    save_room_prefs_or_report(shell);
}

RoomViewPrefs room_view_prefs(const Shell& shell, const RoomKey& room) {
    // These are the same two queries that choose the details panel's button labels, which keeps
    // the labels in step with what the timeline hides.
    return RoomViewPrefs{
        .hide_status = room_hides_status(shell.room_prefs, room),
        .hide_deleted = room_hides_deleted(shell.room_prefs, room, shell.settings.hide_deleted)};
}

} // namespace pomeli
