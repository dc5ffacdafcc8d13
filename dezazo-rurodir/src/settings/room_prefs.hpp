// The per-room view preferences of every account: whether a room's status messages are hidden,
// and a room's own choice about its deleted messages over the settings' one. Kept in
// room-prefs.json of the configuration directory, each room under its account's catalog ID.
#pragma once

#include "matrix-domain/src/room_key.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pomeli {

// Sorted vectors rather than trees: the whole file is written from them on the window's thread
// at every flip, and walking 100 000 tree nodes scattered over the heap costs more than all the
// rest of the save. A flip moves the entries after it, which is far less.
struct RoomPrefs {
    // Key texts of the rooms whose status messages are hidden, ascending by bytes, each once.
    std::vector<std::string> hide_status;
    // Key text to the room's own hide-deleted choice, ascending by key, each key once; a room
    // without one follows the settings.
    std::vector<std::pair<std::string, bool>> hide_redacted;

    friend bool operator==(const RoomPrefs&, const RoomPrefs&) = default;
};

inline constexpr std::string_view room_prefs_file_name = "room-prefs.json";

// What survives of a file's text: string members of "hide_status" and boolean members of
// "hide_redacted", each independent of the other; text that is not a JSON object gives none.
RoomPrefs parse_room_prefs(std::string_view text);
// The file's text: compact, both members always, keys in byte order.
std::string room_prefs_json(const RoomPrefs& prefs);

// room-prefs.json of the configuration directory; empty preferences for any defect.
RoomPrefs load_room_prefs(const std::filesystem::path& config_dir);
// Writes room-prefs.json whole, replacing the old file only once the new one is complete.
std::expected<void, std::string> save_room_prefs(const RoomPrefs& prefs,
                                                 const std::filesystem::path& config_dir);

bool room_hides_status(const RoomPrefs& prefs, const domain::RoomKey& room);
std::optional<bool> room_hide_redacted(const RoomPrefs& prefs, const domain::RoomKey& room);
void toggle_status_hidden(RoomPrefs& prefs, const domain::RoomKey& room);
// The room's deleted messages: its own choice, else the settings' `hide_deleted`.
bool room_hides_deleted(const RoomPrefs& prefs, const domain::RoomKey& room, bool hide_deleted);
// Gives the room its own choice, the opposite of what it shows now; once made, a room's choice
// is never dropped.
void flip_room_hide_deleted(RoomPrefs& prefs, const domain::RoomKey& room, bool hide_deleted);

} // namespace pomeli
