// settings.json: the defaults, every malformed file giving them field by field, the fixed
// written form, round trips, and a save that fails leaving the user's file as it was.
#include "dezazo-rurodir/src/settings/settings_file.hpp"

#include "dezazo-rurodir/src/settings/desktop_query.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

namespace pomeli {
namespace {

// Checks how settings text becomes a record and how a record becomes text again, along with the
// parsers for a desktop's answers. Text goes straight to the parser, or lies in a fresh temporary
// directory that load and save are pointed at, and the result is compared as a whole record, as
// exact bytes or as a directory listing. Expected records start from the defaults and change only
// what a case names. The test of a failing write lowers a limit of the whole process, so it must
// put that back before it judges the result.
constexpr std::string_view default_text =
    R"({"theme":"system","accent":"blue","debug":false,"read_receipts":true,)"
    R"("auto_night":"off","font":"sans","icon":"segno-minimo","hide_deleted":true})";

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The unnamed stream is closed at the end of the statement, so the text has been handed to the
// file before the function returns. An existing file is replaced.
void write_text(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Lists files and directories alike, one level deep. Directory iteration has no fixed order, hence
// the sort before callers compare whole lists.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Builds an expected record from the defaults plus one change, so a comparison also proves that
// every other field kept its default.
Settings with(auto&& change) {
    Settings s;
    change(s);
    return s;
}

TEST(SettingsFile, WithoutAFileTheDefaultsAreReadAndNothingIsWritten) {
    pomeli::testing::TempDir dir;
    const Settings s = load_settings(dir.path());
    EXPECT_EQ(s, Settings{});
    // Comparing with Settings{} holds whatever the defaults are, so their values are spelled out
    // here too. An empty theme is the one written as "system".
    EXPECT_FALSE(s.theme);
    EXPECT_EQ(s.accent, AccentColor::blue);
    EXPECT_TRUE(s.read_receipts);
    EXPECT_TRUE(s.hide_deleted);
    EXPECT_FALSE(s.debug);
    EXPECT_EQ(s.auto_night, AutoNight::off);
    EXPECT_EQ(s.font, FontChoice::sans);
    EXPECT_EQ(s.icon, AppIcon::segno_minimo);
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(SettingsFile, TheDefaultsAreWrittenInTheirFixedCompactForm) {
    // The whole string is compared, which pins key order and spacing, and also that an empty set
    // of notification switches writes no key.
    EXPECT_EQ(settings_json(Settings{}), default_text);
}

// Each malformed value falls back to that field's default and leaves the others alone.
TEST(SettingsFile, MalformedFilesGiveTheDefaultsFieldByField) {
    struct Case {
        std::string_view name;
        std::string text;
        Settings want;
    };
    const Settings defaults;
    // Text that fails to parse loses everything: the truncated case has a complete "theme":"dark"
    // and still gives the defaults. In a readable object a bad value costs only its own field, so
    // "Blue" beside "night" keeps the night theme.
    const Case cases[] = {
        {"empty file", "", defaults},
        {"truncated", R"({"theme":"dark","accent":"re)", defaults},
        {"top-level array", R"([{"theme":"dark"}])", defaults},
        {"top-level string", R"("dark")", defaults},
        {"null", "null", defaults},
        {"not UTF-8", "{\"theme\":\"da\xffrk\"}", defaults},
        {"nested too deep", std::string(200, '[') + std::string(200, ']'), defaults},
        {"theme system", R"({"theme":"system"})", defaults},
        {"theme with a capital", R"({"theme":"Dark"})", defaults},
        {"theme a number", R"({"theme":2})", defaults},
        {"theme day", R"({"theme":"day"})", with([](Settings& s) { s.theme = Theme::day; })},
        {"accent system", R"({"accent":"system"})", with([](Settings& s) { s.accent.reset(); })},
        {"accent with a capital", R"({"accent":"Blue","theme":"night"})",
         with([](Settings& s) { s.theme = Theme::night; })},
        {"accent a number", R"({"accent":5})", defaults},
        {"accent null", R"({"accent":null})", defaults},
        {"accent unknown", R"({"accent":"magenta"})", defaults},
        {"accent slate", R"({"accent":"slate"})", defaults},
        {"accent yellow", R"({"accent":"yellow"})",
         with([](Settings& s) { s.accent = AccentColor::orange; })},
        {"debug the string true", R"({"debug":"true"})", defaults},
        {"debug one", R"({"debug":1})", defaults},
        {"read receipts null", R"({"read_receipts":null})", defaults},
        {"hide deleted an object", R"({"hide_deleted":{"a":false}})", defaults},
        {"auto night unknown", R"({"auto_night":"sempre"})", defaults},
        {"auto night a boolean", R"({"auto_night":true})", defaults},
        {"font unknown", R"({"font":"comic"})", defaults},
        {"icon an array", R"({"icon":["gnomo"]})", defaults},
        {"keys differ in case", R"({"Theme":"dark","DEBUG":true})", defaults},
        {"unknown keys ignored", R"({"colour":"red","debug":true,"extra":{"x":[1,2]}})",
         with([](Settings& s) { s.debug = true; })},
        {"a good value beside a bad one", R"({"font":"mono","icon":7})",
         with([](Settings& s) { s.font = FontChoice::mono; })},
        {"notification switches", R"({"notifications":{"3":{"on":false,"count":true}}})",
         with([](Settings& s) {
             s.notifications[3] = {false, true};
         })},
        {"notification switches, one missing", R"({"notifications":{"3":{"count":true}}})",
         with([](Settings& s) {
             // The absent "on" reads as false, giving the same pair as the case above that states
             // it.
             s.notifications[3] = {false, true};
         })},
        {"notification switches not an object", R"({"notifications":[1]})", defaults},
        {"notification switches of IDs that are no numbers",
         R"({"notifications":{"x":{"on":false},"-1":{"on":false},"03":{"on":false},)"
         R"("99999999999999999999":{"on":false},"4":{"on":false}}})",
         with([](Settings& s) {
             // Only "4" counts as an ID. "x" is no number, "-1" has a sign, "03" has a leading
             // zero and the twenty nines exceed 64 bits. Its missing "count" reads as false.
             s.notifications[4] = {false, false};
         })},
        {"notification switches that are no object", R"({"notifications":{"3":false}})", defaults},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_settings(c.text), c.want);
    }
}

TEST(SettingsFile, EveryValueOfEveryFieldSurvivesARoundTrip) {
    pomeli::testing::TempDir dir;
    std::vector<Settings> records;
    // Both loops start at -1, which stands for the empty optional, the "system" choice, so it is
    // tried with every value of the other field.
    for (int t = -1; t < theme_count; ++t)
        for (int a = -1; a < accent_count; ++a)
            records.push_back(with([&](Settings& s) {
                s.theme = t < 0 ? std::nullopt : std::optional(static_cast<Theme>(t));
                s.accent = a < 0 ? std::nullopt : std::optional(static_cast<AccentColor>(a));
                // The 2 keeps the sum from going negative: t = -1 and a = -1 give 0, the first
                // enumerator.
                s.auto_night = static_cast<AutoNight>((t + a + 2) % 3);
                s.font = static_cast<FontChoice>((t + 1) % 3);
                s.icon = static_cast<AppIcon>((a + 1) % 3);
                s.debug = a % 2 == 0;
                s.read_receipts = t % 2 == 0;
                s.hide_deleted = (t + a) % 2 == 0;
                // Records with a = -1 carry no switches, which covers the empty map. The smallest
                // ID used is 1, from a = 0 and t = -1.
                if (a >= 0)
                    s.notifications[static_cast<domain::AccountId>(a + t + 2)] = {t % 2 == 0,
                                                                                  a % 2 == 0};
            }));
    for (const auto& record : records) {
        // All records go to the same directory, so each save must fully replace the one before it
        // or the load would show leftovers.
        ASSERT_TRUE(save_settings(record, dir.path()));
        EXPECT_EQ(load_settings(dir.path()), record) << settings_json(record);
    }
    // Keys are read by name, whatever their order.
    EXPECT_EQ(parse_settings(R"({"hide_deleted":false,"font":"serif","theme":"light"})"),
              with([](Settings& s) {
                  s.hide_deleted = false;
                  s.font = FontChoice::serif;
                  s.theme = Theme::light;
              }));
}

TEST(SettingsFile, ASaveDropsWhatTheReaderIgnoredAndWritesSlateAsBlue) {
    pomeli::testing::TempDir dir;
    // Three keys go in and eight come out: "slate" is read as blue, "colour" is dropped, and the
    // absent fields are written with their defaults.
    write_text(dir / "settings.json", R"({"accent":"slate","colour":"red","debug":true})");
    const Settings s = load_settings(dir.path());
    ASSERT_TRUE(save_settings(s, dir.path()));
    EXPECT_EQ(read_text(dir / "settings.json"),
              R"({"theme":"system","accent":"blue","debug":true,"read_receipts":true,)"
              R"("auto_night":"off","font":"sans","icon":"segno-minimo","hide_deleted":true})");
}

TEST(SettingsFile, FilesThatAreNoSettingsFileGiveTheDefaultsWithoutWaiting) {
    struct Case {
        std::string_view name;
        std::function<void(const std::filesystem::path&)> make;
    };
    const Case cases[] = {
        {"larger than any record",
         [](const auto& path) {
             // This is valid JSON with debug switched on, so a reader that accepted the oversized
             // file would differ from the defaults.
             write_text(path, R"({"debug":true,"pad":")" + std::string(70000, 'x') + "\"}");
         }},
        {"a directory", [](const auto& path) { std::filesystem::create_directory(path); }},
        // A FIFO with no writer would block a plain open for good.
        {"a FIFO", [](const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case makes its object under the same name, so each needs a directory of its own.
        pomeli::testing::TempDir dir;
        c.make(dir / "settings.json");
        EXPECT_EQ(load_settings(dir.path()), Settings{});
    }
}

TEST(SettingsFile, ASaveCreatesPrivateDirectoriesAndAPrivateFileAndLeavesNoTemporary) {
    pomeli::testing::TempDir dir;
    // Neither level exists yet, so the save has to create the parent as well.
    const auto config = dir / "a" / "pomeli";
    ASSERT_TRUE(save_settings(Settings{}, config));
    struct stat info {};
    ASSERT_EQ(::stat(config.c_str(), &info), 0);
    // The mask removes the file type bits that st_mode also holds.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((config / "settings.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(names_in(config), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(read_text(config / "settings.json"), default_text);
}

TEST(SettingsFile, ADirectoryThatCannotBeMadeFailsTheSave) {
    pomeli::testing::TempDir dir;
    // A regular file stands where a parent directory is needed, so creating "pomeli" below it must
    // fail.
    write_text(dir / "file", "x");
    const auto saved = save_settings(Settings{}, dir / "file" / "pomeli");
    ASSERT_FALSE(saved);
    EXPECT_FALSE(saved.error().empty());
}

// A disk that fills up in the middle of the write: the user's file stays whole and no
// temporary file is left behind.
TEST(SettingsFile, AWriteThatFailsHalfwayLeavesTheUsersFileAsItWas) {
    pomeli::testing::TempDir dir;
    const std::string good = R"({"theme":"night","accent":"pink","debug":true})";
    // Written before the limit is lowered, as this text is itself longer than 40 bytes.
    write_text(dir / "settings.json", good);

    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // Exceeding the file size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the write fails with an error that the save can report.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit changes. Lowering the hard one could not be undone without privileges.
    rlimit small = before;
    small.rlim_cur = 40; // shorter than the record's text
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto saved = save_settings(Settings{}, dir.path());
    // The limit covers every file the process writes, so it is restored before any check on the
    // save can return early or print.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(saved);
    // The old text differs from the default record being saved, so a replaced file could not pass.
    EXPECT_EQ(read_text(dir / "settings.json"), good);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(SettingsFile, AccentNamesAndTheDesktopsOutput) {
    struct Case {
        std::string_view text;
        std::optional<AccentColor> accent;
    };
    using enum AccentColor;
    // Names must match exactly, with no trimming or case folding. "slate" and "yellow" are
    // accepted as other names for blue and orange.
    const Case names[] = {
        {"blue", blue},     {"slate", blue},        {"teal", teal},     {"green", green},
        {"yellow", orange}, {"orange", orange},     {"red", red},       {"pink", pink},
        {"purple", purple}, {"Blue", std::nullopt}, {"", std::nullopt}, {"blue ", std::nullopt},
    };
    for (const auto& c : names) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_accent(c.text), c.accent);
    }
    // Here surrounding blanks and single quotes are stripped before the name is looked up, so
    // "'yellow'\n" becomes yellow and then orange. Double quotes stay, which makes "\"red\"" an
    // unknown name.
    const Case outputs[] = {
        {"'orange'\n", orange},        {"'yellow'\n", orange},    {"'slate'", blue},
        {"  purple  ", purple},        {"''", std::nullopt},      {"", std::nullopt},
        {"'magenta'\n", std::nullopt}, {"\"red\"", std::nullopt},
    };
    for (const auto& c : outputs) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(accent_of_gsettings_output(c.text), c.accent);
    }
    EXPECT_EQ(dark_of_gsettings_output("'prefer-dark'\n"), true);
    EXPECT_EQ(dark_of_gsettings_output("'default'\n"), false);
    EXPECT_EQ(dark_of_gsettings_output("'prefer-light'\n"), false);
    // Unrecognised output gives no answer at all, kept apart from false, which means the desktop
    // answered and is not dark.
    EXPECT_EQ(dark_of_gsettings_output("No such key\n"), std::nullopt);
}

} // namespace
} // namespace pomeli
