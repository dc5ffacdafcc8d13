// The window's side of the main composer's attachment: files chosen or dropped on the chat
// column, read in the background and applied while the window still exists, and a pasted image.
#include "dezazo-rurodir/src/app/main_window.hpp"

#include "dezazo-rurodir/src/composer/attachments.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>

namespace pomeli {

void MainWindow::attach_files(const QStringList& paths) {
    // The read may end after the window is gone; the composer is then found nowhere.
    QPointer<MainWindow> window(this);
    attach_file(shell_.composer, attachment_paths(paths),
                [window](const std::function<void(composer_view::ComposerView&)>& change) {
                    if (!window)
                        return;
                    change(window->shell_.composer);
                    window->request_redraw();
                });
}

bool MainWindow::paste_image() {
    const QMimeData* item = QGuiApplication::clipboard()->mimeData();
    if (!item)
        return false;
    const auto image = first_clipboard_image(*item);
    if (!image)
        return false;
    attach_image_data(shell_.composer, *image);
    request_redraw();
    return true;
}

} // namespace pomeli
