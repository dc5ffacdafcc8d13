// Window titles as the X server holds them, on a real X server: the window system adds nothing
// to the titles the program sets, which already name it where they should.
#include "dezazo-rurodir/src/app/app_main.hpp"

#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include <QProcess>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

namespace pomeli {
namespace {

// The window's _NET_WM_NAME, read as another X client reads it.
QString x_window_name(const QWidget& window) {
    QProcess xprop;
    xprop.start("xprop", {"-id", QString::number(window.winId()), "_NET_WM_NAME"});
    if (!xprop.waitForFinished(30'000))
        return {};
    const QString out = QString::fromUtf8(xprop.readAllStandardOutput()).trimmed();
    const auto first = out.indexOf('"');
    return first < 0 ? out : out.mid(first + 1, out.lastIndexOf('"') - first - 1);
}

TEST(WindowTitle, TheWindowSystemShowsTheTitleAsTheProgramSetsIt) {
    name_application();
    for (const QString& title : {QStringLiteral("Pomeli — Accedi"), QStringLiteral("@anna:x")}) {
        SCOPED_TRACE(title.toStdString());
        QWidget window;
        window.setWindowTitle(title);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        EXPECT_TRUE(QTest::qWaitFor([&] { return x_window_name(window) == title; }, 10'000))
            << x_window_name(window).toStdString();
    }
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
