// The link confirmation inside the demonstration window, reached as a user reaches it: escape
// closes it however it was opened, a narrow window wraps its question, and the link tooltip
// keeps off the address it asks the user to check.
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/timeline/event_row.hpp"
#include "dezazo-rurodir/src/timeline/links.hpp"
#include "dezazo-rurodir/src/timeline/timeline_state.hpp"
#include "dezazo-rurodir/src/timeline/timeline_view.hpp"

#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QTest>

#include <gtest/gtest.h>

#include <vector>

namespace pomeli {
namespace {

// Runs a real main window at a chosen width and reaches its widgets by object name. Widgets are
// looked up afresh on each call, so nothing here keeps a pointer across a render that may replace
// them.
struct DemoWindow {
    // The window system may apply a size some time after show(), so the constructor waits for the
    // exact width before rendering; the wrapping test depends on it. The checks are EXPECT because
    // gtest's ASSERT macros return from the function and can't be used in a constructor.
    explicit DemoWindow(int width) {
        window.resize(width, 760);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        EXPECT_TRUE(QTest::qWaitFor([&] { return window.width() == width; }, 5000));
        window.navigation().chat_open = true;
        window.render();
        // The opener does nothing, so a link opened during a test has no effect outside it.
        view().set_open_url([](const std::string&) {});
        paint();
    }
    TimelineView& view() { return window.chat_column().timeline_view(); }
    QWidget* viewport() { return view().viewport(); }
    // Queued events are handled first, then the viewport is painted synchronously, so that
    // positions and visibility read afterwards reflect the last action.
    void paint() {
        QApplication::processEvents();
        viewport()->repaint();
    }
    // The demonstration's last fixture message carries a link; a point a few bytes into it.
    QPoint on_link() {
        const auto& rows = window.timeline()->history.rows;
        EXPECT_FALSE(rows.empty());
        const auto links = find_links(rows.back().text);
        EXPECT_EQ(links.size(), 1u);
        // The offset counts bytes in the message text: 3 past the start is the "p" of the scheme,
        // inside the link and not on its edge.
        const auto point = view().text_point(rows.size() - 1, links.at(0).start + 3);
        EXPECT_TRUE(point.has_value());
        // A missing point has already been recorded as a failure; the null point only lets the
        // helper return.
        return point.value_or(QPoint());
    }
    Element* find(const QString& id) { return window.findChild<Element*>(id); }
    // A widget that doesn't exist counts as not shown, so the tests hold whether closing a dialog
    // hides it or destroys it.
    bool shown(const QString& id) {
        const QWidget* target = find(id);
        return target && target->isVisible();
    }
    void click_element(const QString& id) {
        Element* target = find(id);
        // ASSERT leaves only this helper, not the calling test, which goes on with the failure
        // recorded.
        ASSERT_NE(target, nullptr) << id.toStdString();
        ASSERT_TRUE(target->isVisible()) << id.toStdString();
        QTest::mouseClick(target, Qt::LeftButton, {}, target->rect().center());
        paint();
    }
    void hover(QPoint at) {
        // The event is delivered directly and the desktop pointer stays where it is, so each
        // change the tooltip should react to needs another call.
        QMouseEvent move(QEvent::MouseMove, at, viewport()->mapToGlobal(at), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(viewport(), &move);
    }
    // A key goes where the keyboard focus is, as a key on the desktop would.
    void key(Qt::Key key) {
        // With a null widget QTest picks the receiver from the current focus. The cast chooses the
        // QWidget overload, since a bare nullptr would also fit the QWindow one.
        QTest::keyClick(static_cast<QWidget*>(nullptr), key);
        paint();
    }
    bool tooltip_shown() {
        const QWidget* tooltip = window.findChild<QWidget*>("link-tooltip");
        return tooltip && tooltip->isVisible();
    }

    MainWindow window{ShellLaunch{}};
};

TEST(LinkConfirmation, EscapeClosesItWhetherOpenedByAClickOrByTheLinkMenu) {
    struct Case {
        const char* name;
        void (*open)(DemoWindow&, QPoint);
    };
    const Case cases[] = {
        {"click on the link",
         [](DemoWindow& w, QPoint at) {
             QTest::mouseClick(w.viewport(), Qt::LeftButton, {}, at);
             w.paint();
         }},
        {"link menu's Apri",
         [](DemoWindow& w, QPoint at) {
             QTest::mousePress(w.viewport(), Qt::RightButton, {}, at);
             QTest::mouseRelease(w.viewport(), Qt::RightButton, {}, at);
             w.paint();
             // A failure here leaves only the lambda; the test's own check that the confirmation
             // is shown then stops the case.
             ASSERT_TRUE(w.shown("link-menu"));
             w.click_element("link-menu-item:1");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DemoWindow w(1120);
        w.window.activateWindow();
        // Activation is only a request to the window system. Escape follows the keyboard focus, so
        // it must not be sent before the window is active.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&w.window));
        c.open(w, w.on_link());
        ASSERT_TRUE(w.shown("link-confirmation"));
        w.key(Qt::Key_Escape);
        EXPECT_FALSE(w.shown("link-confirmation"));
        // Hiding the dialog is not enough: a confirmation still held in the state would pass the
        // visibility check and fail here.
        EXPECT_FALSE(w.window.timeline()->interaction.link_confirmation.has_value());
    }
}

// The rows of an image that hold a pixel of exactly this colour, grouped into bands of
// consecutive rows: one band per line of text drawn in it.
std::vector<std::pair<int, int>> bands_of_colour(const QImage& image, QRgb colour, int top,
                                                 int bottom) {
    std::vector<std::pair<int, int>> bands;
    // The bottom row is excluded, and the masks drop the alpha byte so that only red, green and
    // blue count. Matching rows 10, 11, 12, 20 and 21 give the bands {10, 12} and {20, 21},
    // because row 20 doesn't follow directly on 12.
    for (int y = top; y < bottom; ++y) {
        bool found = false;
        for (int x = 0; x < image.width() && !found; ++x)
            found = (image.pixel(x, y) & 0xFFFFFFu) == (colour & 0xFFFFFFu);
        if (!found)
            continue;
        if (!bands.empty() && bands.back().second == y - 1)
            bands.back().second = y;
        else
            bands.emplace_back(y, y);
    }
    return bands;
}

TEST(LinkConfirmation, ANarrowWindowWrapsTheQuestionAboveTheAddress) {
    struct Case {
        int width;
        std::size_t question_lines;
    };
    for (const Case c : {Case{1120, 1}, Case{360, 2}}) {
        SCOPED_TRACE(c.width);
        DemoWindow w(c.width);
        QTest::mouseClick(w.viewport(), Qt::LeftButton, {}, w.on_link());
        w.paint();
        Element* dialog = w.find("link-confirmation");
        ASSERT_TRUE(dialog && dialog->isVisible());
        EXPECT_LE(dialog->width(), w.view().width());

        const QImage image = dialog->grab().toImage();
        const Palette palette = w.window.palette();
        // The scan ends where the Cancel button begins, so button labels drawn in the text colour
        // aren't counted as lines of the question.
        const int buttons_top = w.find("link-cancel")->y();
        const auto question = bands_of_colour(image, to_colour(palette.text).rgb(), 0, buttons_top);
        const auto address =
            bands_of_colour(image, to_colour(row_colours(palette).link).rgb(), 0, buttons_top);
        ASSERT_EQ(question.size(), c.question_lines);
        // Both lists must be known to hold something before back() and front() are called on them.
        ASSERT_FALSE(address.empty());
        EXPECT_LT(question.back().second, address.front().first);
    }
}

TEST(LinkConfirmation, TheLinkTooltipStaysHiddenWhileTheConfirmationIsOpen) {
    DemoWindow w(360);
    const QPoint at = w.on_link();
    w.hover(at);
    // Shows that the tooltip does appear at this point, so the later checks that it is hidden
    // can't pass merely because the point missed the link.
    ASSERT_TRUE(w.tooltip_shown());

    QTest::mouseClick(w.viewport(), Qt::LeftButton, {}, at);
    w.paint();
    ASSERT_TRUE(w.shown("link-confirmation"));
    EXPECT_FALSE(w.tooltip_shown());
    // The confirmation covers the middle of the timeline; the link may still be under the
    // pointer beside it.
    w.hover(at);
    EXPECT_FALSE(w.tooltip_shown());

    w.click_element("link-cancel");
    // The same move that showed nothing a moment ago shows the tooltip again, so the suppression
    // ends with the confirmation.
    w.hover(at);
    EXPECT_TRUE(w.tooltip_shown());
}

} // namespace
} // namespace pomeli

// Widgets need a QApplication before the first one is built, which gtest's stock main doesn't
// create, so the run goes through the shared widget runner.
int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
