// The program's entry: the Qt application and the main window. Until the command line and the
// accounts start sessions, the window runs the offline demonstration.
#include "dezazo-rurodir/src/app/main_window.hpp"

#include <QApplication>
#include <QGuiApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QGuiApplication::setApplicationName("pomeli");
    QGuiApplication::setApplicationDisplayName("Pomeli");
    QGuiApplication::setDesktopFileName("org.pomeli.Pomeli");
    QApplication::setFont(pomeli::ui_font(pomeli::text_size_px));
    // The application quits when its last window closes (Qt's default), which is the rule the
    // window wants.
    QApplication::setQuitOnLastWindowClosed(true);

    // No account yet: an empty launch opens the offline demonstration.
    auto window = pomeli::open_main_window(pomeli::ShellLaunch{});
    return app.exec();
}
