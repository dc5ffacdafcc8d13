// The program's entry: the Qt application and the main window.
#include <QApplication>
#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QGuiApplication::setApplicationName("pomeli");
    QGuiApplication::setApplicationDisplayName("Pomeli");
    QGuiApplication::setDesktopFileName("org.pomeli.Pomeli");

    QMainWindow window;
    window.setObjectName("main-window");
    window.setWindowTitle("Pomeli");
    window.setMinimumSize(360, 480);
    window.resize(1120, 760);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = window.frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window.move(frame.topLeft());
    }
    window.show();
    return app.exec();
}
