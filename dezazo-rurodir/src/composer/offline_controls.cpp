// The demonstration's delivery control registry.
#include "dezazo-rurodir/src/composer/offline_controls.hpp"

#include "dezazo-rurodir/src/timeline/demo_history.hpp"
#include "matrix-domain/src/invariant.hpp"

#include <atomic>
#include <limits>

namespace pomeli {
namespace {

// Relaxed order is enough for this counter: the numbers only have to differ, and no other data is
// handed over through it.
std::atomic<std::uint64_t> control_counter{1};

// Finds the first row that still has the control's identity, text and state. A row already on the
// server is no match, whatever state the control holds.
std::optional<std::size_t> row_for(const OfflineControl& control,
                                   const std::vector<TimelineRow>& rows) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const TimelineRow& row = rows[i];
        if (row.identity == control.identity && row.text == control.text &&
            row.delivery_state != DeliveryState::on_server && row.delivery_state == control.state)
            return i;
    }
    return std::nullopt;
}

} // namespace

std::uint64_t next_offline_control_number() {
    // A failed exchange loads the newer value into `current`, so the limit is checked again before
    // each try. A plain increment could wrap around and hand out old numbers again.
    std::uint64_t current = control_counter.load(std::memory_order_relaxed);
    do {
        if (current == std::numeric_limits<std::uint64_t>::max())
            domain::fatal("offline controls exhausted");
    } while (
        !control_counter.compare_exchange_weak(current, current + 1, std::memory_order_relaxed));
    return current;
}

std::optional<OfflineControl> offline_control(OfflineControls& controls, const TimelineRow& row) {
    if (row.identity.kind != RowKind::local || row.delivery_state == DeliveryState::on_server)
        return std::nullopt;
    // Text and state are part of the key, so drawing an unchanged row again finds the same control
    // and number.
    const PendingRowKey key{row.identity, row.text, row.delivery_state};
    if (const auto found = controls.find(key); found != controls.end())
        return found->second;
    // One control per row: a changed text or state replaces the row's earlier control.
    std::erase_if(controls,
                  [&](const auto& entry) { return entry.first.identity == row.identity; });
    OfflineControl control{row.identity, row.text, next_offline_control_number(),
                           row.delivery_state};
    controls.emplace(key, control);
    return control;
}

bool offline_control_current(const OfflineControls& controls, const OfflineControl& control,
                             const std::vector<TimelineRow>& rows) {
    const auto found = controls.find(PendingRowKey{control.identity, control.text, control.state});
    // The key alone can come back: a row drawn as pending, failed and pending again may get
    // numbers 5, 6 and 7, and a click prepared with 5 must not pass for 7.
    if (found == controls.end() || found->second.number != control.number)
        return false;
    // The registry changes only when a control is asked for, so an entry can outlast its row's
    // text or state; the rows themselves decide.
    return row_for(control, rows).has_value();
}

std::optional<std::size_t> apply_offline_control(const OfflineControls& controls,
                                                 const OfflineControl& control,
                                                 std::vector<TimelineRow>& rows) {
    if (!offline_control_current(controls, control, rows))
        return std::nullopt;
    // Looked up before the change: afterwards the row's state no longer equals the control's and
    // the search would miss it. For the same reason a second click with this control does nothing.
    const auto index = row_for(control, rows);
    const bool changed = control.state == DeliveryState::failed
                             ? demo_mark_pending(rows, control.identity)
                             : demo_mark_failed(rows, control.identity);
    if (!changed)
        return std::nullopt;
    return index;
}

} // namespace pomeli
