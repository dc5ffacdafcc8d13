// Copying a row's event ID from its meta line: each row on the server gets a copy instance
// when drawn, and a click copies only while the registry still holds that same instance.
#pragma once

#include "dezazo-rurodir/src/timeline/timeline_state.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pomeli {

using EventCopyRegistry = std::map<RowTextKey, EventCopyEntry, std::less<>>;

// The row's copy instance, made when needed; rows not on the server (kind other than 1) get
// none.
std::optional<std::uint64_t> copy_event_id(EventCopyRegistry& registry, const RowIdentity& row,
                                           std::string_view row_text, std::string_view event_id);

// The event ID a click on the meta line copies, or nothing for a stale instance.
std::optional<std::string> event_copy_lookup(const EventCopyRegistry& registry,
                                             const RowIdentity& row, std::string_view row_text,
                                             std::uint64_t instance);

} // namespace pomeli
