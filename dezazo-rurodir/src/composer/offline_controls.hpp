// The delivery controls of the offline demonstration: each local row that is pending or failed
// gets a control with a process-wide number, kept while the row's text and state stay the
// same, so a click prepared for an older drawing of the row does nothing.
#pragma once

#include "dezazo-rurodir/src/timeline/timeline_state.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace pomeli {

using OfflineControls = std::map<PendingRowKey, OfflineControl>;

// Takes the next control number; the first one of the process is 1.
std::uint64_t next_offline_control_number();

// The row's control, made when needed; nothing for a row not local or already on the server.
std::optional<OfflineControl> offline_control(OfflineControls& controls, const TimelineRow& row);

// Whether a control drawn earlier still belongs to a row as it is now.
bool offline_control_current(const OfflineControls& controls, const OfflineControl& control,
                             const std::vector<TimelineRow>& rows);

// A click on a demonstration delivery control: a failed row becomes pending, a pending row
// failed. Answers the index of the changed row, to be measured again.
std::optional<std::size_t> apply_offline_control(const OfflineControls& controls,
                                                 const OfflineControl& control,
                                                 std::vector<TimelineRow>& rows);

} // namespace pomeli
