// The desktop entry installer: the Exec escaping, the entry text read back from disk and
// checked by desktop-file-validate, the icon files, and the failures.
#include "dezazo-rurodir/src/app/desktop_entry.hpp"

#include "testing/temp_dir.hpp"

#include <QByteArray>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli {
namespace {

namespace fs = std::filesystem;

// Opened in binary mode so the PNG bytes compare exactly. A file that cannot be opened reads as an
// empty string, so a missing file shows up as a text mismatch and not as an error of its own.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The length is passed along with the pointer, so zero bytes inside a PNG do not cut the string
// short.
std::string as_string(std::span<const std::byte> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The entry's place below a home directory, spelled out here and not asked from the installer, so
// a change of location there makes these tests fail.
fs::path entry_path(const fs::path& home) {
    return home / ".local/share/applications/org.pomeli.Pomeli.desktop";
}
// The theme directory repeats the size on both sides of the x: 512 gives hicolor/512x512/apps.
fs::path icon_path(const fs::path& home, int size) {
    const auto dir = std::to_string(size) + "x" + std::to_string(size);
    return home / ".local/share/icons/hicolor" / dir / "apps/org.pomeli.Pomeli.png";
}

// Reads an Exec value back the way a launcher does: first the string escapes of the key's
// value, then the quoting of one argument. Nothing when the value is not one quoted argument.
std::optional<std::string> launcher_reads_exec(std::string_view value) {
    // First pass: undo the escapes of the value. Two backslashes become one and two percent signs
    // become one, so \\$ comes out as \$ and 100%% as 100%. The quoting of the argument is left
    // for the second pass, which needs its backslashes already halved.
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // The pair is consumed together by the extra ++i. Without it the second backslash could
        // pair with a third one, and four backslashes would give three and not two. A backslash
        // followed by some other character falls through to the last branch and is kept as it is.
        if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '\\') {
            unescaped += '\\';
            ++i;
        } else if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') {
            unescaped += '%';
            ++i;
        } else if (value[i] == '%') {
            // A percent sign without a twin would start a field code, which a launcher replaces
            // with something else, so the value does not stand for one fixed path.
            return std::nullopt;
        } else {
            unescaped += value[i];
        }
    }
    // The size check comes first because a lone quote is both front and back of the string, and
    // front() and back() need a character to look at.
    if (unescaped.size() < 2 || unescaped.front() != '"' || unescaped.back() != '"')
        return std::nullopt;
    std::string argument;
    // Second pass: walk between the two outer quotes. The bound i + 1 < size leaves the closing
    // quote out.
    for (std::size_t i = 1; i + 1 < unescaped.size(); ++i) {
        const char c = unescaped[i];
        if (c == '\\') {
            // The character after the backslash must still lie before the closing quote. In "a\"
            // the size is 4 and the backslash is at 2, so 2 + 2 reaches the size and the value is
            // refused: its last quote is escaped and closes nothing.
            if (i + 2 >= unescaped.size())
                return std::nullopt;
            // Inside the quotes a backslash may stand before a double quote, a backtick, a dollar
            // sign or another backslash. Before another character the value is refused, so an
            // escape too many is noticed as well as one too few.
            const char next = unescaped[++i];
            if (next != '"' && next != '`' && next != '$' && next != '\\')
                return std::nullopt;
            argument += next;
        } else if (c == '"' || c == '`' || c == '$') {
            // These three characters must be escaped between the quotes. Bare, they mean that the
            // writer left an escape out or that the argument ended early.
            return std::nullopt;
        } else {
            argument += c;
        }
    }
    return argument;
}

// Runs desktop-file-validate on `file`; its complaints, or an empty text when it accepts it.
std::string validator_complaints(const fs::path& file) {
    // A missing tool comes back as a complaint, so the test that asks for an empty answer fails
    // and says why, where a skip would pass unnoticed.
    const QString tool = QStandardPaths::findExecutable("desktop-file-validate");
    if (tool.isEmpty())
        return "desktop-file-validate is not installed (scripts/install-deps installs it)";
    QProcess process;
    // The tool's error output is merged into its standard output, so the single readAll below
    // picks up both.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(tool, QStringList{QString::fromStdString(file.string())});
    // Also false when the process could not be started. The limit of 30 seconds keeps a hanging
    // tool from blocking the whole run.
    if (!process.waitForFinished(30000))
        return "desktop-file-validate did not finish";
    const QByteArray output = process.readAll();
    // Printed text counts as a complaint even with exit code 0, so warnings and hints fail the
    // test too. The exit status is checked apart from the code, because the code means nothing
    // after a crash.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0 ||
        !output.isEmpty())
        return "status " + std::to_string(process.exitCode()) + ": " + output.toStdString();
    return {};
}

// Checks each value twice: against the exact text expected, and by reading it back through
// launcher_reads_exec, which undoes the escaping with its own code. The first pins the format, the
// second shows that the format means the path that went in.
TEST(DesktopExecValue, QuotesThePathSoALauncherReadsItBackUnchanged) {
    struct Case {
        std::string_view name;
        std::string_view path;
        std::string_view want;
    };
    // The wanted values are raw strings, so the backslashes stand as they do in the entry file. A
    // dollar sign becomes \\$: quoting adds one backslash and the escaping of the value doubles
    // it. A backslash in the path is doubled twice and ends up as four.
    const Case cases[] = {
        {"plain path", "/usr/bin/pomeli", R"("/usr/bin/pomeli")"},
        {"AppImage in the home directory", "/home/anna/Applicazioni/Pomeli-x86_64.AppImage",
         R"("/home/anna/Applicazioni/Pomeli-x86_64.AppImage")"},
        {"space kept inside the quotes", "/opt/my app/run", R"("/opt/my app/run")"},
        {"dollar sign", "/opt/a$b", R"("/opt/a\\$b")"},
        {"backtick", "/opt/a`b", R"("/opt/a\\`b")"},
        {"double quote", "/opt/a\"b", R"("/opt/a\\"b")"},
        {"backslash written as four", "/opt/a\\b", R"("/opt/a\\\\b")"},
        {"percent sign is no field code", "/opt/100%/run", R"("/opt/100%%/run")"},
        {"all of them", "/opt/$`\"\\%", R"("/opt/\\$\\`\\"\\\\%%")"},
        {"shell characters need only the quotes", "/opt/a;b&c|d<e>f(g)h*i?j#k~l'm",
         R"("/opt/a;b&c|d<e>f(g)h*i?j#k~l'm")"},
        {"non-ASCII and replacement characters kept", "/opt/caffè/\xEF\xBF\xBD",
         "\"/opt/caffè/\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto value = desktop_exec_value(c.path);
        // Stops this test before the value is dereferenced. The message after << is evaluated only
        // when the check fails, so error() is not called on a result that holds a value.
        ASSERT_TRUE(value.has_value()) << value.error().message();
        EXPECT_EQ(*value, c.want);
        // The optional is compared with a string, so a value the reader refuses fails here like
        // one that reads back as another path.
        EXPECT_EQ(launcher_reads_exec(*value), std::string(c.path));
    }
}

// Two kinds of refusal: paths that do not start with a slash, the empty one and the tilde among
// them, and absolute paths holding a control character. A raw line feed would end the Exec line
// and let the rest of the path be read as a line of its own.
TEST(DesktopExecValue, RefusesPathsNoEntryCanStart) {
    struct Case {
        std::string_view name;
        std::string_view path;
        DesktopEntryError want;
    };
    using enum DesktopEntryError;
    // The control character cases use absolute paths, so they get past the first kind of refusal.
    // The last one is U+0085, which UTF-8 writes as the two bytes C2 85: a check of single bytes
    // below 0x20 would let it through.
    const Case cases[] = {
        {"empty", "", exec_path_not_absolute},
        {"bare name", "pomeli", exec_path_not_absolute},
        {"relative", "./Pomeli.AppImage", exec_path_not_absolute},
        {"tilde is not expanded", "~/bin/pomeli", exec_path_not_absolute},
        {"line feed", "/opt/a\nb", exec_path_has_control_character},
        {"carriage return", "/opt/a\rb", exec_path_has_control_character},
        {"tab", "/opt/a\tb", exec_path_has_control_character},
        {"escape", "/opt/a\x1b[0m", exec_path_has_control_character},
        {"delete", "/opt/a\x7f", exec_path_has_control_character},
        {"next line (C1)", "/opt/a\xC2\x85", exec_path_has_control_character},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto value = desktop_exec_value(c.path);
        ASSERT_FALSE(value.has_value());
        EXPECT_EQ(value.error(), c.want);
        EXPECT_EQ(value.error().message(), "Exec path must be absolute");
        // The error also compares equal to the generic condition, so a caller can test for an
        // invalid argument without knowing DesktopEntryError.
        EXPECT_EQ(value.error(), std::errc::invalid_argument);
    }
}

TEST(InstallDesktopEntry, WritesTheEntryAndBothIconsUnderTheHomeLocalShare) {
    testing::TempDir dir;
    // This directory is not created here, so the install has to make the home directory along with
    // everything below it.
    const auto home = dir / "home";
    // The entry goes where launchers look in the home directory, whatever XDG_DATA_HOME says.
    ::setenv("XDG_DATA_HOME", (dir / "elsewhere").c_str(), 1);
    // The variable is unset right after this call and before the first assertion. A failed ASSERT
    // returns from the test at once and would otherwise leave XDG_DATA_HOME set for the tests that
    // follow in the same process.
    const auto installed = install_desktop_entry(home, "/opt/my app/run", AppIcon::segno_minimo);
    ::unsetenv("XDG_DATA_HOME");
    ASSERT_TRUE(installed.has_value()) << installed.error().message();

    // The whole file is compared, so an added, missing or reordered key fails. The space in the
    // path stays as it is, inside the quotes of the Exec value.
    EXPECT_EQ(read_file(entry_path(home)), "[Desktop Entry]\n"
                                           "Type=Application\n"
                                           "Name=Pomeli\n"
                                           "Comment=Matrix chat client\n"
                                           "Exec=\"/opt/my app/run\"\n"
                                           "Icon=org.pomeli.Pomeli\n"
                                           "Terminal=false\n"
                                           "Categories=Network;InstantMessaging;\n"
                                           "StartupWMClass=org.pomeli.Pomeli\n");
    for (const int size : {256, 512}) {
        SCOPED_TRACE(size);
        // A file that is missing or is not a PNG gives a null image of width 0, so the size checks
        // below cover that case as well.
        const QImage icon(QString::fromStdString(icon_path(home, size).string()), "PNG");
        EXPECT_EQ(icon.width(), size);
        EXPECT_EQ(icon.height(), size);
    }
    // Nothing was written to the place the variable pointed at, not even an empty directory.
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

// Hands entries from disk to the desktop-file-validate tool, a judge independent of this code. The
// last path puts a space and the five characters that need escaping into one name.
TEST(InstallDesktopEntry, WrittenEntryPassesDesktopFileValidate) {
    const std::string_view paths[] = {
        "/usr/bin/pomeli",
        "/home/anna/Applicazioni/Pomeli-x86_64.AppImage",
        "/opt/my app/run",
        "/opt/strano $`\"\\%/pomeli",
    };
    for (const auto path : paths) {
        SCOPED_TRACE(path);
        // A fresh home for each path, so an entry left by the path before cannot be the one that
        // is validated.
        testing::TempDir dir;
        const auto installed = install_desktop_entry(dir.path(), path, AppIcon::gnomo);
        ASSERT_TRUE(installed.has_value()) << installed.error().message();
        EXPECT_EQ(validator_complaints(entry_path(dir.path())), "");
    }
}

// Four installs into the same home. The first design comes back at the end, so it has to replace
// another picture and is not just written to an empty place.
TEST(InstallDesktopEntry, IconFilesHoldTheChosenDesignAndARerunReplacesThem) {
    testing::TempDir dir;
    // Every design, installed over the one before, in place of the earlier pictures.
    for (const auto icon : {AppIcon::mostriciattolo, AppIcon::gnomo, AppIcon::segno_minimo,
                            AppIcon::mostriciattolo}) {
        SCOPED_TRACE(app_icon_name(icon));
        ASSERT_TRUE(install_desktop_entry(dir.path(), "/usr/bin/pomeli", icon).has_value());
        // Compared byte for byte with the built-in picture, so the icon is expected on disk
        // exactly as app_icon_png gives it, without being encoded again.
        EXPECT_EQ(read_file(icon_path(dir.path(), 256)),
                  as_string(app_icon_png(icon, AppIconSize::px256)));
        EXPECT_EQ(read_file(icon_path(dir.path(), 512)),
                  as_string(app_icon_png(icon, AppIconSize::px512)));
    }
}

TEST(InstallDesktopEntry, ReplacesALongerEarlierEntry) {
    testing::TempDir dir;
    // The directory is made here because an ofstream does not create missing parents and would
    // fail without a word.
    fs::create_directories(entry_path(dir.path()).parent_path());
    // 4096 characters are far more than the entry needs. If the new text were written over the old
    // without cutting it off, the rest of the # signs would stay behind it. The stream is a
    // temporary, so it is flushed and closed at the end of this statement, before the install
    // begins.
    std::ofstream(entry_path(dir.path())) << std::string(4096, '#');
    ASSERT_TRUE(install_desktop_entry(dir.path(), "/usr/bin/pomeli", AppIcon::gnomo));
    // desktop_entry_text is given the Exec value with its quotes already on, not the bare path.
    EXPECT_EQ(read_file(entry_path(dir.path())), desktop_entry_text(R"("/usr/bin/pomeli")"));
}

TEST(AppIconPng, EverySixPicturesIsASquarePngOfItsSizeAndTheDesignsDiffer) {
    // The pictures met so far. Each new one is compared with those before it, which over six
    // pictures makes 15 pairs and leaves no two uncompared.
    std::vector<std::string> seen;
    for (const auto icon : {AppIcon::segno_minimo, AppIcon::gnomo, AppIcon::mostriciattolo}) {
        for (const auto size : {AppIconSize::px256, AppIconSize::px512}) {
            SCOPED_TRACE(std::string(app_icon_name(icon)) + " " +
                         std::to_string(static_cast<int>(size)));
            const auto png = app_icon_png(icon, size);
            QImage image;
            // Decoded from memory and held to the PNG format. A picture that does not decode ends
            // the test here, as its size would say nothing.
            ASSERT_TRUE(image.loadFromData(reinterpret_cast<const uchar*>(png.data()),
                                           static_cast<int>(png.size()), "PNG"));
            // The enum's number is taken as the side in pixels, so the values of AppIconSize have
            // to stay equal to the picture sizes.
            EXPECT_EQ(image.width(), static_cast<int>(size));
            EXPECT_EQ(image.height(), static_cast<int>(size));
            for (const auto& other : seen)
                EXPECT_NE(as_string(png), other);
            seen.push_back(as_string(png));
        }
    }
}

// Puts an obstacle at one step after another and looks at what is on disk afterwards. Together the
// blocks fix the order of the work: check the path, write the entry, then the 256 icon, then the
// 512 icon. What was written before the failing step stays. Each block has a directory of its own,
// so leftovers do not mix.
TEST(InstallDesktopEntry, FailsAtTheFirstStepThatCannotBeDoneAndKeepsEarlierFiles) {
    {
        SCOPED_TRACE("a relative path writes nothing at all");
        testing::TempDir dir;
        const auto installed = install_desktop_entry(dir.path(), "pomeli", AppIcon::gnomo);
        ASSERT_FALSE(installed.has_value());
        EXPECT_EQ(installed.error().message(), "Exec path must be absolute");
        // The path is refused before a directory is made, so a refused install leaves no trace in
        // the home directory.
        EXPECT_FALSE(fs::exists(dir / ".local"));
    }
    {
        SCOPED_TRACE("a control character writes nothing at all");
        testing::TempDir dir;
        const auto installed = install_desktop_entry(dir.path(), "/opt/a\nb", AppIcon::gnomo);
        ASSERT_FALSE(installed.has_value());
        EXPECT_EQ(installed.error().message(), "Exec path must be absolute");
        EXPECT_FALSE(fs::exists(dir / ".local"));
    }
    {
        SCOPED_TRACE("a plain file where the applications directory goes");
        testing::TempDir dir;
        fs::create_directories(dir / ".local/share");
        // A regular file under the name of the directory, so the directory cannot be created and
        // the entry has no place to go.
        std::ofstream(dir / ".local/share/applications") << "in the way";
        const auto installed = install_desktop_entry(dir.path(), "/usr/bin/pomeli", AppIcon::gnomo);
        ASSERT_FALSE(installed.has_value());
        // The icons come after the entry, so their directory must not have been started.
        EXPECT_FALSE(fs::exists(dir / ".local/share/icons"));
        // The file in the way belongs to the user and has to keep its content.
        EXPECT_EQ(read_file(dir / ".local/share/applications"), "in the way");
    }
    {
        SCOPED_TRACE("a plain file where the 512 icon directory goes");
        testing::TempDir dir;
        fs::create_directories(dir / ".local/share/icons/hicolor");
        // Blocks the last step alone: the entry and the 256 icon have free places, which the two
        // checks at the end of this block rely on.
        std::ofstream(dir / ".local/share/icons/hicolor/512x512") << "in the way";
        const auto installed = install_desktop_entry(dir.path(), "/usr/bin/pomeli", AppIcon::gnomo);
        ASSERT_FALSE(installed.has_value());
        EXPECT_EQ(installed.error(), std::errc::not_a_directory);
        EXPECT_TRUE(fs::exists(entry_path(dir.path())));
        EXPECT_TRUE(fs::exists(icon_path(dir.path(), 256)));
    }
    {
        SCOPED_TRACE("a directory where the entry file goes");
        testing::TempDir dir;
        // Creates a directory with the entry file's own name. The applications directory then
        // exists and is usable, and the failure comes from writing the file itself.
        fs::create_directories(entry_path(dir.path()));
        const auto installed = install_desktop_entry(dir.path(), "/usr/bin/pomeli", AppIcon::gnomo);
        ASSERT_FALSE(installed.has_value());
        EXPECT_EQ(installed.error(), std::errc::is_a_directory);
        EXPECT_FALSE(fs::exists(dir / ".local/share/icons"));
    }
}

} // namespace
} // namespace pomeli
