// The chat column on the offscreen platform: which parts it shows with and without an
// account, its notes and debug line, its listeners, and the timeline probe line.
#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/timeline/chat_column.hpp"
#include "dezazo-rurodir/src/timeline/demo_history.hpp"
#include "dezazo-rurodir/src/timeline/event_actions.hpp"
#include "dezazo-rurodir/src/timeline/timeline_state.hpp"
#include "dezazo-rurodir/src/timeline/timeline_view.hpp"
#include "testing/temp_dir.hpp"

#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include <QApplication>
#include <QMimeData>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace pomeli {
namespace {

// Builds a room history of the given number of events. The state is shared because render() takes
// shared ownership while a test may keep its own pointer to look at what the column changed in it.
// The timeline probe switch is read from the environment in this call.
std::shared_ptr<TimelineState> demo_timeline(std::size_t events = 40) {
    const domain::RoomKey room{"!offline-demo-1:offline.pomeli.invalid", 0};
    return std::make_shared<TimelineState>(
        new_timeline_state(demo_room_history(room, events), false));
}

// A column in a plain window, with listeners that record what they are told. The listeners capture
// this, so the object must stay where it was built for as long as the window can send events.
struct Column {
    Column() {
        column = new ChatColumn(&window);
        // Nothing lays the column out within the window, so both get the size by hand. The pixel
        // values expected in the tests are worked out from this 700 by 600.
        window.resize(700, 600);
        column->setGeometry(0, 0, 700, 600);
        column->set_listeners(ChatColumnListeners{
            .back_to_rooms = [this] { ++backs; },
            .load_history = [this] { ++loads; },
            .files_dropped = [this](const QStringList& paths) { dropped = paths; },
            .timeline_changed = nullptr,
            .event_action =
                [this](const EventActionsView& drawn, std::string_view id) {
                    // Records the ID and whether the button was drawn as available: a click on
                    // "edit" without that permission is stored as "edit (n/d)". The view passed in
                    // is the one that was drawn, so the ID is looked up in it.
                    std::string click(id);
                    click += find_event_action(drawn, id)->enabled ? "" : " (n/d)";
                    actions.push_back(click);
                },
            .room_info = [this](std::uint64_t identifier) { infos.push_back(identifier); },
        });
        window.show();
        // EXPECT and not ASSERT, because GoogleTest's fatal assertions return from the function
        // and can't be used in a constructor.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    // Events are processed before returning, so that visibility and geometry have settled when a
    // test reads them. A null timeline stands for no open room.
    void render(const ChatColumnInputs& inputs, std::shared_ptr<TimelineState> timeline) {
        column->render(inputs, std::move(timeline), default_palette());
        QApplication::processEvents();
    }
    QWidget* find(const QString& id) { return window.findChild<QWidget*>(id); }
    // False for a widget that was never created as well as for a hidden one, so a test need not
    // know which of the two the column does.
    bool shown(const QString& id) {
        QWidget* w = find(id);
        return w && w->isVisible();
    }

    // The window is the column's Qt parent and deletes it, so the raw pointer below needs no
    // delete of its own.
    QWidget window;
    ChatColumn* column = nullptr;
    int backs = 0;
    int loads = 0;
    QStringList dropped;
    // The action buttons clicked, "(n/d)" marking those drawn unavailable.
    std::vector<std::string> actions;
    // The identifiers the room information opener was clicked with.
    std::vector<std::uint64_t> infos;
};

// Sets just the header and status. The session, the joined selection, the narrow layout and the
// debug line keep their defaults, which the tests take as off and switch on one by one.
ChatColumnInputs demo_inputs() {
    ChatColumnInputs inputs;
    inputs.header_name = "Laboratorio UI";
    inputs.header_initials = "LU";
    inputs.header_colour = 0x609BC2;
    inputs.status_label = "demo offline";
    return inputs;
}

TEST(ChatColumn, DemonstrationShowsTheTimelineBelowTheHeaderAndNoNotes) {
    Column c;
    // The header takes 64 px, and without notes, debug line or actions the timeline gets all the
    // rest: 600 - 64 = 536.
    c.render(demo_inputs(), demo_timeline());
    EXPECT_TRUE(c.shown("timeline-text"));
    EXPECT_FALSE(c.shown("back-to-rooms"));
    EXPECT_FALSE(c.shown("load-server-history"));
    EXPECT_EQ(c.find("timeline-text")->geometry(), QRect(0, 64, 700, 536));
}

TEST(ChatColumn, NarrowLayoutHasTheBackButton) {
    Column c;
    ChatColumnInputs inputs = demo_inputs();
    inputs.narrow = true;
    c.render(inputs, demo_timeline());
    // Fatal, because the pointer found next is used without a check of its own.
    ASSERT_TRUE(c.shown("back-to-rooms"));
    QWidget* back = c.find("back-to-rooms");
    QTest::mouseClick(back, Qt::LeftButton, {}, back->rect().center());
    EXPECT_EQ(c.backs, 1);
}

TEST(ChatColumn, SignedInWithoutAnOpenRoomShowsNoTimeline) {
    Column c;
    ChatColumnInputs inputs = demo_inputs();
    inputs.session = true;
    // With a session, a null timeline means that no room is open; the column must draw without
    // one.
    c.render(inputs, nullptr);
    EXPECT_FALSE(c.shown("timeline-text"));
}

TEST(ChatColumn, TheRoomInfoOpenerNeedsASessionAJoinedSelectionAndAnIdentifier) {
    Column c;
    struct Case {
        bool session;
        bool joined;
        std::optional<std::uint64_t> identifier;
        bool shown;
    };
    // The first case meets all three conditions and each of the others lacks exactly one. The same
    // column is used throughout, so the opener has to disappear again after having been shown.
    for (const Case& k : {Case{true, true, 7, true}, Case{false, true, 7, false},
                          Case{true, false, 7, false}, Case{true, true, std::nullopt, false}}) {
        SCOPED_TRACE(::testing::Message() << k.session << k.joined << k.identifier.has_value());
        ChatColumnInputs inputs = demo_inputs();
        inputs.session = k.session;
        inputs.selection_joined = k.joined;
        inputs.room_info = k.identifier;
        c.render(inputs, demo_timeline());
        EXPECT_EQ(c.shown("room-info"), k.shown);
        EXPECT_EQ(c.column->room_info_drawn().has_value(), k.shown);
    }
    // The expected place follows from the 700 px width: the left edge is 700 - 24 - 36 = 640, and
    // a top of 14 centres the 36 px square in the 64 px header, (64 - 36) / 2.
    ChatColumnInputs inputs = demo_inputs();
    inputs.session = true;
    inputs.selection_joined = true;
    inputs.room_info = 7;
    c.render(inputs, demo_timeline());
    // 36 px square at the header's right end, inside its 1.5 rem padding.
    EXPECT_EQ(c.find("room-info")->geometry(), QRect(700 - 24 - 36, 14, 36, 36));
    // The pointer is used again after the next render, so the test also relies on the column
    // keeping this widget rather than making a new one for each drawing.
    QWidget* info = c.find("room-info");
    QTest::mouseClick(info, Qt::LeftButton, {}, info->rect().center());
    // A click on a later drawing carries the identifier of that drawing.
    inputs.room_info = 9;
    c.render(inputs, demo_timeline());
    QTest::mouseClick(info, Qt::LeftButton, {}, info->rect().center());
    EXPECT_EQ(c.infos, (std::vector<std::uint64_t>{7, 9}));
}

TEST(ChatColumn, HistoryNoteOnlyWithAnAccountWhileLoadingOrFailed) {
    Column c;
    ChatColumnInputs inputs = demo_inputs();
    inputs.history_state = LiveHistoryState::loading;
    c.render(inputs, demo_timeline());
    EXPECT_FALSE(c.shown("load-server-history")) << "no note in the demonstration";

    inputs.session = true;
    inputs.selection_joined = true;
    // The failed flag is enough by itself: in the third case the state is none and the note still
    // shows. Each case moves the timeline's top from 64 to 88 to make room for the note's 24 px.
    for (auto [state, failed] : {std::pair{LiveHistoryState::loading, false},
                                 {LiveHistoryState::failed, false},
                                 {LiveHistoryState::none, true}}) {
        inputs.history_state = state;
        inputs.history_failed = failed;
        c.render(inputs, demo_timeline());
        ASSERT_TRUE(c.shown("load-server-history"));
        EXPECT_EQ(c.find("timeline-text")->geometry().top(), 64 + 24);
    }
    QWidget* note = c.find("load-server-history");
    // The last case drawn is the failed one, so this click is the user's request to load the
    // history again.
    QTest::mouseClick(note, Qt::LeftButton, {}, note->rect().center());
    EXPECT_EQ(c.loads, 1);

    inputs.history_state = LiveHistoryState::more;
    inputs.history_failed = false;
    c.render(inputs, demo_timeline());
    EXPECT_FALSE(c.shown("load-server-history"));
}

TEST(ChatColumn, DebugLineSitsBelowTheTimelineAndSwitchesTheRowsDebug) {
    Column c;
    ChatColumnInputs inputs = demo_inputs();
    inputs.session = true;
    inputs.selection_joined = true;
    inputs.debug = true;
    // Kept in a variable because render() switches debug on in this shared state, and that is
    // checked after it.
    auto timeline = demo_timeline();
    c.render(inputs, timeline);
    EXPECT_TRUE(timeline->debug);
    // QRect::bottom() is the last row inside the rectangle, so the edge is bottom() + 1. The debug
    // line takes 22 px, which ends the timeline at 578.
    EXPECT_EQ(c.find("timeline-text")->geometry().bottom() + 1, 600 - 22);

    inputs.selection_joined = false; // an invite is selected
    c.render(inputs, timeline);
    EXPECT_EQ(c.find("timeline-text")->geometry().bottom() + 1, 600);
}

TEST(ChatColumn, DroppedFilesReachTheListenerInDropOrder) {
    Column c;
    c.render(demo_inputs(), demo_timeline());
    QMimeData data;
    // Given in an order that is not alphabetical, so that a column which sorted the files would
    // fail. The listener gets plain local paths, not URLs.
    data.setUrls({QUrl::fromLocalFile("/tmp/b.png"), QUrl::fromLocalFile("/tmp/a.txt")});
    // QWidget::event() is protected while QObject::event() is public, so the call below goes
    // through a QObject pointer and still reaches the column's own handler.
    QDropEvent drop(QPointF(100, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // Straight to the widget: the application only delivers drops of a running drag.
    static_cast<QObject*>(c.column)->event(&drop);
    EXPECT_EQ(c.dropped, (QStringList{"/tmp/b.png", "/tmp/a.txt"}));
}

// A message selected with every action allowed but editing, as the chat state gives it.
EventActionsView selected_actions() {
    // The chat state is filled by hand, as an engine's answer would fill it, and
    // event_actions_view turns it into what the column draws. The result can be dereferenced
    // because a message is selected.
    ChatState chat;
    EXPECT_TRUE(open_event_actions(
        chat, RowIdentity{RowKind::event, "$m", "!offline-demo-1:offline.pomeli.invalid", 0}));
    chat.lookup = engine::command_result::ActionLookup{"testo", 1, 0, 1, 1};
    return *event_actions_view(chat, std::nullopt);
}

// Gives the object name and the accessible name of each visible button, in the order findChildren
// returns them, without sorting by position.
std::vector<std::string> shown_buttons(Column& c) {
    std::vector<std::string> out;
    for (auto* button : c.column->event_actions().findChildren<Element*>())
        if (button->isVisible())
            out.push_back(button->objectName().toStdString() + " " +
                          button->accessibleName().toStdString());
    return out;
}

TEST(ChatColumn, EventActionsSitAtTheBottomBelowTheDebugLine) {
    Column c;
    ChatColumnInputs inputs = demo_inputs();
    inputs.session = true;
    inputs.selection_joined = true;
    inputs.debug = true;
    inputs.actions = selected_actions();
    c.render(inputs, demo_timeline());
    ASSERT_TRUE(c.shown("event-actions"));
    // A copy of the rectangle, so the height of the wide layout is still there to compare with
    // after the column is narrowed.
    const QRect panel = c.find("event-actions")->geometry();
    EXPECT_EQ(panel.bottom() + 1, 600);
    EXPECT_EQ(c.find("timeline-text")->geometry().bottom() + 1, panel.top() - 22)
        << "the debug line lies between the timeline and the panel";
    EXPECT_EQ(
        shown_buttons(c),
        (std::vector<std::string>{"reply Rispondi", "thread Rispondi nel thread",
                                  "edit Modifica \u00B7 n/d", "redact Elimina", "react +1 / togli",
                                  "retry Riprova \u00B7 n/d", "close Chiudi"}));
    // The hand cursor marks a button that acts; the unavailable one must not show it, although it
    // takes clicks as well.
    EXPECT_EQ(c.find("reply")->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_NE(c.find("edit")->cursor().shape(), Qt::PointingHandCursor);
    // Every button takes its click, the unavailable one too: the window decides.
    for (const char* id : {"reply", "edit"}) {
        QWidget* button = c.find(id);
        QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    }
    EXPECT_EQ(c.actions, (std::vector<std::string>{"reply", "edit (n/d)"}));

    // A narrow column wraps the buttons onto more rows, and the panel grows with them.
    c.window.resize(300, 600);
    // The column doesn't follow the window by itself, so it is given the new width too. At 300 px
    // the buttons must end 16 px before the edge, at 284 or less.
    c.column->setGeometry(0, 0, 300, 600);
    c.render(inputs, demo_timeline());
    EXPECT_GT(c.find("event-actions")->height(), panel.height());
    EXPECT_GT(c.find("close")->y(), c.find("reply")->y());
    EXPECT_LE(c.find("close")->geometry().right(), 300 - 16);
}

TEST(ChatColumn, NoEventActionsWithoutASession) {
    Column c;
    ChatColumnInputs inputs = demo_inputs();
    // The selection is the same one that gives a signed-in column its panel, so the missing
    // session alone decides here.
    inputs.actions = selected_actions();
    c.render(inputs, demo_timeline());
    EXPECT_FALSE(c.shown("event-actions"));
    EXPECT_EQ(c.find("timeline-text")->geometry().bottom() + 1, 600);
}

// Standard error sent to a file for the life of the object.
struct CapturedStderr {
    explicit CapturedStderr(const std::filesystem::path& file) : path(file) {
        // Text still buffered belongs to the old destination, so it is flushed before the
        // descriptor is switched.
        std::fflush(stderr);
        // Keeps a second descriptor for the original standard error; without it there would be no
        // way back after dup2 replaces it.
        saved = dup(STDERR_FILENO);
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDERR_FILENO);
        // Standard error now refers to the file by itself, so the first descriptor is no longer
        // needed.
        close(fd);
    }
    // Call it once, after the output of interest: it puts standard error back and closes the saved
    // descriptor. The flush comes first, so that buffered text still lands in the file that is
    // read afterwards.
    std::string finish() {
        std::fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::filesystem::path path;
    int saved = -1;
};

TEST(ChatColumn, TimelineProbeWritesOneLinePerFrame) {
    testing::TempDir dir;
    // The switch is needed only while the state is built, which takes it over into probe, so it is
    // removed again right away and can't reach other tests.
    setenv("DEZAZO_RURODIR_TIMELINE_PROBE", "1", 1);
    auto timeline = demo_timeline(3);
    unsetenv("DEZAZO_RURODIR_TIMELINE_PROBE");
    ASSERT_TRUE(timeline->probe);
    Column c;
    c.render(demo_inputs(), timeline);
    // Started after the render and followed by a synchronous repaint, so the captured text comes
    // from that repaint and not from the first drawing.
    CapturedStderr captured(dir.path() / "stderr");
    c.column->timeline_view().viewport()->repaint();
    const std::string text = captured.finish();
    // Three events were asked for, so three are retained and three are items. All of them fit in
    // the column, which is why indices 0, 1 and 2 are all constructed.
    const auto line = text.find("Dezazo Rurodir timeline {\"retained\":3,\"items\":3,");
    ASSERT_NE(line, std::string::npos) << text;
    EXPECT_NE(text.find("\"constructed\":[0, 1, 2]"), std::string::npos) << text;
    EXPECT_NE(text.find("{\"index\":2,\"send_state\":\"fixture\",\"annotated\":false"),
              std::string::npos)
        << text;
}

TEST(ChatColumn, ActionButtonsProbeOnlyWhenTheSwitchIsExactlyOne) {
    testing::TempDir dir;
    ChatColumnInputs inputs = demo_inputs();
    inputs.session = true;
    inputs.selection_joined = true;
    inputs.actions = selected_actions();
    // "true" and "11" would pass a check for any non-empty value or for a leading 1, so they show
    // that the comparison is exact.
    const std::pair<const char*, bool> cases[] = {{"1", true}, {"true", false}, {"11", false}};
    for (const auto& [value, probes] : cases) {
        SCOPED_TRACE(value);
        // A new column for each value, because the switch is set around the render, and an earlier
        // column could carry its answer over.
        Column c;
        setenv("DEZAZO_RURODIR_TIMELINE_PROBE", value, 1);
        // Without a timeline, the text captured below is about the buttons.
        c.render(inputs, nullptr);
        unsetenv("DEZAZO_RURODIR_TIMELINE_PROBE");
        CapturedStderr captured(dir.path() / "stderr");
        QWidget* close = c.find("close");
        close->repaint();
        const std::string text = captured.finish();
        if (!probes) {
            EXPECT_EQ(text.find("Dezazo Rurodir operation"), std::string::npos) << text;
            continue;
        }
        // The probe reports positions relative to the window, so the button's own origin is mapped
        // there. The expected line is built from the real geometry and does not depend on the
        // font.
        const QPoint at = close->mapTo(&c.window, QPoint(0, 0));
        const std::string line = "Dezazo Rurodir operation {\"control\":\"close\",\"enabled\":true,"
                                 "\"bounds\":[" +
                                 std::to_string(at.x()) + "," + std::to_string(at.y()) + "," +
                                 std::to_string(close->width()) + "," +
                                 std::to_string(close->height()) + "]}\n";
        EXPECT_NE(text.find(line), std::string::npos) << text;
    }
}

} // namespace
} // namespace pomeli

// Runs through the shared widget runner, since the columns under test need a Qt application.
int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
