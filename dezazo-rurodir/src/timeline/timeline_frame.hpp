// The rows the timeline view laid out for its last frame and the cache of their paint
// records, shared by the view's drawing and its pointer handling. Used by the timeline view
// only.
#pragma once

#include "dezazo-rurodir/src/timeline/event_row.hpp"
#include "dezazo-rurodir/src/timeline/history.hpp"
#include "dezazo-rurodir/src/timeline/timeline_view.hpp"

#include <QPointF>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace pomeli {

struct TimelineView::FrameRow {
    std::size_t index;
    float y;
    std::shared_ptr<const RowPaint> paint;
    RowIdentity identity;
    std::string text;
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
