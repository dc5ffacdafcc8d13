// The event-ID copy registry of the timeline rows.
#include "dezazo-rurodir/src/timeline/event_id_copy.hpp"

#include "matrix-domain/src/invariant.hpp"

#include <atomic>

namespace pomeli {
namespace {

// Remembers which event ID was copied from a row showing a given text, under an instance number.
// copy_event_id hands out the number and event_copy_lookup returns the ID only for the number
// still stored, so one from a replaced entry finds nothing. The atomic counter is shared by all
// registries.
std::uint64_t next_copy_instance() {
    static std::atomic<std::uint64_t> counter{0};
    return domain::next_or_exhausted(counter, "event copy instances");
}

} // namespace

std::optional<std::uint64_t> copy_event_id(EventCopyRegistry& registry, const RowIdentity& row,
                                           std::string_view row_text, std::string_view event_id) {
    if (row.kind != RowKind::event)
        return std::nullopt;
    const auto found = registry.find(RowTextRef{row, row_text});
    // Copying the same ID again keeps its number; a different ID takes a new one and overwrites
    // the entry.
    if (found != registry.end() && found->second.event_id == event_id)
        return found->second.instance;
    const std::uint64_t instance = next_copy_instance();
    // The search above only borrows the text, but the stored key needs its own copy to outlive the
    // caller's.
    registry.insert_or_assign(RowTextKey{row, std::string(row_text)},
                              EventCopyEntry{std::string(event_id), instance});
    return instance;
}

std::optional<std::string> event_copy_lookup(const EventCopyRegistry& registry,
                                             const RowIdentity& row, std::string_view row_text,
                                             std::uint64_t instance) {
    if (row.kind != RowKind::event)
        return std::nullopt;
    const auto found = registry.find(RowTextRef{row, row_text});
    if (found == registry.end() || found->second.instance != instance)
        return std::nullopt;
    return found->second.event_id;
}

} // namespace pomeli
