// The large media viewer on the offscreen platform: opened from a ready preview, its failure
// texts and retry, and closed by the backdrop or Escape; and an attachment row's save button
// and failure line.
#include "dezazo-rurodir/src/theme/palette.hpp"
#include "dezazo-rurodir/src/timeline/avatar_view.hpp"
#include "dezazo-rurodir/src/timeline/timeline_state.hpp"
#include "dezazo-rurodir/src/timeline/timeline_view.hpp"

#include "dezazo-rurodir/tests/support/timeline_rows.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include <QApplication>
#include <QImage>
#include <QTest>

#include <gtest/gtest.h>

namespace pomeli {
namespace {

// Drives a TimelineView through a TimelineState that both sides share. A test either writes the
// state itself or sends a mouse click or key that makes the view write it. It then calls render()
// and reads the result back from the viewer widgets, from element_rect() or from the state. The
// view asks for work by filling fields such as open_image_ask and save_ask, and no worker answers
// here, so the tests supply the outcomes themselves. Rows have to be rendered before their
// rectangles can be looked up and clicked.
MediaState ready_picture(int width, int height) {
    // Four bytes per pixel, all 0x90: a 64 by 48 picture takes 12288 bytes. The std::size_t comes
    // first so that the whole product is computed in the wide type.
    return MediaState{
        MediaState::Kind::ready,
        rgba_picture(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                     std::vector<std::uint8_t>(std::size_t(width) * height * 4, 0x90)),
        255};
}

// A failed state has no picture, so the code alone tells one failure from another.
MediaState failed(std::uint8_t code) {
    return MediaState{MediaState::Kind::failed, nullptr, code};
}

// A shown 800 by 600 window with one video, one image and one file row. The view is a child of the
// window, which deletes it, so the pointer is not owning.
struct Viewer {
    Viewer() {
        state =
            std::make_shared<TimelineState>(new_timeline_state(testrows::empty_history(), true));
        auto video = testrows::item("$vid", 1000, "clip.mp4");
        video.media = engine::MediaDetails{65000, 2048, std::nullopt};
        auto file = testrows::item("$file", 3000, "relazione.pdf");
        file.attachment_name = "relazione.pdf";
        file.attachment_size = 5000;
        // The file comes third, and the save tests rely on that place: its elements are looked up
        // with the suffix ":2", counted from zero.
        timeline_apply_page(*state, {video, testrows::item("$img", 2000, "\uFFFCImmagine"), file});
        window.resize(800, 600);
        view = new TimelineView(&window);
        view->setGeometry(0, 0, 800, 600);
        view->set_changed([this] { ++changes; });
        render();
        window.show();
        // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used
        // in a constructor.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    // Brings the widgets in line with the state at once: posted events are delivered first, then
    // repaint() paints without waiting for the event loop.
    void render() {
        view->render(state, default_palette());
        QApplication::processEvents();
        view->viewport()->repaint();
    }
    QWidget* large() { return view->findChild<QWidget*>("large-image"); }
    QWidget* retry() { return view->findChild<QWidget*>("large-image-retry"); }
    // Opens the viewer without a click. The event and its state get the same id, so the state
    // counts for the open event; without a state the viewer is loading. A second call replaces
    // what the first one set.
    void open(const std::string& id, std::optional<MediaState> shown) {
        state->viewer_event = id;
        if (shown)
            state->viewer_state.emplace(id, *shown);
        else
            state->viewer_state.reset();
        render();
    }

    QWidget window;
    TimelineView* view = nullptr;
    std::shared_ptr<TimelineState> state;
    int changes = 0;
};

TEST(MediaViewer, AReadyPreviewOpensTheViewerOverTheWholeTimeline) {
    Viewer v;
    ASSERT_TRUE(v.large());
    EXPECT_FALSE(v.large()->isVisible());
    // The placeholder takes no click until its picture is there.
    EXPECT_FALSE(v.view->element_rect("$img"));
    // The preview goes into the state directly, and only the render after it gives the row a
    // rectangle to click.
    v.state->media_states["$img"] = ready_picture(64, 48);
    v.render();
    const auto box = v.view->element_rect("$img");
    ASSERT_TRUE(box);
    // The rectangle is in the viewport's coordinates, so the click goes to the viewport and not to
    // the view.
    QTest::mouseClick(v.view->viewport(), Qt::LeftButton, {}, box->center());
    EXPECT_EQ(v.state->viewer_event, "$img");
    // The preview is enough to open the viewer, but the click also asks for the image itself.
    EXPECT_EQ(v.state->open_image_ask, "$img");
    EXPECT_GT(v.changes, 0);
    v.render();
    EXPECT_TRUE(v.large()->isVisible());
    EXPECT_EQ(v.large()->geometry(), v.view->rect());
    // Loading: the preview stands in, with no failure and no retry.
    EXPECT_TRUE(v.large()->accessibleDescription().isEmpty());
    EXPECT_FALSE(v.retry()->isVisible());
}

TEST(MediaViewer, FailuresShowTheirTextAndRetryUnlessTooLarge) {
    struct Case {
        const char* name;
        std::string event;
        std::uint8_t code;
        const char* text;
        bool retry;
    };
    // The text depends on both the code and the kind of event: code 2 gives "Immagine troppo
    // grande" for $img and "File troppo grande" for $vid. In both kinds it is the one code here
    // without a retry.
    const Case cases[] = {
        {"image too large", "$img", 2, "Immagine troppo grande", false},
        {"image unavailable", "$img", 6, "Immagine non disponibile", true},
        {"image with a closed channel", "$img", 7, "Immagine non disponibile", true},
        {"bad pixels", "$img", 255, "Immagine non disponibile", true},
        {"video too large", "$vid", 2, "File troppo grande", false},
        {"video not playable", "$vid", 7, "Riproduzione non disponibile", true},
    };
    // One viewer serves all the cases, so the texts and the retry button must also change while it
    // stays open.
    Viewer v;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        v.open(c.event, failed(c.code));
        EXPECT_TRUE(v.large()->isVisible());
        EXPECT_EQ(v.large()->accessibleDescription(), QString::fromUtf8(c.text));
        EXPECT_EQ(v.retry()->isVisible(), c.retry);
    }
}

TEST(MediaViewer, RetryAsksAgainForTheSameEventOfItsKind) {
    struct Case {
        std::string event;
        bool video;
    };
    for (const auto& c : {Case{"$img", false}, Case{"$vid", true}}) {
        SCOPED_TRACE(c.event);
        // A new viewer for each case: the image ask left by the first would break the second,
        // which expects none.
        Viewer v;
        v.open(c.event, failed(7));
        ASSERT_TRUE(v.retry()->isVisible());
        QTest::mouseClick(v.retry(), Qt::LeftButton, {}, v.retry()->rect().center());
        // Clearing the state puts the viewer back to loading, while viewer_event stays set and
        // keeps it open.
        EXPECT_FALSE(v.state->viewer_state);
        EXPECT_EQ(v.state->open_video_ask.has_value(), c.video);
        EXPECT_EQ(v.state->open_image_ask.has_value(), !c.video);
        EXPECT_EQ(v.state->viewer_event, c.event);
    }
}

TEST(MediaViewer, AStateForAnotherEventCountsAsLoading) {
    Viewer v;
    v.state->viewer_event = "$img";
    // Written by hand because open() gives both the same id. A result for $vid that arrives while
    // $img is open must not show its failure there.
    v.state->viewer_state.emplace("$vid", failed(7));
    v.render();
    EXPECT_TRUE(v.large()->isVisible());
    EXPECT_TRUE(v.large()->accessibleDescription().isEmpty());
    EXPECT_FALSE(v.retry()->isVisible());
}

TEST(MediaViewer, TheBackdropAndEscapeCloseIt) {
    Viewer v;
    v.open("$img", ready_picture(400, 300));
    // The picture is 400 by 300 in an 800 by 600 viewer, so the point near the corner lands on the
    // backdrop.
    QTest::mouseClick(v.large(), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_FALSE(v.state->viewer_event);
    EXPECT_FALSE(v.large()->isVisible());
    // The view must get the focus back, or the keyboard would no longer reach the timeline.
    EXPECT_TRUE(v.view->hasFocus());

    v.open("$img", ready_picture(400, 300));
    QTest::keyClick(v.view, Qt::Key_Escape);
    EXPECT_FALSE(v.state->viewer_event);
    EXPECT_FALSE(v.large()->isVisible());
}

TEST(MediaRows, TheSaveButtonAsksForASaveAndAFailureOffersItsRetry) {
    Viewer v;
    const QString save = "save-attachment:2";
    const auto button = v.view->element_rect(save);
    ASSERT_TRUE(button);
    QTest::mouseClick(v.view->viewport(), Qt::LeftButton, {}, button->center());
    // 255 marks a save in progress; the other codes set below are failures.
    EXPECT_EQ(v.state->save_states["$file"], 255);
    ASSERT_TRUE(v.state->save_ask);
    EXPECT_EQ(v.state->save_ask->first, "$file");
    EXPECT_EQ(v.state->save_ask->second, "relazione.pdf");

    struct Case {
        std::uint8_t code;
        bool retry;
    };
    // As in the viewer, code 2 offers no retry while 6 and 7 do.
    for (const auto& c : {Case{6, true}, Case{7, true}, Case{2, false}}) {
        SCOPED_TRACE(static_cast<int>(c.code));
        v.state->save_states["$file"] = c.code;
        v.render();
        EXPECT_EQ(v.view->element_rect("save-retry:2").has_value(), c.retry);
    }
    v.state->save_states["$file"] = 6;
    // The first click left an ask behind; without this reset the check after the retry would pass
    // even if the retry asked for nothing.
    v.state->save_ask.reset();
    v.render();
    const auto retry = v.view->element_rect("save-retry:2");
    ASSERT_TRUE(retry);
    QTest::mouseClick(v.view->viewport(), Qt::LeftButton, {}, retry->center());
    EXPECT_EQ(v.state->save_states["$file"], 255);
    EXPECT_TRUE(v.state->save_ask);
    // A click on the busy button cancels.
    v.render();
    QTest::mouseClick(v.view->viewport(), Qt::LeftButton, {}, v.view->element_rect(save)->center());
    // Looked up with contains(), since operator[] would insert the entry whose absence is being
    // checked.
    EXPECT_FALSE(v.state->save_states.contains("$file"));
    EXPECT_TRUE(v.state->cancel_save);
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
