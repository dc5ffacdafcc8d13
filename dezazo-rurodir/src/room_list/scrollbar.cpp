// Height index walks, scroll targets and the scrollbar's frame and pointer arithmetic.
#include "dezazo-rurodir/src/room_list/scrollbar.hpp"

#include <algorithm>
#include <cmath>

namespace pomeli {
namespace {

constexpr float unmeasured_row_height = 100.0f;

// Isolates the lowest set bit: 12 (binary 1100) gives 4. Zero gives 0 and would stall a tree walk,
// so updates start at row + 1 and sums stop at 0.
std::size_t lowest_bit(std::size_t i) {
    return i & (~i + 1);
}

} // namespace

// The trees count from 1 and leave slot 0 unused, hence n + 1. A height of 0 marks a row as
// unmeasured.
HeightIndex new_prefix_sums(std::size_t n) {
    HeightIndex index;
    index.heights.assign(n, 0.0f);
    index.height_tree.assign(n + 1, 0.0f);
    index.count_tree.assign(n + 1, 0);
    return index;
}

float HeightIndex::estimate() const {
    if (measured == 0)
        return unmeasured_row_height;
    return measured_total / static_cast<float>(measured);
}

// Sums the measured rows before k and adds the estimate for the others. With rows of 40 and 60
// measured among the first five, and no others, prefix(5) is 100 + 3 * 50 = 250. Measuring any row
// can shift the estimate and so move offsets elsewhere.
float HeightIndex::prefix(std::size_t k) const {
    k = std::min(k, heights.size());
    float measured_sum = 0.0f;
    std::uint64_t measured_rows = 0;
    for (std::size_t i = k; i > 0; i -= lowest_bit(i)) {
        measured_sum += height_tree[i];
        measured_rows += count_tree[i];
    }
    return measured_sum + estimate() * static_cast<float>(k - measured_rows);
}

void HeightIndex::measure(std::size_t row, float height) {
    // The negated comparison also rejects NaN. Zero must stay out because it means unmeasured.
    if (row >= heights.size() || !(height > 0.0f) || !std::isfinite(height))
        return;
    const float old = heights[row];
    const bool was_measured = old > 0.0f;
    if (was_measured && old == height)
        return;
    const float delta = height - old;
    // A row measured again adds only its difference and no count: 40 replaced by 55 adds 15 to the
    // sums.
    const std::uint64_t count_delta = was_measured ? 0 : 1;
    heights[row] = height;
    for (std::size_t i = row + 1; i < height_tree.size(); i += lowest_bit(i)) {
        height_tree[i] += delta;
        count_tree[i] += count_delta;
    }
    measured += count_delta;
    measured_total += delta;
}

// Binary search for the largest k whose prefix does not exceed the offset. With three rows of 100,
// offset 250 gives row 2 and 50 inside; 300 gives row 3, one past the last, so callers must expect
// an index equal to the size.
std::pair<std::size_t, float> item_at_offset(const HeightIndex& index, float offset) {
    const std::size_t n = index.size();
    const float total = index.prefix(n);
    const float x = std::clamp(std::isfinite(offset) ? offset : 0.0f, 0.0f, total);
    std::size_t low = 0;
    std::size_t high = n;
    while (low < high) {
        // Rounds up so that low = mid always advances; rounding down would loop forever once high
        // is low + 1.
        const std::size_t mid = (low + high + 1) / 2;
        if (index.prefix(mid) <= x)
            low = mid;
        else
            high = mid - 1;
    }
    return {low, x - index.prefix(low)};
}

void scroll_target_to(const ScrollTarget& target, float y) {
    if (const auto* plain = std::get_if<HandleTarget>(&target)) {
        // The inner max keeps the upper bound from falling below the lower one, which std::clamp
        // requires.
        const float clamped = std::clamp(y, 0.0f, std::max(plain->handle->max_offset, 0.0f));
        plain->handle->offset_y = -clamped;
        return;
    }
    const auto& list = std::get<ListTarget>(target);
    ListScroll& scroll = *list.scroll;
    const HeightIndex& index = *list.heights;
    const float max = index.prefix(index.size()) - scroll.viewport_height.value_or(0.0f);
    // The end is stored as top_item = item_count, not as the row at the top. With content 1000 and
    // viewport 300 this applies from y = 700. follow_end is left as it was on this path.
    if (y >= max || max < 0.0f) {
        scroll.top_item = scroll.item_count;
        scroll.top_offset = 0.0f;
        return;
    }
    const auto [row, inside] = item_at_offset(index, y);
    if (row >= scroll.item_count) {
        scroll.top_item = scroll.item_count;
        scroll.top_offset = 0.0f;
    } else {
        scroll.top_item = row;
        scroll.top_offset = inside;
    }
    scroll.follow_end = false;
}

ScrollTarget snapshot_scroll_target(const ScrollTarget& target) {
    if (const auto* list = std::get_if<ListTarget>(&target))
        return ListTarget{list->scroll, std::make_shared<HeightIndex>(*list->heights)};
    return target;
}

ScrollbarFrame render_scrollbar(ScrollbarState& state, const ScrollTarget& target,
                                ScrollbarBounds bounds, MonotonicTime now) {
    ScrollbarFrame frame;
    bool repaired = false;
    float viewport = 0.0f;
    float content = 0.0f;
    float offset = 0.0f;
    if (const auto* list = std::get_if<ListTarget>(&target)) {
        ListScroll& scroll = *list->scroll;
        const HeightIndex& index = *list->heights;
        const std::size_t n = index.size();
        // Rows measured taller or shorter than estimated can leave the top offset past the end
        // of its row; move the top to the row that offset really lands in.
        if (!scroll.follow_end && scroll.top_item < scroll.item_count && scroll.top_offset >= 0) {
            // With rows of 100, top item 2 and offset 130 lie at 330, which becomes row 3 with 30
            // inside.
            const auto [row, inside] = item_at_offset(
                index, index.prefix(std::min(scroll.top_item, n)) + scroll.top_offset);
            if (row > scroll.top_item) {
                scroll.top_item = std::min(row, scroll.item_count);
                scroll.top_offset = inside;
                frame.another_frame = true;
                repaired = true;
            }
        }
        viewport = scroll.viewport_height.value_or(0.0f);
        content = index.prefix(n);
        const std::size_t top = scroll.follow_end ? scroll.item_count : scroll.top_item;
        const float top_offset = scroll.follow_end ? 0.0f : scroll.top_offset;
        // The cap turns a top at item_count into the last reachable offset, content minus
        // viewport.
        offset = std::min(index.prefix(std::min(top, n)) + top_offset,
                          std::max(content - viewport, 0.0f));
    } else {
        const ScrollHandle& handle = *std::get<HandleTarget>(target).handle;
        viewport = bounds.height;
        content = viewport + handle.max_offset;
        offset = -handle.offset_y;
    }

    // Stored even when no thumb fits, since the pointer functions subtract bounds.y.
    state.bounds = bounds;
    const bool finite = std::isfinite(viewport) && std::isfinite(content) && std::isfinite(offset);
    if (viewport >= content || viewport <= 0.0f || !finite) {
        state.thumb_visible = false;
    } else {
        state.thumb_visible = true;
        state.max_offset = content - viewport;
        // Viewport 300 over content 1200 gives a thumb of 75 and a free track of 225; content 6000
        // would give 15, raised to 28. The cap keeps the thumb shorter than a tiny viewport, so
        // free_track stays above zero.
        state.thumb_length = std::min(std::max(viewport * viewport / content, scrollbar_min_thumb),
                                      std::max(viewport - 1.0f, viewport / 2.0f));
        state.free_track = viewport - state.thumb_length;
        // max_offset is positive here because the viewport is smaller than the content. Offset 450
        // of 900 on a track of 225 puts the thumb at 112.5.
        state.thumb_top =
            std::clamp(offset, 0.0f, state.max_offset) / state.max_offset * state.free_track;
    }
    const ScrollbarGeometry geometry{viewport, content, offset};
    // A changed viewport, content or offset restarts the fade clock, so scrolling and resizing
    // both show the thumb again.
    if (state.last_geometry != geometry) {
        state.last_geometry = geometry;
        state.last_change = now;
    }

    if (state.hovered || state.drag) {
        frame.opacity = 1.0f;
        return frame;
    }
    const float seconds =
        state.last_change ? std::chrono::duration<float>(now - *state.last_change).count() : 2.0f;
    // Full opacity lasts until 0.8 s after the last change and reaches zero at 1.1 s; at 0.95 s it
    // is about 0.5.
    frame.opacity = std::clamp((1.1f - seconds) / 0.3f, 0.0f, 1.0f);
    if (frame.opacity > 0.0f)
        frame.another_frame = true;
    // A repaired top is drawn again at the display's pace; a standing thumb only once it fades.
    if (frame.opacity >= 1.0f && !repaired) {
        // At 0.3 s the next frame is due in about 500 ms. The max below keeps the wait from
        // dropping under the default frame time.
        const auto standing = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::duration<float>(0.8f - seconds));
        frame.next_frame_in = std::max(standing, frame.next_frame_in);
    }
    return frame;
}

// Leaving restarts the clock as well, so the thumb stands at full opacity for a while before it
// fades.
void scrollbar_hover(ScrollbarState& state, bool over, MonotonicTime now) {
    state.hovered = over;
    state.last_change = now;
}

bool scrollbar_mouse_down(ScrollbarState& state, const ScrollTarget& target, float pointer_y) {
    if (!state.thumb_visible)
        return false;
    const float p = pointer_y - state.bounds.y;
    const bool on_thumb = p >= state.thumb_top && p <= state.thumb_top + state.thumb_length;
    // A press on the thumb keeps its distance from the thumb's top, so nothing jumps. A press
    // elsewhere centres the thumb on the pointer, within the track.
    const float grab = on_thumb ? p - state.thumb_top : state.thumb_length / 2.0f;
    const float ratio =
        state.free_track > 0.0f
            ? std::min(std::max(p - grab, 0.0f), state.free_track) / state.free_track
            : 0.0f;
    // Taken before scrolling, so the press and the following drag map through the same heights.
    ScrollTarget snapshot = snapshot_scroll_target(target);
    scroll_target_to(snapshot, ratio * state.max_offset);
    state.drag = ScrollbarDrag{grab, state.free_track, state.max_offset, std::move(snapshot)};
    return true;
}

// Uses the track and range saved at the press, not those of later frames, so content that grows
// meanwhile does not shift the mapping. Pointer positions beyond the strip clamp to either end.
bool scrollbar_drag(ScrollbarState& state, float pointer_y) {
    if (!state.drag)
        return false;
    const ScrollbarDrag& drag = *state.drag;
    const float p = pointer_y - state.bounds.y - drag.grab_offset;
    const float ratio = drag.free_track > 0.0f
                            ? std::min(std::max(p, 0.0f), drag.free_track) / drag.free_track
                            : 0.0f;
    scroll_target_to(drag.snapshot, ratio * drag.max_offset);
    return true;
}

bool scrollbar_mouse_up(ScrollbarState& state) {
    if (!state.drag)
        return false;
    state.drag.reset();
    return true;
}

} // namespace pomeli
