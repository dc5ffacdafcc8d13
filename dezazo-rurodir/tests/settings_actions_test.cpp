// The shell's preference operations over a real configuration directory: every change saved at
// once, the theme rules at the hours that matter, the desktop's accent, a save that fails, and
// the room view switches of the selected room.
#include "dezazo-rurodir/src/app/settings_actions.hpp"

#include "dezazo-rurodir/tests/support/room_summaries.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace pomeli {
namespace {

// Reads the bytes unchanged, so a test can compare the exact file contents. A file that cannot be
// opened gives an empty string, not an error.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stream is a temporary that closes at the end of the statement, so the contents are written
// out before the next line reads them. An existing file is replaced.
void write_text(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Account 1 is the one the room keys in these tests use. The directory's files are read while the
// shell is being built, so a test has to write them before calling this.
Shell shell_in(const std::filesystem::path& config) {
    ShellLaunch launch;
    launch.config_dir = config;
    launch.has_account = true;
    launch.account_id = 1;
    return new_shell(launch, {});
}

// Going through the normal loader means that a comparison with the shell covers the whole round
// trip, writing and reading back.
Settings saved_in(const std::filesystem::path& config) {
    return load_settings(config);
}

TEST(SettingsActions, TheShellStartsFromTheFilesAndWithoutADirectoryFromTheDefaults) {
    pomeli::testing::TempDir dir;
    write_text(dir / "settings.json",
               R"({"theme":"night","accent":"teal","font":"mono","hide_deleted":false})");
    // A room is stored as its account id, a bar and its room id, so "1|!a:x" is room !a:x of
    // account 1.
    write_text(dir / "room-prefs.json", R"({"hide_status":["1|!a:x"],"hide_redacted":{}})");
    Shell shell = shell_in(dir.path());
    EXPECT_EQ(shell.settings.theme, Theme::night);
    EXPECT_EQ(shell.effective_theme, Theme::night);
    // The accent and the font are read here from process-wide state and not from the shell, so
    // building a shell must also apply them. The shell built next without a directory therefore
    // has to put the accent back to blue.
    EXPECT_EQ(current_accent(), AccentColor::teal);
    EXPECT_EQ(theme_cells().font.load(), 2);
    EXPECT_TRUE(room_hides_status(shell.room_prefs, domain::RoomKey{"!a:x", 1}));

    ShellLaunch bare;
    Shell defaults = new_shell(bare, {});
    EXPECT_EQ(defaults.settings, Settings{});
    EXPECT_EQ(current_accent(), AccentColor::blue);
    // Without a directory there is nowhere to save, yet the change still takes effect in memory.
    toggle_debug(defaults);
    EXPECT_TRUE(defaults.settings.debug);
}

TEST(SettingsActions, EveryControlChangesItsFieldAndSavesAtOnce) {
    struct Case {
        std::string_view name;
        std::function<void(Shell&)> act;
        std::function<bool(const Settings&)> holds;
    };
    // Debug starts off, while read receipts and hiding deleted messages start on, so their toggles
    // expect opposite results. Switching to the system accent is stored as no accent at all.
    const Case cases[] = {
        {"debug", toggle_debug, [](const Settings& s) { return s.debug; }},
        {"read receipts", toggle_read_receipts, [](const Settings& s) { return !s.read_receipts; }},
        {"deleted messages", toggle_hide_deleted,
         [](const Settings& s) { return !s.hide_deleted; }},
        {"theme", [](Shell& s) { choose_theme(s, Theme::dark, 12); },
         [](const Settings& s) { return s.theme == Theme::dark; }},
        {"accent", [](Shell& s) { choose_accent(s, AccentColor::red); },
         [](const Settings& s) { return s.accent == AccentColor::red; }},
        {"icon", [](Shell& s) { choose_icon(s, AppIcon::gnomo); },
         [](const Settings& s) { return s.icon == AppIcon::gnomo; }},
        {"auto night", [](Shell& s) { set_auto_night(s, AutoNight::schedule, 12); },
         [](const Settings& s) { return s.auto_night == AutoNight::schedule; }},
        {"font", [](Shell& s) { set_font(s, FontChoice::serif); },
         [](const Settings& s) { return s.font == FontChoice::serif; }},
        {"system accent", [](Shell& s) { toggle_system_accent(s); },
         [](const Settings& s) { return !s.accent; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own directory and shell, so a setting saved by one case cannot make
        // the next one pass.
        pomeli::testing::TempDir dir;
        Shell shell = shell_in(dir.path());
        c.act(shell);
        EXPECT_TRUE(c.holds(shell.settings));
        // Comparing the whole settings also catches a field that is changed in memory but left out
        // of the file.
        EXPECT_EQ(saved_in(dir.path()), shell.settings);
    }
}

TEST(SettingsActions, AChosenThemeWaitsWhileTheNightScheduleHoldsIt) {
    pomeli::testing::TempDir dir;
    Shell shell = shell_in(dir.path());
    // Written straight into the field, so that the schedule starts from a light theme without
    // another save.
    shell.settings.theme = Theme::light;
    set_auto_night(shell, AutoNight::schedule, 21);
    EXPECT_EQ(shell.effective_theme, Theme::night);
    // The stored choice and the theme in force are separate: at 21 the choice becomes day and is
    // saved, while night stays on screen until the schedule ends.
    choose_theme(shell, Theme::day, 21);
    EXPECT_EQ(shell.settings.theme, Theme::day);
    EXPECT_EQ(shell.effective_theme, Theme::night);
    EXPECT_EQ(saved_in(dir.path()).theme, Theme::day);
    // The minute step after seven gives the day back.
    EXPECT_FALSE(night_theme_tick(shell, 6));
    // Hour 6 still belongs to the night and 7 no longer does. The tick returns true when it
    // changes the theme in force, which tells the caller to redraw.
    EXPECT_TRUE(night_theme_tick(shell, 7));
    EXPECT_EQ(shell.effective_theme, Theme::day);
}

TEST(SettingsActions, ChoosingTheThemeInForceSavesAgainAndChangesNothing) {
    pomeli::testing::TempDir dir;
    Shell shell = shell_in(dir.path());
    choose_theme(shell, Theme::dark, 12);
    // With the file removed, its return after the second call proves that choosing the same theme
    // writes it again.
    std::filesystem::remove(dir / "settings.json");
    choose_theme(shell, Theme::dark, 12);
    EXPECT_EQ(shell.effective_theme, Theme::dark);
    EXPECT_TRUE(std::filesystem::exists(dir / "settings.json"));
}

TEST(SettingsActions, AutoNightFollowsTheDesktopAsNightNotDark) {
    Shell shell;
    // No theme is chosen in this shell, so a dark desktop gives dark while auto night is off. With
    // auto night following the desktop, the same dark desktop gives night instead.
    shell.system_dark = true;
    set_auto_night(shell, AutoNight::off, 12);
    EXPECT_EQ(shell.effective_theme, Theme::dark);
    set_auto_night(shell, AutoNight::system, 12);
    EXPECT_EQ(shell.effective_theme, Theme::night);
    shell.system_dark = false;
    // Changing the desktop flag alone does nothing to the theme in force; the tick works it out
    // again and finds light.
    EXPECT_TRUE(night_theme_tick(shell, 12));
    EXPECT_EQ(shell.effective_theme, Theme::light);
}

TEST(SettingsActions, TheSystemAccentSwitch) {
    pomeli::testing::TempDir dir;
    Shell shell = shell_in(dir.path());
    choose_accent(shell, AccentColor::green);

    // On: the desktop is asked and blue stands in; its answer is then the accent in force.
    EXPECT_TRUE(toggle_system_accent(shell));
    // An empty accent is what "follow the desktop" looks like in the settings. The true returned
    // by the toggle tells the caller to ask the desktop for its colour.
    EXPECT_FALSE(shell.settings.accent);
    EXPECT_EQ(current_accent(), AccentColor::blue);
    EXPECT_TRUE(apply_system_accent(shell, AccentColor::orange));
    EXPECT_EQ(current_accent(), AccentColor::orange);
    // The desktop's orange is in force but not saved, so the file still says to follow the desktop
    // and a later start does not fix an old colour.
    EXPECT_EQ(saved_in(dir.path()).accent, std::nullopt);

    // Off is blue, never the accent chosen before nor the desktop's.
    EXPECT_FALSE(toggle_system_accent(shell));
    EXPECT_EQ(shell.settings.accent, AccentColor::blue);
    EXPECT_EQ(current_accent(), AccentColor::blue);

    // A desktop with no accent gives blue; a late answer after a swatch was picked is dropped.
    EXPECT_TRUE(toggle_system_accent(shell));
    EXPECT_FALSE(apply_system_accent(shell, std::nullopt));
    EXPECT_EQ(current_accent(), AccentColor::blue);
    choose_accent(shell, AccentColor::pink);
    // Picking a swatch has filled in the accent, which ends following the desktop, so an answer
    // still on its way must not replace pink.
    EXPECT_FALSE(apply_system_accent(shell, AccentColor::teal));
    EXPECT_EQ(current_accent(), AccentColor::pink);
}

TEST(SettingsActions, TheKeyboardRowsWrapAndFlipOnlyTheirOwnField) {
    Shell shell;
    set_settings_open(shell, true);
    EXPECT_EQ(shell.settings_cursor, 0);
    move_settings_cursor(shell, false);
    // There are three rows, 0 to 2, so a step back from the first lands on the last and a step
    // forward from there returns to 0.
    EXPECT_EQ(shell.settings_cursor, 2);
    move_settings_cursor(shell, true);
    EXPECT_EQ(shell.settings_cursor, 0);
    move_settings_cursor(shell, true);
    // Row 1 flips read receipts and row 2 hiding deleted messages; the other fields are checked
    // after the first flip to show that they did not move with it.
    flip_settings_row(shell);
    EXPECT_FALSE(shell.settings.read_receipts);
    EXPECT_FALSE(shell.settings.debug);
    EXPECT_TRUE(shell.settings.hide_deleted);
    move_settings_cursor(shell, true);
    flip_settings_row(shell);
    EXPECT_FALSE(shell.settings.hide_deleted);
    // Opening again starts on the first row.
    set_settings_open(shell, false);
    set_settings_open(shell, true);
    EXPECT_EQ(shell.settings_cursor, 0);
}

TEST(SettingsActions, ASaveThatFailsIsReportedOnceAndTheChangeStays) {
    pomeli::testing::TempDir dir;
    // A regular file stands where a parent directory is needed, so saving fails with "Not a
    // directory" whatever rights the user running the tests has.
    write_text(dir / "file", "x");
    Shell shell = shell_in(dir / "file" / "pomeli");
    ::testing::internal::CaptureStderr();
    toggle_read_receipts(shell);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(shell.settings.read_receipts);
    // The whole output is compared, so a second report of the same failure would break the test
    // too.
    EXPECT_EQ(err, "Pomeli: cannot save preferences: Not a directory\n");

    RoomSummary room = testrooms::joined_room(1, "!a:x", "A");
    // The room switches act on the sidebar's selection, so the room has to be in the list and
    // selected before the toggle can do anything.
    apply_room_updated(shell.nav.sidebar, room);
    select_room(shell.nav.sidebar, RoomKey{"!a:x", 1});
    ::testing::internal::CaptureStderr();
    toggle_room_hide_status(shell);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Pomeli: cannot save room preferences: Not a directory\n");
    EXPECT_TRUE(room_view_prefs(shell, RoomKey{"!a:x", 1}).hide_status);
}

TEST(SettingsActions, RoomSwitchesActOnTheSelectedJoinedRoomOnly) {
    pomeli::testing::TempDir dir;
    Shell shell = shell_in(dir.path());
    // An empty list has no selection: nothing changes.
    toggle_room_hide_status(shell);
    toggle_room_hide_deleted(shell);
    const RoomSummary joined = testrooms::joined_room(1, "!a:x", "A");
    // The invitation is built like a joined room and differs in its id, name and invite flag, so
    // the flag is what must stop the switches.
    RoomSummary invite = testrooms::joined_room(1, "!i:x", "I");
    invite.is_invite = true;
    apply_room_updated(shell.nav.sidebar, joined);
    apply_room_updated(shell.nav.sidebar, invite);

    // An invitation has no timeline to switch: nothing changes and nothing is written.
    ASSERT_TRUE(select_room(shell.nav.sidebar, RoomKey{"!i:x", 1}));
    toggle_room_hide_status(shell);
    toggle_room_hide_deleted(shell);
    EXPECT_EQ(shell.room_prefs, RoomPrefs{});
    EXPECT_FALSE(std::filesystem::exists(dir / "room-prefs.json"));

    ASSERT_TRUE(select_room(shell.nav.sidebar, RoomKey{"!a:x", 1}));
    toggle_room_hide_deleted(shell);
    // With no override the room follows the global setting, which starts on, so the first toggle
    // stores false. The second stores true explicitly instead of removing the override.
    EXPECT_EQ(room_view_prefs(shell, RoomKey{"!a:x", 1}).hide_deleted, false);
    toggle_room_hide_deleted(shell);
    EXPECT_EQ(room_view_prefs(shell, RoomKey{"!a:x", 1}).hide_deleted, true);
    toggle_room_hide_status(shell);
    EXPECT_EQ(load_room_prefs(dir.path()), shell.room_prefs);
    // Hiding status lines is a list of rooms, while hiding deleted messages maps each room to true
    // or false, because an explicit value has to be told apart from no override.
    EXPECT_EQ(read_text(dir / "room-prefs.json"),
              R"({"hide_status":["1|!a:x"],"hide_redacted":{"1|!a:x":true}})");

    // The override outlives the global switch; the same room of another account does not share it.
    toggle_hide_deleted(shell);
    // The global switch is now off, yet the room keeps its own true. Account 2 has no override for
    // the same room id and so follows the global value.
    EXPECT_TRUE(room_view_prefs(shell, RoomKey{"!a:x", 1}).hide_deleted);
    EXPECT_FALSE(room_view_prefs(shell, RoomKey{"!a:x", 2}).hide_deleted);
    EXPECT_FALSE(room_view_prefs(shell, RoomKey{"!a:x", 2}).hide_status);
}

} // namespace
} // namespace pomeli
