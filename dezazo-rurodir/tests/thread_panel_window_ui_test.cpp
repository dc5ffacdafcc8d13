// The thread panel over a real session against the fixture homeserver: a thread the server keeps
// failing is asked for again only when something new happens (the window becomes active again,
// or the room has activity, such as a reply in the thread), not on every pass of the pump.
#include "dezazo-rurodir/src/app/shell.hpp"
#include "dezazo-rurodir/tests/support/signed_in_window.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"
#include "matrix-client/src/http/url.hpp"

#include "testing/homeserver/account_builder.hpp"
#include "testing/homeserver/history_builder.hpp"
#include "testing/homeserver/homeserver_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace pomeli {
namespace {

using namespace std::chrono_literals;

constexpr AccountId account = 6;

class ThreadPanelWindow : public testwidgets::SignedInWindow {
  protected:
    ThreadPanelWindow() : SignedInWindow(account) {
        sign_in();
        h.server.with_state([&](testing::HomeserverState& state) {
            testing::AccountBuilder anna(state, h.user_id);
            bruno = anna.other_user("bruno", "Bruno");
            room = anna.named_room("Fili", {bruno}, 2);
            // No reply yet: the thread's first page can only come from the server.
            root = testing::HistoryBuilder(state, room).text(bruno, "Chi porta il pane?");
        });
    }

    static bool shows_text(const Shell& shell, std::string_view text) {
        return shell.timeline &&
               std::ranges::any_of(shell.timeline->history.rows,
                                   [&](const TimelineRow& row) { return row.text == text; });
    }

    // The requests for the thread's replies the server has had.
    std::size_t thread_requests() const {
        const auto requests = h.server.requests();
        return static_cast<std::size_t>(std::ranges::count_if(
            requests, [&](const auto& r) { return r.path == thread_path(); }));
    }
    std::string thread_path() const {
        return "/_matrix/client/v1/rooms/" + mx::percent_encode_component(room) + "/relations/" +
               mx::percent_encode_component(root) + "/m.thread";
    }

    // `count` passes 16 ms apart with the window active.
    static void active_passes(Shell& shell, int count) {
        for (int i = 0; i < count; ++i) {
            window_pass(shell, true);
            std::this_thread::sleep_for(16ms);
        }
    }
    static bool settled_failed(const Shell& shell) {
        return shell.thread_panel && shell.thread_panel->load_failed &&
               !shell.thread_panel->in_flight && !shell.thread_panel->load_requested;
    }

    std::string bruno, room, root;
};

TEST_F(ThreadPanelWindow, AFailingThreadIsAskedForAgainOnlyOnSomethingNew) {
    ShellLaunch record = launch();
    Shell shell = new_shell(record, {});
    ASSERT_TRUE(passes_until(shell, [&] { return shows_text(shell, "Chi porta il pane?"); }));
    h.server.add_fault(
        {.fault = testing::fault::ServerError{500}, .path = thread_path(), .times = std::nullopt});

    shell.timeline->thread_ask = root;
    ASSERT_TRUE(
        passes_until(shell, [&] { return shell.thread_panel && shell.thread_panel->load_failed; }));
    EXPECT_EQ(thread_status_text(*shell.thread_panel), thread_text_failed);
    const std::size_t first = thread_requests();
    ASSERT_GT(first, 0u);
    // A few seconds of the pump with the window active: the failure stands, nothing is asked.
    active_passes(shell, 200);
    EXPECT_EQ(thread_requests(), first) << "a failed thread was asked for again on its own";
    EXPECT_TRUE(settled_failed(shell));

    // The window comes back to the front: asked once more, and failed once more.
    window_pass(shell, false);
    ASSERT_TRUE(passes_until(shell, [&] { return thread_requests() > first; }));
    ASSERT_TRUE(passes_until(shell, [&] { return settled_failed(shell); }));
    const std::size_t second = thread_requests();
    active_passes(shell, 100);
    EXPECT_EQ(thread_requests(), second);

    // A reply in the thread, once the server is well again: the room's activity reloads it.
    h.server.clear_faults();
    h.server.with_state([&](testing::HomeserverState& state) {
        testing::HistoryBuilder(state, room).thread_reply(bruno, root, "Io no");
    });
    ASSERT_TRUE(passes_until(shell, [&] {
        return shell.thread_panel && !shell.thread_panel->load_failed &&
               std::ranges::any_of(shell.thread_panel->rows,
                                   [](const ThreadRow& row) { return row.body == "Io no"; });
    }));
    EXPECT_TRUE(shell.thread_panel->read) << "asked with the window active";
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
