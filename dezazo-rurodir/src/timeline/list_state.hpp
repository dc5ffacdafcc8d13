// The scroll state of the timeline's virtual list: a logical top (item, offset inside it),
// the measured item heights, splicing items in and out, and the pixel arithmetic that tells
// whether the view sits at the bottom. The widget draws from it and measures into it.
#pragma once

#include "dezazo-rurodir/src/room_list/scrollbar.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace pomeli {

struct ListTop {
    std::size_t index = 0;
    float offset = 0.0f;

    friend bool operator==(const ListTop&, const ListTop&) = default;
};

// The list is bottom-aligned: never scrolled, it shows its end, and "the end" is the top
// (item count, 0). Items not measured yet count as 0 px in the pixel arithmetic.
class ListState {
  public:
    static constexpr float overdraw = 80.0f;

    explicit ListState(std::size_t item_count);

    std::size_t item_count() const { return heights_.size(); }
    ListTop logical_scroll_top() const;

    // Replaces the items [begin, end) by `count` unmeasured ones. A top inside the range moves
    // to (begin, 0); a top after it shifts by the difference.
    void splice(std::size_t begin, std::size_t end, std::size_t count);
    // An index at or past the item count means the end.
    void scroll_to(std::size_t index, float offset);

    // Sum of the measured heights above the top item plus the offset inside it; during a
    // scrollbar drag, less what the content grew since the drag began.
    float scroll_offset() const;
    // max(content height - viewport height, 0); the content height is frozen during a drag.
    float max_offset() const;
    float distance_to_bottom() const { return max_offset() - scroll_offset(); }
    float content_height() const;

    // Measurement by the widget: a height of 0 or less, or not finite, is ignored.
    void set_item_height(std::size_t index, float height);
    std::optional<float> item_height(std::size_t index) const;
    void set_viewport_height(float height);
    float viewport_height() const;

    void begin_drag();
    void end_drag();

    // The top item and offset as the scrollbar sees and moves them; always in step with this
    // list's own top and item count.
    const std::shared_ptr<ListScroll>& scroll() const { return scroll_; }

  private:
    std::shared_ptr<ListScroll> scroll_;
    std::vector<float> heights_; // 0 while unmeasured
    std::optional<float> drag_content_height_;
};

} // namespace pomeli
