// The timeline view driven like a user would on the offscreen platform: wheel scrolling, the
// jump keys, selecting and copying text, and links that open only after their confirmation.
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/theme/palette.hpp"
#include "dezazo-rurodir/src/timeline/demo_history.hpp"
#include "dezazo-rurodir/src/timeline/event_row.hpp"
#include "dezazo-rurodir/src/timeline/timeline_state.hpp"
#include "dezazo-rurodir/src/timeline/timeline_view.hpp"

#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPixmap>
#include <QRegion>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace pomeli {
namespace {

// With 2000 rows the last row has index 1999, while a list top index of 2000, one past the last
// row, is what the view shows when it rests at the end. Tests compare with `events - 1` for a
// painted row and with `events` for the resting position.
constexpr std::size_t events = 2000;
// The demonstration's last fixture message carries the link body.
constexpr std::size_t link_row = events - 1;

domain::RoomKey demo_room() {
    return domain::RoomKey{"!offline-demo-1:offline.pomeli.invalid", 0};
}

// Fixture for the demonstration tests. It shares one state with the view through a shared pointer,
// so a test can change the state in place and see the effect at the next paint or render. Input
// goes in as Qt events and results come back through the painted rows, the state, the clipboard
// and `opened`.
struct Timeline {
    Timeline() {
        // The demonstration history is built with false as the last argument; the tests for a
        // signed-in room pass true instead and fill their rows through `timeline_apply_live`.
        state = std::make_shared<TimelineState>(
            new_timeline_state(demo_room_history(demo_room(), events), false));
        window.resize(800, 600);
        // The window becomes the view's parent and deletes it, so the raw pointer needs no delete
        // of its own.
        view = new TimelineView(&window);
        view->setGeometry(0, 0, 800, 600);
        // Addresses the view asks to open are collected here, which lets a test check both that
        // nothing opened too early and that the right address came once. The callback captures
        // `this`, so the fixture has to stay where it was built.
        view->set_open_url([this](const std::string& address) { opened.push_back(address); });
        view->render(state, default_palette());
        window.show();
        // A constructor cannot use the ASSERT macros, since they return from the enclosing
        // function with a value-less return that gtest allows in void functions only. A window
        // that is never exposed is therefore recorded as a failure and the test goes on.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        paint();
    }
    // Pending events go first, so the repaints that follow see their effects. `repaint()` paints
    // at once and covers the entire viewport, so tests that check which region an update asks for
    // use `processEvents()` alone instead.
    void paint() {
        QApplication::processEvents();
        view->viewport()->repaint();
        view->viewport()->repaint(); // the link boxes settle one frame later
    }
    QWidget* viewport() { return view->viewport(); }
    // Turns a byte offset in a row's text into a viewport point for mouse events. When the view
    // has no such point the failure is recorded with the row and byte, and the origin is returned
    // so that the caller can carry on.
    QPoint at(std::size_t row, std::size_t byte) {
        const auto point = view->text_point(row, byte);
        EXPECT_TRUE(point.has_value()) << "row " << row << " byte " << byte;
        return point.value_or(QPoint());
    }
    void press(QPoint p, Qt::MouseButton button = Qt::LeftButton) {
        QTest::mousePress(viewport(), button, {}, p);
    }
    void release(QPoint p, Qt::MouseButton button = Qt::LeftButton) {
        QTest::mouseRelease(viewport(), button, {}, p);
    }
    // Sent by hand so that the left button counts as held during the move: the event's own button
    // is NoButton, as for any mouse move, while the set of pressed buttons holds LeftButton. A
    // move without it would be a hover, not a drag.
    void drag_to(QPoint p) {
        QMouseEvent move(QEvent::MouseMove, p, viewport()->mapToGlobal(p), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport(), &move);
    }
    void click(QPoint p) {
        press(p);
        release(p);
        paint();
    }
    // Keys go to the view itself, whereas mouse and wheel events go to its viewport, the child
    // widget that receives them in a Qt scroll area.
    void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(view, key, modifiers);
        paint();
    }
    // Qt counts 120 units of angle for one notch of a common wheel, so `wheel(3)` sends 360.
    // Positive values scroll up towards older rows, negative ones down. The pixel delta is left
    // null, so the angle is the one distance given.
    void wheel(int notches) {
        const QPoint centre = viewport()->rect().center();
        QWheelEvent event(centre, viewport()->mapToGlobal(centre), QPoint(),
                          QPoint(0, notches * 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                          false);
        QApplication::sendEvent(viewport(), &event);
        paint();
    }
    Element* find(const QString& id) { return window.findChild<Element*>(id); }
    // A failed ASSERT leaves this helper but not the test that called it, so later expectations
    // still run after a missing or hidden element.
    void click_element(const QString& id) {
        Element* target = find(id);
        ASSERT_NE(target, nullptr) << id.toStdString();
        ASSERT_TRUE(target->isVisible()) << id.toStdString();
        QTest::mouseClick(target, Qt::LeftButton, {}, target->rect().center());
        paint();
    }
    // An element that does not exist counts as not shown, so a check for false holds whether the
    // view hides its popup or removes it. `isVisible()` also needs the element's parents to be
    // visible.
    bool shown(const QString& id) {
        Element* target = find(id);
        return target && target->isVisible();
    }
    // The clipboard belongs to the application and outlives a single test, so tests put known text
    // in it before they check what a copy did.
    std::string clipboard() { return QGuiApplication::clipboard()->text().toStdString(); }
    // The reference points into the vector of rows and must not be kept across an append, which
    // can move them. An index out of range throws rather than reading past the end.
    const TimelineRow& row(std::size_t index) { return state->history.rows.at(index); }

    QWidget window;
    TimelineView* view = nullptr;
    std::shared_ptr<TimelineState> state;
    std::vector<std::string> opened;
};

TEST(TimelineView, OpensAtTheEndAndScrollsBackAndForthWithTheWheel) {
    Timeline t;
    auto rows = t.view->painted_rows();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back(), events - 1);
    EXPECT_EQ(t.state->list.logical_scroll_top().index, events);

    t.wheel(3);
    rows = t.view->painted_rows();
    // Scrolling up swaps the resting position past the last row for the index of a real row, and
    // row 1999 must have left the view.
    EXPECT_LT(t.state->list.logical_scroll_top().index, events);
    EXPECT_LT(rows.back(), events - 1);
    EXPECT_GT(t.state->list.distance_to_bottom(), 2.0f);

    // Back down past the end: the view rests at the end and follows new rows again.
    t.wheel(-20);
    // Twenty notches down after three up overshoot the end by far, so this also checks that the
    // position stops at the end.
    EXPECT_EQ(t.state->list.logical_scroll_top().index, events);
    EXPECT_EQ(t.view->painted_rows().back(), events - 1);
    // The appended row gets index 2000, equal to `events`. No render comes in between: the view
    // reads the shared state again when it paints, and since it rests at the end it must bring the
    // new row into sight.
    timeline_demo_append(*t.state);
    t.paint();
    EXPECT_EQ(t.view->painted_rows().back(), events);
}

TEST(TimelineView, ScrollingUpKeepsTheRowsInOrderWithoutGaps) {
    Timeline t;
    for (int step = 0; step < 40; ++step)
        t.wheel(2);
    const auto rows = t.view->painted_rows();
    ASSERT_GE(rows.size(), 2u);
    // A step of exactly one between neighbours rules out gaps, repeated rows and a reversed order
    // in one check.
    for (std::size_t k = 1; k < rows.size(); ++k)
        EXPECT_EQ(rows[k], rows[k - 1] + 1);
    // Eighty notches in all must have taken the last painted row to 1979 or less, so the order is
    // checked well away from the end, where the view began.
    EXPECT_LT(rows.back(), events - 20);
}

TEST(TimelineView, CtrlHomeAndCtrlEndJumpToEitherEndOfTheHistory) {
    MainWindow window;
    window.resize(1120, 760);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.render();
    ASSERT_NE(window.timeline(), nullptr);
    TimelineView& view = window.chat_column().timeline_view();
    // Uses the main window's own view, so the fixture's helper is not available; events are
    // handled first, then the viewport is painted at once.
    const auto paint = [&] {
        QApplication::processEvents();
        view.viewport()->repaint();
    };
    paint();
    view.setFocus();
    QTest::keyClick(&view, Qt::Key_Home, Qt::ControlModifier);
    paint();
    ASSERT_FALSE(view.painted_rows().empty());
    EXPECT_EQ(view.painted_rows().front(), 0u);
    // Both parts of the position must be zero, which is stricter than row 0 being painted: that
    // could also hold with the row partly scrolled out.
    EXPECT_EQ(window.timeline()->list.logical_scroll_top(), (ListTop{0, 0.0f}));

    QTest::keyClick(&view, Qt::Key_End, Qt::ControlModifier);
    paint();
    EXPECT_EQ(view.painted_rows().back(), window.timeline()->history.rows.size() - 1);
    EXPECT_EQ(window.timeline()->list.logical_scroll_top().index,
              window.timeline()->history.rows.size());
}

TEST(TimelineView, ADemonstrationRoomReopensWhereItWasLeft) {
    MainWindow window;
    window.resize(1120, 760);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.render();
    TimelineView& view = window.chat_column().timeline_view();
    view.viewport()->repaint();
    const auto first = window.timeline();
    ASSERT_NE(first, nullptr);
    const RoomKey first_room = window.navigation().open_room;
    // A negative distance scrolls up. The view must be away from the end before the room is left,
    // otherwise a reopened room that simply starts at its end would pass the test.
    view.scroll_by(-900.0f);
    const ListTop left_at = first->list.logical_scroll_top();
    ASSERT_LT(left_at.index, first->history.rows.size());
    const TimelineRow& row = first->history.rows[left_at.index];
    // Gives the selection an owner, so the later check for `RowKind::none` proves that leaving the
    // room cleared it and not that it was never set.
    set_selection(first->selection, row.identity, row.text, 0);

    const RoomKey second_room = window.navigation().sidebar.rooms.at(1).key();
    // Choosing and opening are two steps: `select_room` changes the choice in the sidebar,
    // `open_selected_room` acts on it. Both are needed before the render that shows the other
    // room.
    ASSERT_TRUE(select_room(window.navigation().sidebar, second_room));
    window.open_selected_room();
    window.render();
    ASSERT_NE(window.timeline(), first);
    EXPECT_EQ(window.timeline()->history.room, second_room);
    EXPECT_EQ(first->selection.owner.kind, RowKind::none) << "the room left is cleared";

    ASSERT_TRUE(select_room(window.navigation().sidebar, first_room));
    window.open_selected_room();
    window.render();
    // Compares the pointers, so the reopened room must bring back the same state object and not an
    // equal one built anew. The list position kept in that object must also be unchanged.
    EXPECT_EQ(window.timeline(), first);
    EXPECT_EQ(first->list.logical_scroll_top(), left_at);
}

TEST(TimelineView, DragSelectsTextAndCtrlCCopiesOnlyTheSelectedBytes) {
    Timeline t;
    // The row before the last, because the last one carries the link body. Both are in sight when
    // the view opens at the end.
    const std::size_t r = events - 2;
    ASSERT_EQ(t.row(r).text.substr(0, 6), "Evento");
    // A known other text, so that finding "Evento" later can come from the copy alone.
    QGuiApplication::clipboard()->setText("prima");

    t.press(t.at(r, 0));
    t.drag_to(t.at(r, 6));
    t.release(t.at(r, 6));
    t.paint();
    const auto range = selected_range(t.state->selection, t.row(r).identity, t.row(r).text);
    ASSERT_TRUE(range.has_value());
    // The range is half open in bytes: 0 to 6 covers the six bytes of "Evento" and stops before
    // byte 6. Shift+left then moves the end to 5, which leaves "Event".
    EXPECT_EQ(*range, (std::pair<std::uint64_t, std::uint64_t>{0, 6}));
    t.key(Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(t.clipboard(), "Evento");

    // shift+left gives back one character; ctrl+a takes the whole row.
    t.key(Qt::Key_Left, Qt::ShiftModifier);
    t.key(Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(t.clipboard(), "Event");
    t.key(Qt::Key_A, Qt::ControlModifier);
    t.key(Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(t.clipboard(), t.row(r).text);

    // Escape clears the selection: ctrl+c then copies nothing.
    t.key(Qt::Key_Escape);
    // The clipboard still holds the row's text from the copy above, so it is replaced first; a
    // copy that wrongly went ahead would overwrite "dopo".
    QGuiApplication::clipboard()->setText("dopo");
    t.key(Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(t.clipboard(), "dopo");
}

TEST(TimelineView, ClickingALinkOpensOnlyAfterApriLink) {
    Timeline t;
    const auto links = find_links(t.row(link_row).text);
    ASSERT_EQ(links.size(), 1u);
    // Link starts are byte offsets into the row's text. Three bytes further in, the point lies on
    // the link itself and not on the border with the text before it.
    const QPoint on_link = t.at(link_row, links[0].start + 3);

    t.click(on_link);
    EXPECT_TRUE(t.opened.empty());
    ASSERT_TRUE(t.shown("link-confirmation"));
    t.click_element("link-cancel");
    EXPECT_FALSE(t.shown("link-confirmation"));
    EXPECT_TRUE(t.opened.empty());

    // The same point is clicked again after the cancel, which shows that cancelling opens nothing
    // and leaves the link ready for another try.
    t.click(on_link);
    ASSERT_TRUE(t.shown("link-confirmation"));
    t.click_element("link-open");
    EXPECT_FALSE(t.shown("link-confirmation"));
    ASSERT_EQ(t.opened.size(), 1u);
    EXPECT_EQ(t.opened[0], links[0].address);
}

TEST(TimelineView, LinkMenuApriAsksForTheConfirmationAndCopiaLinkCopies) {
    Timeline t;
    const auto links = find_links(t.row(link_row).text);
    ASSERT_EQ(links.size(), 1u);
    const QPoint on_link = t.at(link_row, links[0].start + 3);

    // The press alone opens the menu, so no release is sent; the paint after it lets the menu's
    // elements appear before they are looked up.
    t.press(on_link, Qt::RightButton);
    t.paint();
    ASSERT_TRUE(t.shown("link-menu"));
    t.click_element("link-menu-item:0");
    EXPECT_FALSE(t.shown("link-menu"));
    EXPECT_EQ(t.clipboard(), links[0].address);

    t.press(on_link, Qt::RightButton);
    t.paint();
    t.click_element("link-menu-item:1");
    EXPECT_FALSE(t.shown("link-menu"));
    // Choosing to open from the menu must lead to the same confirmation as a click on the link.
    // The address arrives after `link-open`, and comparing the entire vector checks that it
    // arrived once.
    EXPECT_TRUE(t.opened.empty());
    ASSERT_TRUE(t.shown("link-confirmation"));
    t.click_element("link-open");
    EXPECT_EQ(t.opened, std::vector<std::string>{links[0].address});
}

TEST(TimelineView, APressOutsideTheLinkMenuClosesIt) {
    Timeline t;
    const auto links = find_links(t.row(link_row).text);
    ASSERT_EQ(links.size(), 1u);
    t.press(t.at(link_row, links[0].start + 3), Qt::RightButton);
    t.paint();
    ASSERT_TRUE(t.shown("link-menu"));
    // Sent to the window near its top left corner, far from the link in the last row, and not to
    // the viewport as the fixture's own clicks are.
    QTest::mouseClick(&t.window, Qt::LeftButton, {}, QPoint(5, 5));
    t.paint();
    EXPECT_FALSE(t.shown("link-menu"));
    // The menu lives in the shared interaction state as well as in a visible element, so both have
    // to be checked.
    EXPECT_FALSE(t.state->interaction.link_menu.has_value());
}

TEST(TimelineView, DraggingFromALinkSelectsTextAndOpensNothing) {
    Timeline t;
    const auto links = find_links(t.row(link_row).text);
    ASSERT_EQ(links.size(), 1u);
    // The press is the same as in a click on the link. The move before the release is the one
    // difference, and it must turn the gesture into a selection instead of a request to open.
    t.press(t.at(link_row, links[0].start + 3));
    t.drag_to(t.at(link_row, links[0].start + 9));
    t.release(t.at(link_row, links[0].start + 9));
    t.paint();
    EXPECT_FALSE(t.shown("link-confirmation"));
    EXPECT_TRUE(selected_range(t.state->selection, t.row(link_row).identity, t.row(link_row).text)
                    .has_value());
    EXPECT_TRUE(t.opened.empty());
}

TEST(TimelineView, DemonstrationDeliveryControlTogglesALocalRow) {
    Timeline t;
    // A local append puts the row at the end in the pending state. The fixture rests at the end,
    // so the row and its control are in sight after the paint.
    timeline_append_local(*t.state, "ciao");
    t.paint();
    const std::size_t r = t.state->history.rows.size() - 1;
    ASSERT_EQ(t.row(r).delivery_state, DeliveryState::pending);
    const QString id = "demo-delivery:" + QString::number(r);
    auto box = t.view->element_rect(id);
    ASSERT_TRUE(box.has_value());
    t.click(box->center());
    EXPECT_EQ(t.row(r).delivery_state, DeliveryState::failed);
    // The box is asked for again after the first click, since the repaint may have laid the
    // control out elsewhere. The second click must bring the state from failed back to pending.
    box = t.view->element_rect(id);
    ASSERT_TRUE(box.has_value());
    t.click(box->center());
    EXPECT_EQ(t.row(r).delivery_state, DeliveryState::pending);
    // A local row has no event ID to copy.
    EXPECT_FALSE(t.view->element_rect("demo-cancel:" + QString::number(r)).has_value());
}

TEST(TimelineView, SignedInRoomShowsTheDebugLineAndCopiesTheEventId) {
    RoomHistory history;
    history.room = domain::RoomKey{"!r:x", 1};
    TimelineState built = new_timeline_state(std::move(history), true);
    auto state = std::make_shared<TimelineState>(std::move(built));
    engine::HistoryRow item;
    item.event_id = "$uno:x";
    item.text = "ciao a tutti";
    item.sender.user_id = "@anna:x";
    item.timestamp_ms = 60000;
    timeline_apply_live(*state, {item});
    // Set before the first render, so the row is laid out with its debug line and
    // `event-debug-id:0` has a box to click.
    state->debug = true;

    QWidget window;
    window.resize(600, 400);
    auto* view = new TimelineView(&window);
    view->setGeometry(0, 0, 600, 400);
    view->render(state, default_palette());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    view->viewport()->repaint();
    const auto identity = view->element_rect("event-identity:0");
    const auto debug = view->element_rect("event-debug-id:0");
    ASSERT_TRUE(identity.has_value());
    ASSERT_TRUE(debug.has_value());
    // The clipboard is reset before each of the two clicks; otherwise the second check could pass
    // on the text the first click copied.
    QGuiApplication::clipboard()->setText("");
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, identity->center());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "$uno:x");
    QGuiApplication::clipboard()->setText("");
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, debug->center());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "$uno:x");
}

// The message the open actions act on is outlined, the other rows are not, and the outline goes
// with the actions.
TEST(TimelineView, TheRowTheActionsActOnIsOutlined) {
    RoomHistory history;
    history.room = domain::RoomKey{"!r:x", 1};
    auto state = std::make_shared<TimelineState>(new_timeline_state(std::move(history), true));
    std::vector<engine::HistoryRow> items;
    for (const char* id : {"$uno:x", "$due:x"}) {
        engine::HistoryRow item;
        item.event_id = id;
        item.text = "un messaggio";
        item.sender.user_id = "@anna:x";
        item.timestamp_ms = 60000;
        items.push_back(std::move(item));
    }
    timeline_apply_live(*state, items);

    QWidget window;
    window.resize(600, 400);
    auto* view = new TimelineView(&window);
    view->setGeometry(0, 0, 600, 400);
    view->render(state, default_palette());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Renders the state as it is now, draws the viewport into an image and takes one pixel per
    // bubble, just inside its left edge at mid height, where an outline would show. The image has
    // the viewport's size, so the boxes from `element_rect` serve as pixel positions directly.
    const auto edge_colours = [&] {
        view->render(state, default_palette());
        QApplication::processEvents();
        view->viewport()->repaint();
        QImage image(view->viewport()->size(), QImage::Format_ARGB32_Premultiplied);
        view->viewport()->render(&image);
        std::vector<QRgb> colours;
        for (const char* id : {"bubble:0", "bubble:1"}) {
            const auto bubble = view->element_rect(id);
            EXPECT_TRUE(bubble.has_value()) << id;
            const QRect box = bubble.value_or(QRect());
            colours.push_back(image.pixel(box.left() + 1, box.center().y()));
        }
        return colours;
    };
    const auto plain = edge_colours();
    const QRgb outline = to_colour(default_palette().accent).rgb();
    // Without this the test could prove nothing: a plain bubble edge already in the accent colour
    // would look outlined from the start.
    EXPECT_NE(plain[0], outline);

    state->action_target = state->history.rows[1].identity;
    // Row 1 must take the outline colour while row 0 keeps the colour it had, so an outline on the
    // wrong row or on both fails here.
    EXPECT_EQ(edge_colours(), (std::vector<QRgb>{plain[0], outline}));
    state->action_target.reset();
    EXPECT_EQ(edge_colours(), plain);
}

// Keeps the regions of the paints a widget gets.
class PaintRegions : public QObject {
  public:
    // Regions add up over several paint events until the test assigns an empty one. Install it
    // after the first full paint, or that paint covers the viewport and every later check passes.
    explicit PaintRegions(QWidget* widget) { widget->installEventFilter(this); }
    QRegion painted;

  protected:
    // Returns false so that the event still reaches the widget; true would swallow the paint and
    // leave the view undrawn.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            painted += static_cast<QPaintEvent*>(event)->region();
        return false;
    }
};

// Three rows from one sender at the same time, whose bodies are "messaggio " followed by the event
// ID. The ID thus begins at byte 10, an offset the font test relies on.
std::shared_ptr<TimelineState> three_message_room() {
    RoomHistory history;
    history.room = domain::RoomKey{"!r:x", 1};
    auto state = std::make_shared<TimelineState>(new_timeline_state(std::move(history), true));
    std::vector<engine::HistoryRow> items;
    for (const char* id : {"$uno:x", "$due:x", "$tre:x"}) {
        engine::HistoryRow item;
        item.event_id = id;
        item.text = std::string("messaggio ") + id;
        item.sender.user_id = "@anna:x";
        item.timestamp_ms = 60000;
        items.push_back(std::move(item));
    }
    timeline_apply_live(*state, items);
    return state;
}

// The settings' font applies to the whole window at once: rows laid out under the old family
// are laid out again, to the same boxes a view opened under the new one gives them.
TEST(TimelineView, AFontChoiceReachesTheRowsAlreadyLaidOut) {
    // The font choice is global. A destructor puts it back even when an ASSERT returns early, so
    // the tests that run afterwards keep their layout.
    struct FontBack {
        ~FontBack() { theme_cells().font = 0; }
    } font_back;
    const auto state = three_message_room();
    QWidget window;
    window.resize(600, 400);
    auto* view = new TimelineView(&window);
    view->setGeometry(0, 0, 600, 400);
    view->render(state, default_palette());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    view->viewport()->repaint();
    // Where the ID starts within the first body, after "messaggio ".
    const auto sans = view->text_point(0, 10);
    ASSERT_TRUE(sans.has_value());

    theme_cells().font = 2;
    // Neither the rows nor the view's size changed, so the render has to notice the new font by
    // itself and drop the layout it holds. The ten characters before the ID then take another
    // width, which moves the point at byte 10.
    view->render(state, default_palette());
    view->viewport()->repaint();
    const auto mono = view->text_point(0, 10);
    ASSERT_TRUE(mono.has_value());
    EXPECT_NE(mono->x(), sans->x());

    // A second view of the same size that never laid out a row under the old font serves as the
    // reference. Equal points mean the first view kept nothing stale.
    QWidget fresh_window;
    fresh_window.resize(600, 400);
    auto* fresh = new TimelineView(&fresh_window);
    fresh->setGeometry(0, 0, 600, 400);
    fresh->render(state, default_palette());
    fresh_window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&fresh_window));
    fresh->viewport()->repaint();
    EXPECT_EQ(fresh->text_point(0, 10), mono);
}

TEST(TimelineView, ARowThatChangesIsPaintedAgainAndANewRowIsPainted) {
    const auto state = three_message_room();

    QWidget window;
    window.resize(600, 400);
    auto* view = new TimelineView(&window);
    view->setGeometry(0, 0, 600, 400);
    view->render(state, default_palette());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    view->viewport()->repaint();
    PaintRegions regions(view->viewport());

    // Each row in turn changes in place: whichever it is, its box is painted again.
    for (std::size_t row = 0; row < 3; ++row) {
        const auto body = view->element_rect("message-text:" + QString::number(row));
        ASSERT_TRUE(body.has_value()) << row;
        state->history.rows[row].text += "!";
        // Emptied for each row, so a paint caused by an earlier change cannot count for this one.
        regions.painted = QRegion();
        view->render(state, default_palette());
        // Handles the update the render asked for. A `repaint()` here would cover the entire
        // viewport and hide a row the render forgot.
        QApplication::processEvents();
        EXPECT_TRUE(regions.painted.contains(body->center())) << row;
    }
    // A new row below the others, which stay where they were.
    engine::HistoryRow item;
    item.event_id = "$quattro:x";
    item.text = "il quarto";
    item.sender.user_id = "@bruno:x";
    item.timestamp_ms = 120000;
    timeline_apply_live(*state, {item});
    regions.painted = QRegion();
    view->render(state, default_palette());
    QApplication::processEvents();
    const auto fourth = view->element_rect("message-text:3");
    ASSERT_TRUE(fourth.has_value());
    EXPECT_TRUE(regions.painted.contains(fourth->center()));
}

// What the window shows of the view, as its backing store holds it.
QImage shown_pixels(QWidget* widget) {
    const QPoint at = widget->mapTo(widget->window(), QPoint(0, 0));
    return widget->screen()
        ->grabWindow(widget->window()->winId(), at.x(), at.y(), widget->width(), widget->height())
        .toImage()
        .convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

TEST(TimelineView, RowsMovedUpByANewRowShowWhatAWholePaintDraws) {
    for (const bool scrollbar_shown : {false, true}) {
        Timeline t;
        QWidget* viewport = t.viewport();
        // The list's focus mark is drawn over the rows; the composer has the focus instead.
        t.view->clearFocus();
        t.paint();
        if (scrollbar_shown) {
            // The pointer over the strip shows the scrollbar, which is drawn over the rows.
            const QPoint over_strip(viewport->width() - 4, viewport->height() / 2);
            // No button is held, so the move counts as a hover over the strip at the right edge.
            QMouseEvent move(QEvent::MouseMove, over_strip, viewport->mapToGlobal(over_strip),
                             Qt::NoButton, Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(viewport, &move);
            t.paint();
        }
        PaintRegions regions(viewport);
        // Each message gets its own render and paint, so the second shift works on pixels the
        // first one already moved, and an error left by the first would be carried along.
        for (const char* text : {"un messaggio che sposta le righe", "e un altro ancora"}) {
            timeline_append_local(*t.state, text);
            t.view->render(t.state, default_palette());
            QApplication::processEvents();
        }
        ASSERT_EQ(t.view->painted_rows().back(), t.state->history.rows.size() - 1);
        // The rows that moved kept their pixels instead of being drawn again.
        EXPECT_FALSE(QRegion(viewport->rect()).subtracted(regions.painted).isEmpty())
            << scrollbar_shown;
        // This draw comes after the check of the regions, since `render()` sends the viewport a
        // paint event of its own, which the filter would add.
        QImage whole(viewport->size(), QImage::Format_ARGB32_Premultiplied);
        viewport->render(&whole);
        EXPECT_EQ(shown_pixels(viewport), whole) << scrollbar_shown;
    }
}

TEST(TimelineView, AChangeBetweenARenderAndItsPaintEndsInWhatAWholePaintDraws) {
    // The render asks for the last row alone; before its paint comes, the state changes again
    // (a pass of the pump), and the render that follows must leave no part of the view behind.
    const std::vector<std::pair<const char*, std::function<void(TimelineState&)>>> changes{
        {"a row comes at the end",
         [](TimelineState& state) { timeline_append_local(state, "arrivato prima del disegno"); }},
        {"another row changes its text",
         [](TimelineState& state) {
             // Third row from the end: near enough to be in sight, but not the last row, whose
             // update is already pending.
             state.history.rows[state.history.rows.size() - 3].text += " (modificato)";
         }},
    };
    for (const auto& [name, change] : changes) {
        Timeline t;
        QWidget* viewport = t.viewport();
        t.view->clearFocus();
        t.paint();
        t.state->history.rows.back().text += "!";
        t.view->render(t.state, default_palette());
        change(*t.state);
        // The paint asked for by the first render arrives here, when the state is already newer
        // than that render. The second render must still find what changed, even though a paint
        // has happened in the meantime.
        QApplication::processEvents();
        t.view->render(t.state, default_palette());
        QApplication::processEvents();
        QImage whole(viewport->size(), QImage::Format_ARGB32_Premultiplied);
        viewport->render(&whole);
        EXPECT_EQ(shown_pixels(viewport), whole) << name;
    }
}

TEST(TimelineView, ARowThatComesOutOfSightStillMovesTheScrollbarThumb) {
    Timeline t;
    t.view->scroll_by(-3000.0f);
    t.paint();
    // Kept to prove later that the new row left the painted rows as they were, so the scrollbar is
    // the one thing that has to change.
    const auto rows = t.view->painted_rows();
    PaintRegions regions(t.viewport());
    engine::HistoryRow item;
    item.event_id = "$sotto:x";
    item.text = "un messaggio sotto la vista";
    item.sender.user_id = "@bruno:x";
    // One minute after the last row's time, so the message is newer than the rest and belongs
    // below the view.
    item.timestamp_ms = static_cast<std::int64_t>(t.state->history.rows.back().server_time) + 60000;
    timeline_apply_live(*t.state, {item});
    t.view->render(t.state, default_palette());
    QApplication::processEvents();
    EXPECT_EQ(t.view->painted_rows(), rows);
    const QRect strip(t.viewport()->width() - 4, 0, 4, t.viewport()->height());
    // Subtracting the painted region leaves nothing if the strip was painted over its full height.
    // One more row makes the content longer, so the thumb changes although no row in sight does.
    EXPECT_TRUE(QRegion(strip).subtracted(regions.painted).isEmpty());
}

TEST(TimelineView, APaintOfPartOfTheViewDrawsWhatAWholePaintDraws) {
    Timeline t;
    timeline_append_local(*t.state, "un messaggio ancora in viaggio");
    t.view->render(t.state, default_palette());
    t.paint();
    QWidget* viewport = t.viewport();
    QImage whole(viewport->size(), QImage::Format_ARGB32_Premultiplied);
    viewport->render(&whole);
    const int w = viewport->width();
    const int h = viewport->height();
    // The scrollbar's strip, a band across the rows, and boxes over the discs and the bubbles.
    for (const QRect part : {QRect(w - 14, 0, 14, h), QRect(0, h / 2, w, 30), QRect(0, 0, 60, h),
                             QRect(w / 3, h / 4, w / 3, h / 2), QRect(w - 120, h - 90, 120, 90)}) {
        QImage partial(viewport->size(), QImage::Format_ARGB32_Premultiplied);
        // A loud fill makes a pixel the partial paint skipped differ from the whole picture,
        // instead of passing by chance on uninitialised memory.
        partial.fill(Qt::magenta);
        // The region's corner lands on the offset given.
        viewport->render(&partial, part.topLeft(), QRegion(part));
        bool same = true;
        // `QRect::bottom()` and `right()` are the last pixels inside the rectangle, hence the
        // inclusive bounds. Pixels outside the part are not compared, and the first difference
        // ends both loops.
        for (int y = part.top(); y <= part.bottom() && same; ++y)
            for (int x = part.left(); x <= part.right() && same; ++x)
                same = partial.pixel(x, y) == whole.pixel(x, y);
        EXPECT_TRUE(same) << part.x() << "," << part.y() << " " << part.width() << "x"
                          << part.height();
    }
}

TEST(TimelineView, CaretOffsetsStayOnCharacterBoundariesOfMultiByteText) {
    // "è" takes two bytes and one UTF-16 unit; the thumbs-up four bytes and two units.
    const std::string text = "caffè \U0001F44D ok";
    RoomHistory history;
    history.room = demo_room();
    TimelineRow row;
    row.identity = RowIdentity{RowKind::event, "$x:y", history.room.room_id, 0};
    row.text = text;
    row.own_message = true;
    history.rows.push_back(row);
    std::vector<TimelineRow> rows = history.rows;
    RowInputs inputs;
    // Lays out row 0 at a width of 600 without a window or a view, so the offset conversions are
    // tested on their own.
    const RowPaint paint = build_row_paint(rows, 0, inputs, default_palette(), 600);
    ASSERT_TRUE(paint.body.has_value());
    const TextBlock& body = *paint.body;
    EXPECT_EQ(body.byte_of_utf16(5), 6u);         // after "caffè"
    EXPECT_EQ(body.byte_of_utf16(8), 6u + 1 + 4); // after the emoji's surrogate pair
    EXPECT_EQ(body.byte_of_utf16(7), 7u) << "inside the pair: the emoji's start";
    EXPECT_EQ(body.utf16_of_byte(6), 5);
    EXPECT_EQ(body.utf16_of_byte(text.size()), 11);
    // Every point across the text maps to a byte offset on a character boundary.
    for (int x = 0; x < 200; x += 3) {
        // The height is half a line below the top of the body, which keeps the points on the first
        // line; steps of three pixels try places within characters as well as between them.
        const std::size_t byte =
            body.byte_at_point(body.rect.topLeft() + QPointF(x, body.line_height / 2));
        EXPECT_TRUE(is_char_boundary(text, byte)) << "x " << x << " byte " << byte;
    }
}

} // namespace
} // namespace pomeli

// Hands over to the shared runner for widget tests instead of gtest's stock main, since Qt widgets
// need a QApplication before the first one is built.
int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
