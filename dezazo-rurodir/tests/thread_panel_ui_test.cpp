// The thread panel in the window on the offscreen platform: where it lies in the wide and the
// narrow layout, what it shows of a thread, its close and reply-target listeners, and the user's
// outgoing replies after the thread's own.
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/timeline/thread_panel_view.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <string>

namespace pomeli {
namespace {

// Row texts count from 1 and event ids from 0: the row at index 1 reads "Risposta 2" and has the
// id "$r1". Nothing is loading and nothing has failed, so the status line starts out empty.
ThreadPanel a_thread(std::size_t replies) {
    ThreadPanel panel;
    panel.room = {"!r:example.org", 0};
    panel.thread_root = "$root";
    panel.root = {"Anna", "Si parte domani?", "09:12", "$root"};
    for (std::size_t i = 0; i < replies; ++i)
        panel.rows.push_back({"Bruno", "Risposta " + std::to_string(i + 1),
                              "09:2" + std::to_string(i), "$r" + std::to_string(i)});
    return panel;
}

struct Window {
    explicit Window(int width) {
        ShellLaunch launch;
        window = std::make_unique<MainWindow>(std::move(launch));
        window->resize(width, 600);
        window->show();
        // EXPECT and not ASSERT, because the fatal checks return from their function, which a
        // constructor does not allow.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    // Replaces the whole panel, outgoing replies included; references into the former one must not
    // be used for the new thread's data.
    void open(ThreadPanel panel) {
        window->shell().thread_panel = std::move(panel);
        window->render();
    }
    // Looks up by object name and gives null if there is no such widget. A hidden widget is found
    // too, so absence and invisibility are separate checks.
    QWidget* find(const char* id) const { return window->findChild<QWidget*>(id); }
    // A missing widget ends this helper but not the test that called it. The render afterwards
    // brings what the click changed in the shell to the widgets.
    void click(const char* id) const {
        QWidget* w = find(id);
        ASSERT_NE(w, nullptr) << id;
        QTest::mouseClick(w, Qt::LeftButton);
        window->render();
    }
    std::unique_ptr<MainWindow> window;
};

TEST(ThreadPanelUi, AColumnOnTheRightWhenWideAndOverTheColumnsWhenNarrow) {
    struct Case {
        std::string_view name;
        int window_width;
        int panel_width;
    };
    const Case cases[] = {
        {"wide", 1200, 360},
        {"narrow", 700, 360},
        {"narrower than the panel", 360, 360},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Window w(c.window_width);
        EXPECT_FALSE(w.find("thread-panel")->isVisible()) << "no thread, no panel";
        w.open(a_thread(2));
        QWidget* panel = w.find("thread-panel");
        ASSERT_TRUE(panel->isVisible());
        EXPECT_EQ(panel->width(), c.panel_width);
        // QRect::right() is x + width - 1, so a panel of 360 at the edge of 1200 starts at 840 and
        // ends at 1199. The chat column then ends at 839.
        EXPECT_EQ(panel->geometry().right(), c.window_width - 1);
        if (c.window_width >= 800) {
            const QWidget& chat = w.window->chat_column();
            EXPECT_EQ(chat.geometry().right() + 1, panel->x()) << "the chat column makes room";
        }
    }
}

TEST(ThreadPanelUi, ShowsTheRootTheRepliesAndTheStatusLine) {
    Window w(1200);
    ThreadPanel panel = a_thread(3);
    panel.load_failed = true;
    w.open(panel);
    EXPECT_TRUE(w.find("thread-close")->isVisible());
    EXPECT_TRUE(w.find("thread-content")->isVisible());
    EXPECT_TRUE(w.find("thread-root")->isVisible());
    EXPECT_TRUE(w.find("thread-status")->isVisible());
    for (int i = 0; i < 3; ++i) {
        const std::string id = "thread-reply:" + std::to_string(i);
        EXPECT_TRUE(w.find(id.c_str())->isVisible()) << id;
    }
    // Rows are numbered from 0, so three replies end at 2.
    EXPECT_EQ(w.find("thread-row:3"), nullptr);

    panel.load_failed = false;
    panel.rows.pop_back();
    // The row that is gone must have no widget left, whereas the status line is merely hidden.
    w.open(panel);
    EXPECT_FALSE(w.find("thread-status")->isVisible()) << "nothing to say once loaded";
    EXPECT_EQ(w.find("thread-row:2"), nullptr) << "rows follow the page";
}

TEST(ThreadPanelUi, RispondiSetsTheReplyBarWhichItsCrossRemovesAndChiudiCloses) {
    Window w(1200);
    w.open(a_thread(2));
    EXPECT_FALSE(w.find("thread-reply-bar")->isVisible());
    w.click("thread-reply:1");
    // ASSERT, since the next line reads through the optional.
    ASSERT_TRUE(w.window->shell().thread_panel->reply_target);
    EXPECT_EQ(w.window->shell().thread_panel->reply_target->second, "Bruno: Risposta 2");
    EXPECT_TRUE(w.find("thread-reply-bar")->isVisible());
    w.click("thread-reply-clear");
    EXPECT_FALSE(w.window->shell().thread_panel->reply_target);
    EXPECT_FALSE(w.find("thread-reply-bar")->isVisible());
    w.click("thread-close");
    EXPECT_FALSE(w.window->shell().thread_panel);
    EXPECT_FALSE(w.find("thread-panel")->isVisible());
}

TEST(ThreadPanelUi, OutgoingRepliesFollowTheRepliesAndOnlyAFailedOneTakesAClick) {
    Window w(1200);
    w.open(a_thread(2));
    w.click("thread-reply:0");
    w.window->submit_thread_reply("Vengo anch'io");
    w.window->render();
    EXPECT_FALSE(w.find("thread-reply-bar")->isVisible()) << "the reply took the target";
    w.window->submit_thread_reply("Alle otto?");
    w.window->render();
    // Refers to the panel inside the shell, so the states set below are what the next render
    // shows.
    ThreadPanel& panel = *w.window->shell().thread_panel;
    ASSERT_EQ(panel.outgoing.size(), 2u);
    EXPECT_EQ(panel.outgoing[0].in_reply_to, "$r0");
    QWidget* first = w.find("thread-outgoing:0");
    QWidget* second = w.find("thread-outgoing:1");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Positions are compared within the same parent: the outgoing rows start below the last of the
    // thread's two replies, in order of submission.
    EXPECT_GT(first->y(), w.find("thread-row:1")->geometry().bottom()) << "after the replies";
    EXPECT_GT(second->y(), first->geometry().bottom());

    // Set by hand, to have one reply of each kind without an answer from a server.
    panel.outgoing[0].state = ThreadReplyState::sending;
    panel.outgoing[1].state = ThreadReplyState::failed;
    w.window->render();
    // The pointers taken before this render are used again: a row's widget is kept and updated,
    // not built anew.
    EXPECT_EQ(second->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(first->cursor().shape(), Qt::ArrowCursor);
    w.click("thread-outgoing:0");
    EXPECT_EQ(panel.outgoing[0].state, ThreadReplyState::sending) << "on its way, not clickable";
    w.click("thread-outgoing:1");
    EXPECT_EQ(panel.outgoing[1].state, ThreadReplyState::queued);

    // Rows go by position, so the remaining reply moves up to index 0 and the widget for index 1
    // has to go.
    panel.outgoing.erase(panel.outgoing.begin());
    w.window->render();
    EXPECT_EQ(w.find("thread-outgoing:1"), nullptr) << "a reply the thread shows leaves its row";
}

TEST(ThreadPanelUi, ANewPageScrollsToTheEndWhenAskedOnce) {
    Window w(1200);
    ThreadPanel panel = a_thread(30);
    // Thirty replies are more than a window 600 high can show. The check that the maximum is above
    // 0 matters, as with nothing to scroll the value would equal the maximum anyway.
    panel.scroll_to_bottom = true;
    w.open(panel);
    auto* content = w.window->findChild<QScrollArea*>("thread-content");
    ASSERT_NE(content, nullptr);
    QScrollBar* bar = content->verticalScrollBar();
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
    // Rendering clears the request in the shell's panel, not in the local copy. Left set, it would
    // pull the user back to the end on each render.
    EXPECT_FALSE(w.window->shell().thread_panel->scroll_to_bottom) << "the request is one-shot";
    EXPECT_EQ(w.window->shell().thread_panel->scroll_max, static_cast<float>(bar->maximum()));
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
