// The rows the timeline view laid out for its last frame and the cache of their paint
// records, shared by the view's drawing and its pointer handling. Used by the timeline view
// only.
#pragma once

#include "dezazo-rurodir/src/timeline/event_row.hpp"
#include "dezazo-rurodir/src/timeline/history.hpp"
#include "dezazo-rurodir/src/timeline/timeline_state.hpp"
#include "dezazo-rurodir/src/timeline/timeline_view.hpp"

#include <QPointF>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pomeli {

struct TimelineView::FrameRow {
    std::size_t index;
    float y;
    std::shared_ptr<const RowPaint> paint;
    RowIdentity identity;
    std::string text;
    // What the row is drawn with besides its paint record, as it stood when the frame was
    // laid out: the pictures of its discs and the state of its media.
    std::shared_ptr<const QImage> badge_picture;
    std::shared_ptr<const QImage> thread_picture;
    std::optional<MediaState> media;
};

struct TimelineView::LaidOut {
    std::vector<FrameRow> rows;
    std::uint64_t generation = 0;
    std::size_t row_count = 0;
};

struct TimelineView::Hit {
    const FrameRow* row;
    QPointF local;
    std::optional<RowBox> box;
};

struct TimelineView::RowCache {
    std::map<RowIdentity, std::shared_ptr<CachedRow>> rows;
};

} // namespace pomeli
