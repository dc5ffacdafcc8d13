// Pictures of the single-line field on a real X server, for a person to look at: empty with
// its placeholder, filled in clear and masked, and focused with its caret, in a light and a
// dark theme; written to $POMELI_SCREENSHOT_DIR.
#include "dezazo-rurodir/src/signin/credential_field.hpp"

#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/tests/support/screenshots.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include <QApplication>
#include <QPalette>
#include <QTest>

#include <gtest/gtest.h>

namespace pomeli {
namespace {

// Builds a window holding a column of login fields in the colours of one palette, and shoots it
// once per theme. The constructor fills the window and records the fields in the order of its add
// calls, so the test picks the field to focus by its row index. The window must be exposed and
// active before the focus is asked for, and the focus must have arrived before the shot, or the
// caret could be absent from the picture.
struct Sheet {
    explicit Sheet(const Palette& palette) {
        QPalette colours = window.palette();
        colours.setColor(QPalette::Window, to_colour(palette.background));
        window.setPalette(colours);
        window.setAutoFillBackground(true);
        auto add = [&](const char* id, const QString& placeholder, bool masked,
                       std::string_view text) {
            // The vector keeps plain pointers for lookup and deletes nothing.
            LoginField* field = new_login_field(&window, id, placeholder, masked, true, text);
            field->apply_field_theme(palette);
            // The row number is the count before this field is pushed: the first field lands at y
            // 20 and the fifth at 20 + 52 * 4 = 228, with 16 px between rows.
            field->setGeometry(20, 20 + 52 * static_cast<int>(fields.size()), 380, 36);
            fields.push_back(field);
            return field;
        };
        add("login-field:0", "Password", true, {});
        add("login-field:1", {}, false, "https://matrix.example.org");
        add("login-field:2", {}, true, "hunter2");
        add("login-field:3", {}, true, "correct horse battery");
        add("login-field:4", "Nome", false,
            "Un nome di stanza molto lungo che non entra nel campo e viene tagliato");
        // Five fields give a height of 280, 16 px below the last one, which ends at 264.
        window.resize(420, 20 + 52 * static_cast<int>(fields.size()));
    }

    QWidget window;
    std::vector<LoginField*> fields;
};

TEST(LoginFieldScreenshot, EmptyFilledMaskedAndFocused) {
    for (const auto& [theme, name] : {std::pair{Theme::light, "login-field-light.png"},
                                      std::pair{Theme::dark, "login-field-dark.png"}}) {
        SCOPED_TRACE(name);
        Sheet sheet(palette_of_theme(theme, 0));
        sheet.window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet.window));
        sheet.window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&sheet.window));
        // Row 3 is the masked passphrase; inserting a row above it shifts this index.
        LoginField* focused = sheet.fields[3];
        focused->focus_field();
        ASSERT_TRUE(QTest::qWaitFor([&] { return focused->hasFocus(); }));
        testshots::shoot(sheet.window, sheet.window.width(), sheet.window.height(), name,
                         [] { QApplication::processEvents(); });
    }
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
