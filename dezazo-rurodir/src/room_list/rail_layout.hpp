// The navigation rail's saved layout of every account: the order the user gave the spaces and
// the spaces hidden from the rail, kept in rail-layout.json of the configuration directory, and
// the two edits the rail's edit panel makes on one account's layout.
#pragma once

#include "dezazo-rurodir/src/room_list/sidebar.hpp"

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace pomeli {

struct RailLayout {
    // Room IDs of spaces in the user's order; names of spaces the account no longer has stay
    // and simply never match.
    std::vector<std::string> order;
    std::unordered_set<std::string> hidden;
    friend bool operator==(const RailLayout&, const RailLayout&) = default;
};

// Keyed by the local account ID, ascending.
using RailLayouts = std::map<AccountId, RailLayout>;

struct RailEntry {
    SpaceChoice choice;
    bool hidden = false;
    friend bool operator==(const RailEntry&, const RailEntry&) = default;
};

inline constexpr std::string_view rail_layout_file_name = "rail-layout.json";

// What survives of a file's text: nothing of a text that is not one JSON object, and of each
// member only what is sound (see the reading rules in the source).
RailLayouts parse_rail_layouts(std::string_view text);
// The file's text: compact, accounts ascending, "order" as stored, "hidden" in byte order.
std::string serialize_rail_layouts(const RailLayouts& layouts);

// rail-layout.json of the configuration directory; never fails: a missing or damaged file gives
// an empty or partial map, and the file is left as it is.
RailLayouts load_rail_layouts(const std::filesystem::path& config_dir);
// Writes the whole map, replacing the old file only once the new one is complete.
std::expected<void, std::string> save_rail_layouts(const RailLayouts& layouts,
                                                   const std::filesystem::path& config_dir);

// A copy of the account's layout, the empty default when it has none.
RailLayout rail_layout_for_account(const RailLayouts& layouts, AccountId account);

// The space choices in rail order: the all-rooms choice first, then the spaces the layout
// names in its order, then the others in the order they came.
std::vector<RailEntry> sort_rail_entries(const RailLayout& layout,
                                         std::vector<SpaceChoice> choices);

// Moves `key` within `keys` (every space of the rail in rail order) to `target` and makes the
// result the layout's order. False, layout untouched, when the key is not there or the target
// is past the end or where the key already is.
bool move_rail_entry(RailLayout& layout, const std::vector<std::string>& keys, std::string_view key,
                     std::size_t target);

void toggle_rail_hidden(RailLayout& layout, const std::string& key);

} // namespace pomeli
