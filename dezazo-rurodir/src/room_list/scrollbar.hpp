// The program's own scrollbars: the height index of lists whose rows differ in height, the
// scroll targets a scrollbar moves, and the scrollbar's geometry, fading and pointer handling.
// Plain state and arithmetic; the widget that paints it is scrollbar_view.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace pomeli {

// Measured row heights in two Fenwick trees, so that offsets and row lookups cost O(log n).
// A row not measured yet counts as the mean of the measured ones, or 100 px before any is.
struct HeightIndex {
    std::vector<float> heights;
    std::vector<float> height_tree;
    std::vector<std::uint64_t> count_tree;
    std::uint64_t measured = 0;
    float measured_total = 0.0f;

    std::size_t size() const { return heights.size(); }
    float estimate() const;
    // Height of the rows before row k (0 <= k <= n), unmeasured rows at the estimate.
    float prefix(std::size_t k) const;
    // Records the measured height of a row (a later measurement replaces the earlier one).
    void measure(std::size_t row, float height);
};

HeightIndex new_prefix_sums(std::size_t n);

// (row index, offset inside that row) of a pixel offset from the top of the content.
std::pair<std::size_t, float> item_at_offset(const HeightIndex& index, float offset);

// The framework's list scroll state: a top item with an offset inside it.
struct ListScroll {
    std::size_t top_item = 0;
    float top_offset = 0.0f;
    std::size_t item_count = 0;
    bool follow_end = false;
    std::optional<float> viewport_height;
};

struct ListTarget {
    std::shared_ptr<ListScroll> scroll;
    std::shared_ptr<HeightIndex> heights;
};

// A plain scroll handle: offset_y is at most 0 (content moved up by -offset_y pixels).
struct ScrollHandle {
    float offset_y = 0.0f;
    float max_offset = 0.0f;
};

struct HandleTarget {
    std::shared_ptr<ScrollHandle> handle;
};

using ScrollTarget = std::variant<ListTarget, HandleTarget>;

// Scrolls the target so that the content's pixel offset y is at the top.
void scroll_target_to(const ScrollTarget& target, float y);
// A copy for a drag: a list gets its own copy of the height index, so rows measured during the
// drag do not move the mapping under the pointer; a plain handle is shared.
ScrollTarget snapshot_scroll_target(const ScrollTarget& target);

struct ScrollbarBounds {
    float x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const ScrollbarBounds&, const ScrollbarBounds&) = default;
};

struct ScrollbarDrag {
    float grab_offset;
    float free_track;
    float max_offset;
    ScrollTarget snapshot;
};

struct ScrollbarGeometry {
    float viewport;
    float content;
    float offset;
    friend bool operator==(const ScrollbarGeometry&, const ScrollbarGeometry&) = default;
};

using MonotonicTime = std::chrono::steady_clock::time_point;

struct ScrollbarState {
    std::optional<ScrollbarDrag> drag;
    std::optional<ScrollbarGeometry> last_geometry;
    std::optional<MonotonicTime> last_change;
    ScrollbarBounds bounds;
    bool thumb_visible = false;
    float thumb_top = 0.0f;
    float thumb_length = 0.0f;
    float free_track = 0.0f;
    float max_offset = 0.0f;
    bool hovered = false;
};

// What a frame of the scrollbar draws, and whether the window must draw another one (the
// fade animates, or a list's top was repaired) and in how long: a thumb standing at full
// opacity changes nothing until its fade begins.
struct ScrollbarFrame {
    float opacity = 0.0f;
    bool another_frame = false;
    std::chrono::milliseconds next_frame_in{16};
};

inline constexpr float scrollbar_strip_width = 14.0f;
inline constexpr float scrollbar_thumb_width = 8.0f;
inline constexpr float scrollbar_thumb_inset = 3.0f;
inline constexpr float scrollbar_min_thumb = 28.0f;

ScrollbarFrame render_scrollbar(ScrollbarState& state, const ScrollTarget& target,
                                ScrollbarBounds bounds, MonotonicTime now);
void scrollbar_hover(ScrollbarState& state, bool over, MonotonicTime now);
// Left button on the strip, pointer_y in the same coordinates as bounds. Returns whether the
// press was taken (only while a thumb exists).
bool scrollbar_mouse_down(ScrollbarState& state, const ScrollTarget& target, float pointer_y);
// Returns whether a drag moved the target.
bool scrollbar_drag(ScrollbarState& state, float pointer_y);
// Returns whether a drag ended.
bool scrollbar_mouse_up(ScrollbarState& state);

} // namespace pomeli
