// The virtual list's scroll arithmetic.
#include "dezazo-rurodir/src/timeline/list_state.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace pomeli {

// Keeps a scroll position as an item and an offset inside it, and derives pixel values by summing
// the measured heights. The position lives in a `ListScroll` shared with the scrollbar, while the
// heights stay here, so a change of the item count must update both. A new list starts at its end
// and follows it.
ListState::ListState(std::size_t item_count)
    : scroll_(std::make_shared<ListScroll>()), heights_(item_count, 0.0f) {
    scroll_->item_count = item_count;
    scroll_->top_item = item_count;
    scroll_->top_offset = 0.0f;
    scroll_->follow_end = true;
}

ListTop ListState::logical_scroll_top() const {
    if (scroll_->top_item >= heights_.size())
        return {heights_.size(), 0.0f};
    return {scroll_->top_item, scroll_->top_offset};
}

void ListState::splice(std::size_t begin, std::size_t end, std::size_t count) {
    end = std::min(end, heights_.size());
    begin = std::min(begin, end);
    // Read before the heights change, since the end is recognized by the old item count.
    const ListTop top = logical_scroll_top();
    heights_.erase(heights_.begin() + static_cast<std::ptrdiff_t>(begin),
                   heights_.begin() + static_cast<std::ptrdiff_t>(end));
    heights_.insert(heights_.begin() + static_cast<std::ptrdiff_t>(begin), count, 0.0f);
    scroll_->item_count = heights_.size();
    if (top.index >= begin && top.index < end) {
        scroll_->top_item = begin;
        scroll_->top_offset = 0.0f;
    } else if (top.index >= end) {
        // The same item stays on top: with the top at 6, replacing items 2 and 3 by five gives 6 -
        // 2 + 5 = 9. A top at the end lands on the new end.
        scroll_->top_item = top.index - (end - begin) + count;
        scroll_->top_offset = top.offset;
    }
}

void ListState::scroll_to(std::size_t index, float offset) {
    if (index >= heights_.size()) {
        scroll_->top_item = heights_.size();
        scroll_->top_offset = 0.0f;
        scroll_->follow_end = true;
        return;
    }
    scroll_->top_item = index;
    scroll_->top_offset = offset;
    scroll_->follow_end = false;
}

float ListState::content_height() const {
    return std::accumulate(heights_.begin(), heights_.end(), 0.0f);
}

float ListState::scroll_offset() const {
    const ListTop top = logical_scroll_top();
    float above = std::accumulate(heights_.begin(),
                                  heights_.begin() + static_cast<std::ptrdiff_t>(top.index), 0.0f);
    float offset = above + top.offset;
    // If the content was 1000 px when the drag began and is 1200 now, 200 is taken off, which
    // matches the frozen height in `max_offset`.
    if (drag_content_height_)
        offset -= content_height() - *drag_content_height_;
    return offset;
}

float ListState::max_offset() const {
    const float content = drag_content_height_ ? *drag_content_height_ : content_height();
    return std::max(content - viewport_height(), 0.0f);
}

void ListState::set_item_height(std::size_t index, float height) {
    // Zero marks an unmeasured item, so it cannot be stored as a measurement; a refused value
    // leaves the earlier height standing.
    if (index >= heights_.size() || !std::isfinite(height) || height <= 0.0f)
        return;
    heights_[index] = height;
}

std::optional<float> ListState::item_height(std::size_t index) const {
    if (index >= heights_.size() || heights_[index] <= 0.0f)
        return std::nullopt;
    return heights_[index];
}

void ListState::set_viewport_height(float height) {
    scroll_->viewport_height = height;
}

float ListState::viewport_height() const {
    return scroll_->viewport_height.value_or(0.0f);
}

void ListState::begin_drag() {
    drag_content_height_ = content_height();
}

void ListState::end_drag() {
    drag_content_height_.reset();
}

} // namespace pomeli
