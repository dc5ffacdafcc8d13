// The thread panel's widget, "thread-panel": a header with its close button, the root card,
// the status line, the replies and the user's outgoing replies in a scrolling list, and the
// reply target's bar.
#pragma once

#include "dezazo-rurodir/src/theme/palette.hpp"
#include "dezazo-rurodir/src/timeline/thread_panel.hpp"

#include <QWidget>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QScrollArea;

namespace pomeli {

class Element;
namespace composer_view {
class ComposerWidget;
} // namespace composer_view

// The panel's width in the wide layout, and its largest width over a narrow window.
inline constexpr int thread_panel_width = 360;

struct ThreadPanelListeners {
    std::function<void()> close;
    // "Rispondi" on the reply with this index.
    std::function<void(std::size_t index)> reply;
    std::function<void()> reply_clear;
    // A click on the outgoing reply with this index that failed.
    std::function<void(std::size_t index)> retry;
};

class ThreadPanelView : public QWidget {
    Q_OBJECT
  public:
    explicit ThreadPanelView(QWidget* parent = nullptr);

    void set_listeners(ThreadPanelListeners listeners);
    // Draws the panel from its state, takes its one-shot scroll requests and writes back where
    // the list stands.
    void render(ThreadPanel& panel, const Palette& palette);
    // The panel's own composer, at its bottom; none while the panel has no composer.
    void set_composer(composer_view::ComposerWidget* composer);
    void relayout() { lay_out(); }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void lay_out();
    void lay_out_content();
    void render_thread_outgoing(const OutgoingThreadReply& reply, std::size_t index);

    Palette palette_{};
    ThreadPanelListeners listeners_;
    // What the last render drew, for laying it out again on a resize.
    ThreadRow root_;
    std::vector<ThreadRow> rows_;
    std::vector<std::string> outgoing_texts_;
    Element* close_ = nullptr;
    QScrollArea* content_ = nullptr;
    QWidget* list_ = nullptr;
    Element* root_card_ = nullptr;
    Element* separator_ = nullptr;
    Element* status_ = nullptr;
    std::vector<Element*> replies_;
    std::vector<Element*> outgoing_;
    Element* reply_bar_ = nullptr;
    Element* reply_clear_ = nullptr;
    composer_view::ComposerWidget* composer_ = nullptr;
    std::optional<float> pending_scroll_;
    bool pending_bottom_ = false;
};

} // namespace pomeli
