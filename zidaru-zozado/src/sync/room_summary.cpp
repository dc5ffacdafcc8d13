// Equality of room summary records.
#include "zidaru-zozado/src/sync/room_summary.hpp"

namespace pomeli::engine {

bool room_summary_eq(const RoomSummaryRecord& a, const RoomSummaryRecord& b) {
    return a == b;
}

} // namespace pomeli::engine
