// The height index and the scrollbar's geometry, fading and pointer handling.
#include "dezazo-rurodir/src/room_list/scrollbar.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace pomeli {
namespace {

using namespace std::chrono_literals;

// The largest offset is the content height less the viewport height. The handle is shared, so a
// test that keeps the target can read the offset that the scrollbar writes. Offsets run from 0 at
// the top down to minus max_offset at the end.
HandleTarget plain_target(float max_offset) {
    return HandleTarget{std::make_shared<ScrollHandle>(ScrollHandle{0.0f, max_offset})};
}

TEST(HeightIndex, UnmeasuredRowsCountAHundredPixels) {
    auto index = new_prefix_sums(5);
    EXPECT_FLOAT_EQ(index.prefix(5), 500.0f);
    // Rows 0 and 1 cover the first 200 px, so offset 250 lies 50 px into row 2.
    auto [row, inside] = item_at_offset(index, 250.0f);
    EXPECT_EQ(row, 2u);
    EXPECT_FLOAT_EQ(inside, 50.0f);
}

TEST(HeightIndex, UnmeasuredRowsTakeTheMeanOfMeasuredOnes) {
    auto index = new_prefix_sums(4);
    index.measure(0, 20.0f);
    index.measure(2, 40.0f);
    // The mean of 20 and 40 is 30, which rows 1 and 3 take. The prefixes are then 20, 20 + 30 =
    // 50, and 20 + 30 + 40 + 30 = 120.
    EXPECT_FLOAT_EQ(index.estimate(), 30.0f);
    EXPECT_FLOAT_EQ(index.prefix(1), 20.0f);
    EXPECT_FLOAT_EQ(index.prefix(2), 50.0f);
    EXPECT_FLOAT_EQ(index.prefix(4), 120.0f);
    // Measuring again replaces the earlier height instead of counting the row twice.
    index.measure(2, 10.0f);
    // Two rows are still measured, now at 20 and 10, so the mean falls to 15 and moves the
    // unmeasured rows 1 and 3 as well.
    EXPECT_EQ(index.measured, 2u);
    EXPECT_FLOAT_EQ(index.prefix(4), 20.0f + 15.0f + 10.0f + 15.0f);
}

TEST(HeightIndex, OffsetsBeyondTheContentAreClamped) {
    // An offset past the end gives the row count with 0 px inside, one past the last row, so
    // callers must not use the result as an index without checking it. With no rows, that end
    // position and the start are the same.
    auto index = new_prefix_sums(3);
    EXPECT_EQ(item_at_offset(index, -40.0f), (std::pair<std::size_t, float>{0, 0.0f}));
    EXPECT_EQ(item_at_offset(index, 1e9f), (std::pair<std::size_t, float>{3, 0.0f}));
    auto empty = new_prefix_sums(0);
    EXPECT_EQ(item_at_offset(empty, 10.0f), (std::pair<std::size_t, float>{0, 0.0f}));
}

TEST(Scrollbar, ThumbLengthBounds) {
    struct Case {
        const char* name;
        float viewport;
        float content;
        float want;
    };
    // The thumb is viewport * viewport / content, raised to 28 and then capped at one pixel less
    // than the viewport. 400 * 400 / 800 is 200; 400 * 400 / 100000 is 1.6 and becomes 28; a
    // viewport of 20 gives 13.3, then 28, then 19, so the cap wins over the minimum.
    constexpr Case cases[] = {
        {"half the content", 400, 800, 200},
        {"at least 28", 400, 100000, 28},
        {"never the whole viewport", 20, 30, 19},
        {"one pixel less than the viewport", 40, 41, 39},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScrollbarState state;
        ScrollTarget target = plain_target(c.content - c.viewport);
        render_scrollbar(state, target, {0, 0, 14, c.viewport}, MonotonicTime{});
        ASSERT_TRUE(state.thumb_visible);
        EXPECT_FLOAT_EQ(state.thumb_length, c.want);
    }
}

TEST(Scrollbar, ContentThatFitsHasNoThumbAndIgnoresClicks) {
    ScrollbarState state;
    // A largest offset of 0 means that there is nothing to scroll. The press is refused and starts
    // no drag, so the caller can pass the click on.
    ScrollTarget target = plain_target(0.0f);
    render_scrollbar(state, target, {0, 0, 14, 300}, MonotonicTime{});
    EXPECT_FALSE(state.thumb_visible);
    EXPECT_FALSE(scrollbar_mouse_down(state, target, 100.0f));
    EXPECT_FALSE(state.drag);
}

TEST(Scrollbar, ThumbStaysForPointEightSecondsAndIsGoneAtOnePointOne) {
    ScrollbarState state;
    ScrollTarget target = plain_target(400.0f);
    // The first render shows the thumb and starts its clock. It stays opaque for 800 ms and fades
    // over the next 300 ms, so at 950 ms half of the fade has passed and the opacity is 0.5.
    const MonotonicTime start{};
    EXPECT_FLOAT_EQ(render_scrollbar(state, target, {0, 0, 14, 400}, start).opacity, 1.0f);
    EXPECT_FLOAT_EQ(render_scrollbar(state, target, {0, 0, 14, 400}, start + 800ms).opacity, 1.0f);
    EXPECT_NEAR(render_scrollbar(state, target, {0, 0, 14, 400}, start + 950ms).opacity, 0.5f,
                1e-4);
    auto gone = render_scrollbar(state, target, {0, 0, 14, 400}, start + 1100ms);
    EXPECT_FLOAT_EQ(gone.opacity, 0.0f);
    // Once the thumb is invisible no further frame is requested, which lets an idle list stop
    // drawing.
    EXPECT_FALSE(gone.another_frame);
    // Hovering brings the thumb back and holds it: at 5 s it is still opaque, far longer than the
    // 1.1 s it would last otherwise.
    scrollbar_hover(state, true, start + 1200ms);
    EXPECT_FLOAT_EQ(render_scrollbar(state, target, {0, 0, 14, 400}, start + 5s).opacity, 1.0f);
}

// A thumb that stands still draws nothing new until its fade begins, so it asks for no frame
// before then; the fade itself runs at the display's pace.
TEST(Scrollbar, AStandingThumbWaitsForItsFadeBeforeTheNextFrame) {
    ScrollbarState state;
    ScrollTarget target = plain_target(400.0f);
    const MonotonicTime start{};
    struct Case {
        const char* name;
        std::chrono::milliseconds at;
        std::chrono::milliseconds want;
    };
    // The cases share one state and run in order, because the first render starts the clock.
    // Before the fade the wait is 800 ms less the time passed, so 300 ms remain at 500 ms; during
    // the fade it is a fixed 16 ms.
    constexpr Case cases[] = {
        {"just shown", 0ms, 800ms},
        {"half way to the fade", 500ms, 300ms},
        {"fading", 900ms, 16ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto frame = render_scrollbar(state, target, {0, 0, 14, 400}, start + c.at);
        ASSERT_TRUE(frame.another_frame);
        EXPECT_EQ(frame.next_frame_in, c.want);
    }
}

TEST(Scrollbar, TrackClickCentresTheThumbAndThumbClickKeepsIt) {
    ScrollbarState state;
    auto handle = plain_target(400.0f); // viewport 400, content 800: thumb 200, free track 200
    ScrollTarget target = handle;
    // The render has to come before the press, since the press is judged against the thumb
    // geometry that the render leaves in the state.
    render_scrollbar(state, target, {0, 0, 14, 400}, MonotonicTime{});
    ASSERT_TRUE(scrollbar_mouse_down(state, target, 300.0f));
    // Thumb centre at 300: top 200 of a free track of 200, the end of the content.
    EXPECT_FLOAT_EQ(handle.handle->offset_y, -400.0f);
    scrollbar_mouse_up(state);

    handle.handle->offset_y = 0.0f;
    // The offset was changed from outside, so a new render is needed to move the stored thumb back
    // to the top; the press at 50 then falls on the thumb, which covers 0 to 200.
    render_scrollbar(state, target, {0, 0, 14, 400}, MonotonicTime{});
    ASSERT_TRUE(scrollbar_mouse_down(state, target, 50.0f));
    EXPECT_FLOAT_EQ(handle.handle->offset_y, 0.0f);
    // The grab offset is the distance from the thumb's top to the pointer. Keeping it during the
    // drag stops the thumb from jumping under the pointer.
    EXPECT_FLOAT_EQ(state.drag->grab_offset, 50.0f);
    // Dragging past the end scrolls a handle to its largest offset.
    EXPECT_TRUE(scrollbar_drag(state, 5000.0f));
    EXPECT_FLOAT_EQ(handle.handle->offset_y, -400.0f);
    EXPECT_TRUE(scrollbar_mouse_up(state));
    // After the release there is no drag left, so a late pointer move is refused and scrolls
    // nothing.
    EXPECT_FALSE(scrollbar_drag(state, 0.0f));
}

TEST(Scrollbar, DraggingAListToTheEndAndMeasurementsDuringTheDrag) {
    auto scroll = std::make_shared<ListScroll>();
    scroll->item_count = 10;
    scroll->viewport_height = 300.0f;
    // Ten unmeasured rows make 1000 px of content in a viewport of 300, so the offset can reach
    // 700.
    auto heights = std::make_shared<HeightIndex>(new_prefix_sums(10));
    ScrollTarget target = ListTarget{scroll, heights};
    ScrollbarState state;
    render_scrollbar(state, target, {0, 0, 14, 300}, MonotonicTime{});
    ASSERT_TRUE(state.thumb_visible);
    ASSERT_TRUE(scrollbar_mouse_down(state, target, state.thumb_top + 1.0f));
    // A row measured during the drag changes the live index, not the drag's snapshot.
    heights->measure(0, 500.0f);
    // Half of the free track is half of 700, offset 350, which in the snapshot of 100 px rows is
    // row 3 with 50 px inside. In the live index, row 0 alone would already cover 500 px.
    scrollbar_drag(state, state.drag->grab_offset + state.free_track / 2.0f);
    EXPECT_EQ(scroll->top_item, 3u);
    EXPECT_FLOAT_EQ(scroll->top_offset, 50.0f);
    scrollbar_drag(state, 10000.0f);
    // The end of the list is stored as one past the last row, not as row 7, where offset 700 would
    // fall.
    EXPECT_EQ(scroll->top_item, 10u);
    EXPECT_FLOAT_EQ(scroll->top_offset, 0.0f);
}

} // namespace
} // namespace pomeli
