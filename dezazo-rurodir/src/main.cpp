// The program's entry: the Qt application and the main window. Until the command line and the
// accounts start sessions, the window runs the offline demonstration.
#include "dezazo-rurodir/main_window.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QGuiApplication::setApplicationName("pomeli");
    QGuiApplication::setApplicationDisplayName("Pomeli");
    QGuiApplication::setDesktopFileName("org.pomeli.Pomeli");
    QApplication::setFont(pomeli::ui_font(pomeli::text_size_px));

    // No account yet: an empty launch opens the offline demonstration.
    pomeli::MainWindow window{pomeli::ShellLaunch{}};
    window.resize(1120, 760);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = window.frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window.move(frame.topLeft());
    }
    window.show();
    return app.exec();
}
