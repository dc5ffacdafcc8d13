// Screenshots of the window with a demonstration room open, wide and narrow, written to
// $POMELI_SCREENSHOT_DIR for a person to look at.
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/src/timeline/timeline_state.hpp"
#include "dezazo-rurodir/src/timeline/timeline_view.hpp"

#include "dezazo-rurodir/tests/support/screenshots.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include <QApplication>
#include <QPixmap>
#include <QTest>

#include <gtest/gtest.h>

namespace pomeli {
namespace {

// Each round handles waiting events, renders the window from its state and paints the timeline at
// once, so that a change made by one round's painting can show in the next. The number of rounds
// is fixed; nothing here waits for a condition.
void settle(MainWindow& window) {
    for (int k = 0; k < 3; ++k) {
        QApplication::processEvents();
        window.render();
        window.chat_column().timeline_view().viewport()->repaint();
    }
}

// settle is passed as a callback, which leaves it to the helper to choose when the window is
// brought up to date.
void shoot(MainWindow& window, int width, int height, const QString& name) {
    testshots::shoot(window, width, height, name, [&] { settle(window); });
}

TEST(TimelineScreenshot, DemonstrationRoomOpenWideAndNarrow) {
    MainWindow window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The room list needs its focus and the chat its open flag before the selected room is opened.
    // The check on timeline() below stops the test if no room opened, before pictures without one
    // are written.
    window.room_list().focus_rooms();
    window.navigation().chat_open = true;
    window.open_selected_room();
    settle(window);
    ASSERT_NE(window.timeline(), nullptr);
    shoot(window, 1120, 760, "timeline-1120x760.png");
    shoot(window, 600, 760, "timeline-600x760.png");
}

engine::HistoryRow item(std::string id, std::string text, std::string sender,
                        std::uint64_t minute) {
    engine::HistoryRow row;
    row.event_id = std::move(id);
    row.text = std::move(text);
    row.sender.user_id = std::move(sender);
    // Minutes become milliseconds, so minute 7 is 420000. The callers number their rows upwards,
    // which gives them a clear order in time.
    row.timestamp_ms = minute * 60000;
    return row;
}

// Every kind of row a signed-in group room can show, for a person to check the drawing.
TEST(TimelineScreenshot, SignedInRowKinds) {
    RoomHistory history;
    history.room = domain::RoomKey{"!r:x", 1};
    auto state = std::make_shared<TimelineState>(new_timeline_state(std::move(history), true));
    state->member_count = 4;
    std::vector<engine::HistoryRow> page;
    auto joined = item("$s:x", "Anna è entrata\nnella stanza", "@anna:x", 1);
    joined.is_state = true;
    page.push_back(joined);
    auto bold = item("$b:x", "Grassetto, corsivo e codice in una riga sola.", "@anna:x", 2);
    bold.sender.display_name = "Anna";
    // Ranges are start and end offsets with the end left out: 0 to 9 is "Grassetto", 11 to 18
    // "corsivo" and 21 to 27 "codice". Changing the text means counting them again.
    bold.heading_ranges = {{0, 9, engine::TextRangeKind::bold},
                           {11, 18, engine::TextRangeKind::italic},
                           {21, 27, engine::TextRangeKind::code}};
    page.push_back(bold);
    auto video = item("$v:x", "video.mp4", "@bruno:x", 3);
    video.media = engine::MediaDetails{61500, 2400000, std::nullopt};
    page.push_back(video);
    // No media details are set here. What sets this row apart is its text, which starts with
    // U+FFFC, the object replacement character.
    auto image = item("$i:x", "\uFFFCImmagine", "@bruno:x", 4);
    page.push_back(image);
    auto root = item("$t:x", "Apro un thread: https://example.org/piano", "@carla:x", 5);
    root.thread = engine::ThreadInfo{engine::MemberProfile{"@anna:x", "Anna", std::nullopt}, 3, 1};
    page.push_back(root);
    auto file = item("$f:x", "relazione.pdf", "@carla:x", 6);
    file.attachment_name = "relazione.pdf";
    file.attachment_size = 5000;
    page.push_back(file);
    auto mine = item("$m:x", "Un mio messaggio confermato.", "@me:x", 7);
    mine.is_own = true;
    page.push_back(mine);
    timeline_apply_live(*state, page);
    // The reactions line is set on the timeline's own row, so the page has to be applied first.
    // Index 6 is the seventh row, the user's own message, since the page runs in time order.
    state->history.rows[6].reactions_line = "\U0001F44D 2 \u00B7 +1 1";
    domain::LocalEcho failed;
    failed.key_id = "txn1";
    failed.key_room = domain::RoomKey{"!r:x", 1};
    failed.body = "Questo non è partito.";
    failed.transaction_id = "txn1";
    failed.state = domain::EchoState::failed;
    // Copied from the failed echo for its room, then given its own key and transaction ID; with
    // "txn1" left in place the two would share one identity.
    domain::LocalEcho pending = failed;
    pending.key_id = "txn2";
    pending.transaction_id = "txn2";
    pending.body = "Questo è in viaggio.";
    pending.state = domain::EchoState::pending;
    // The last argument forces the list to its end, where the echoes are.
    timeline_merge_echoes(*state, {failed, pending}, true);
    state->debug = true;

    QWidget window;
    window.resize(700, 1200);
    // The window is the view's parent, and Qt deletes children with their parent, so the view
    // needs no delete.
    auto* view = new TimelineView(&window);
    view->setGeometry(0, 0, 700, 1200);
    view->render(state, default_palette());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The state was handed over once by render, so these rounds only handle events and repaint
    // before the picture is taken.
    for (int k = 0; k < 3; ++k) {
        QApplication::processEvents();
        view->viewport()->repaint();
    }
    const QPixmap picture = window.grab();
    testshots::save_picture(picture, "timeline-row-kinds.png");
}

} // namespace
} // namespace pomeli

// Qt widgets need a QApplication before the first of them is built, so this program has a main of
// its own instead of GoogleTest's stock one.
int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
