// Screenshots of pictures in the window, written to $POMELI_SCREENSHOT_DIR for a person to look
// at: a group room's timeline with image and video previews, sender avatars and saves, the media
// viewer open on a picture and on a failure, and the room list with room avatars.
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/src/room_list/sidebar.hpp"
#include "dezazo-rurodir/src/timeline/avatar_view.hpp"
#include "dezazo-rurodir/src/timeline/timeline_state.hpp"
#include "dezazo-rurodir/src/timeline/timeline_view.hpp"

#include "dezazo-rurodir/tests/support/screenshots.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include <QApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

namespace pomeli {
namespace {

// A made-up photograph: sky, a sun and hills, so scaling and cropping show.
std::shared_ptr<const QImage> landscape(int width, int height, QColor sky) {
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient gradient(0, 0, 0, height);
    gradient.setColorAt(0, sky);
    gradient.setColorAt(1, sky.lighter(170));
    painter.fillRect(image.rect(), gradient);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xf4, 0xc4, 0x30));
    // The sun sits at three quarters of the width and is sized by the height alone, so it stays
    // round in any format. At 320 x 180 its centre is (240, 54) and its radius 21.6.
    painter.drawEllipse(QPointF(width * 0.75, height * 0.3), height * 0.12, height * 0.12);
    painter.setBrush(QColor(0x3d, 0x8b, 0x4a));
    // The hills are ellipses that run past the edges. This one starts left of the picture and
    // reaches from 0.6 to 1.4 of the height, so only its upper part shows.
    painter.drawEllipse(QRectF(-width * 0.2, height * 0.6, width * 0.9, height * 0.8));
    painter.setBrush(QColor(0x2e, 0x6e, 0x3a));
    painter.drawEllipse(QRectF(width * 0.4, height * 0.65, width * 0.9, height * 0.8));
    // The painter must be ended before the image is moved out, since it would otherwise still be
    // active on the image it was opened on.
    painter.end();
    return std::make_shared<const QImage>(std::move(image));
}

// A face-like avatar in one colour, as a 96 x 96 thumbnail.
std::shared_ptr<const QImage> face(QColor colour) {
    QImage image(96, 96, QImage::Format_ARGB32_Premultiplied);
    image.fill(colour);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour.lighter(160));
    painter.drawEllipse(QPointF(48, 40), 20, 20);
    // The ellipse reaches down to y = 126 in a picture 96 high, so the lower edge cuts it off and
    // it reads as shoulders.
    painter.drawEllipse(QRectF(14, 66, 68, 60));
    painter.end();
    return std::make_shared<const QImage>(std::move(image));
}

// Builds a row as the engine would deliver it. The minute becomes the timestamp, so minute 3 gives
// 180000 ms, and rising minutes keep the rows in order.
engine::HistoryRow item(std::string id, std::string text, std::string sender,
                        std::optional<std::string> avatar, std::uint64_t minute) {
    engine::HistoryRow row;
    row.event_id = std::move(id);
    row.text = std::move(text);
    row.sender = engine::MemberProfile{std::move(sender), std::nullopt, std::move(avatar)};
    row.timestamp_ms = minute * 60000;
    return row;
}

// Fills one timeline with a row for each look the pictures should show. The rows go in first;
// avatars are then keyed by the sender's avatar address, and preview and save states by event id.
std::shared_ptr<TimelineState> media_room() {
    RoomHistory history;
    history.room = domain::RoomKey{"!r:x", 1};
    auto state = std::make_shared<TimelineState>(new_timeline_state(std::move(history), true));
    state->member_count = 4;
    const std::string anna = "mxc://x/anna";
    const std::string bruno = "mxc://x/bruno";
    std::vector<engine::HistoryRow> page;
    page.push_back(item("$1:x", "Guardate che tramonto!", "@anna:x", anna, 1));
    page.push_back(item("$2:x", "\uFFFCImmagine", "@anna:x", anna, 2));
    page.push_back(item("$3:x", "Bellissimo. Ecco la gita di ieri:", "@bruno:x", bruno, 3));
    auto video = item("$4:x", "gita.mp4", "@bruno:x", bruno, 4);
    video.media = engine::MediaDetails{61500, 2400000, std::nullopt};
    page.push_back(video);
    page.push_back(item("$5:x", "\uFFFCImmagine", "@bruno:x", bruno, 5));
    page.push_back(item("$6:x", "\uFFFCImmagine", "@carla:x", std::nullopt, 6));
    page.push_back(item("$7:x", "\uFFFCImmagine", "@carla:x", std::nullopt, 7));
    auto file = item("$8:x", "relazione.pdf", "@carla:x", std::nullopt, 8);
    file.attachment_name = "relazione.pdf";
    file.attachment_size = 5000;
    page.push_back(file);
    auto saving = item("$9:x", "verbale.pdf", "@anna:x", anna, 9);
    saving.attachment_name = "verbale.pdf";
    saving.attachment_size = 12000;
    page.push_back(saving);
    timeline_apply_live(*state, page);
    // Each picture serves all the rows of its sender, as they carry the same address. The
    // "@carla:x" rows have none, so they show how a sender without a picture is drawn.
    state->avatars[anna] = face(QColor(0xc0, 0x5a, 0x8a));
    state->avatars[bruno] = face(QColor(0x3a, 0x6e, 0xc0));
    // A ready state carries its picture, while the failed and loading ones below have a null
    // picture. The failed ones differ in their code, so that the messages for codes 2 and 6 both
    // appear.
    state->media_states["$2:x"] = {MediaState::Kind::ready,
                                   landscape(320, 213, QColor(0xe0, 0x70, 0x40)), 255};
    state->media_states["$4:x"] = {MediaState::Kind::ready,
                                   landscape(320, 180, QColor(0x50, 0x90, 0xd0)), 255};
    state->media_states["$5:x"] = {MediaState::Kind::failed, nullptr, 2};
    state->media_states["$6:x"] = {MediaState::Kind::failed, nullptr, 6};
    state->media_states["$7:x"] = {MediaState::Kind::loading, nullptr, 255};
    // A save state of 255 is a save in progress and a smaller number is the code of a failed one,
    // so these two file rows show both.
    state->save_states["$8:x"] = 6;
    state->save_states["$9:x"] = 255;
    return state;
}

// Holds a bare window with just the timeline view in it. The view is a child of the window, which
// deletes it, so the raw pointer needs no cleanup.
struct ShotWindow {
    explicit ShotWindow(std::shared_ptr<TimelineState> timeline) : state(std::move(timeline)) {
        window.resize(700, 1100);
        view = new TimelineView(&window);
        view->setGeometry(0, 0, 700, 1100);
        view->render(state, default_palette());
        window.show();
        // This is an EXPECT because an ASSERT returns from its function and cannot be used in a
        // constructor.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        settle();
    }
    // Renders, delivers the queued events and repaints at once. Three rounds let a change made by
    // one round's events reach the next render before the picture is taken. Call it after changing
    // the state by hand, or save() may grab the old look.
    void settle() {
        for (int k = 0; k < 3; ++k) {
            view->render(state, default_palette());
            QApplication::processEvents();
            view->viewport()->repaint();
        }
    }
    void save(const QString& name) { testshots::save_picture(window.grab(), name); }

    std::shared_ptr<TimelineState> state;
    QWidget window;
    TimelineView* view = nullptr;
};

TEST(MediaScreenshot, TimelineWithPreviewsAndAvatars) {
    ShotWindow shot(media_room());
    shot.save("media-timeline-previews.png");
}

TEST(MediaScreenshot, ViewerOpenOnAPictureAndOnAFailure) {
    ShotWindow shot(media_room());
    shot.state->viewer_event = "$2:x";
    // The pair's id is the same as viewer_event, which ties the state to the event the viewer is
    // open on.
    shot.state->viewer_state.emplace(
        "$2:x",
        MediaState{MediaState::Kind::ready, landscape(1200, 800, QColor(0xe0, 0x70, 0x40)), 255});
    shot.settle();
    // Checked before saving, so that a viewer that did not open fails the test instead of leaving
    // a picture without it.
    ASSERT_TRUE(shot.view->findChild<QWidget*>("large-image")->isVisible());
    shot.save("media-viewer-open.png");

    shot.state->viewer_event = "$4:x";
    // emplace replaces the earlier pair, so the picture of "$2:x" is gone and the same viewer now
    // shows the failure.
    shot.state->viewer_state.emplace("$4:x", MediaState{MediaState::Kind::failed, nullptr, 7});
    shot.settle();
    shot.save("media-viewer-video-failed.png");
}

TEST(MediaScreenshot, RoomListWithAvatars) {
    Shell shell;
    shell.nav = new_account_navigation(1);
    const QColor colours[] = {QColor(0xc0, 0x5a, 0x8a), QColor(0x3a, 0x6e, 0xc0),
                              QColor(0x4a, 0xa0, 0x60), QColor(0xd0, 0x90, 0x30)};
    const char* names[] = {"Famiglia", "Lavoro", "Calcetto", "Viaggi", "Senza immagine"};
    for (int i = 0; i < 5; ++i) {
        RoomSummary summary;
        summary.room_id = "!room" + std::to_string(i) + ":x";
        summary.account_id = 1;
        summary.name = names[i];
        summary.joined_members = 3;
        summary.preview = "Ultimo messaggio";
        // There are five names but four colours. The last room, with index 4, gets no avatar
        // address, which keeps the colour index in range and shows a room without a picture.
        if (i < 4) {
            summary.avatar_url = "mxc://x/room" + std::to_string(i);
            // The picture is stored as ready under the same address as the summary's, so no
            // download is needed to show it.
            shell.avatars.ready[*summary.avatar_url] = face(colours[i]);
        }
        apply_room_updated(shell.nav.sidebar, summary);
    }
    // The shell is moved into the window, so the rooms and avatars have to be complete by now.
    MainWindow window(std::move(shell));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The callback processes events and renders three times, which gives changes made by one
    // round's events a render to appear in.
    testshots::shoot(window, 1120, 760, "room-list-avatars.png", [&] {
        for (int k = 0; k < 3; ++k) {
            QApplication::processEvents();
            window.render();
        }
    });
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
