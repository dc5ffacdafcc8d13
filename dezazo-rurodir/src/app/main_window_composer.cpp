// The window's composers: the one below the chat column, whose send goes to the open room's
// outbox (or the demonstration's fixture room), and the thread panel's own, whose send becomes a
// reply of the thread; their themes, and their places in the columns.
#include "dezazo-rurodir/src/app/main_window.hpp"

#include "dezazo-rurodir/src/composer/composer_view.hpp"
#include "dezazo-rurodir/src/composer/composer_widget.hpp"
#include "dezazo-rurodir/src/timeline/thread_panel_view.hpp"

#include <utility>

namespace pomeli {

void MainWindow::build_composers() {
    composer_widget_ = new composer_view::ComposerWidget(chat_);
    composer_widget_->set_listeners(composer_view::ComposerWidgetListeners{
        .send =
            [this](composer_view::ComposerSend sent) {
                (void)on_composer_send(shell_, sent);
                request_redraw();
            },
        .height_changed = [this] { chat_->relayout(); },
    });
    composer_widget_->set_view(&shell_.composer);
    chat_->set_composer(composer_widget_);

    thread_composer_widget_ = new composer_view::ComposerWidget(thread_);
    thread_composer_widget_->hide();
    thread_composer_widget_->set_listeners(composer_view::ComposerWidgetListeners{
        .send = [this](composer_view::ComposerSend sent) { submit_thread_reply(sent.text); },
        .height_changed = [this] { thread_->relayout(); },
    });
}

void MainWindow::render_composers() {
    const auto theme = std::to_underlying(shell_.effective_theme);
    // The composers draw with the window's palette, its accent included.
    if (shell_.composer.palette != palette())
        composer_view::apply_composer_theme(shell_.composer, theme);
    composer_widget_->render();

    if (shell_.thread_panel && !shell_.thread_composer) {
        shell_.thread_composer =
            composer_view::create_composer_view(shell_.thread_panel->room, palette(), false);
        thread_composer_widget_->set_view(&*shell_.thread_composer);
        thread_composer_widget_->show();
        thread_->set_composer(thread_composer_widget_);
        // A panel opened to answer a thread takes the keyboard in its composer.
        composer_view::focus_composer(*shell_.thread_composer);
    } else if (!shell_.thread_panel && shell_.thread_composer) {
        // The panel went: its composer goes with it, the draft too.
        thread_composer_widget_->set_view(nullptr);
        thread_composer_widget_->hide();
        thread_->set_composer(nullptr);
        shell_.thread_composer.reset();
    }
    if (shell_.thread_composer) {
        if (shell_.thread_composer->palette != palette())
            composer_view::apply_composer_theme(*shell_.thread_composer, theme);
        thread_composer_widget_->render();
    }
}

} // namespace pomeli
