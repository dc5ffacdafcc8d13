// room-prefs.json: read leniently, written in its one fixed form.
#include "dezazo-rurodir/src/settings/room_prefs.hpp"

#include "dezazo-rurodir/src/settings/preference_file.hpp"
#include "matrix-client/src/core/json_limits.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace pomeli {
namespace {

// Thousands of rooms over several accounts stay far below this; more is not a file of ours, and
// reading it whole into the window's memory would only stall the start.
constexpr std::size_t room_prefs_file_limit = 16 * 1024 * 1024;

using Choice = std::pair<std::string, bool>;

} // namespace

RoomPrefs parse_room_prefs(std::string_view text) {
    RoomPrefs prefs;
    const auto root = mx::parse_json_limited(text);
    if (!root || !root->is_object())
        return prefs;
    if (const auto status = root->find("hide_status");
        status != root->end() && status->is_array()) {
        for (const auto& element : *status)
            if (element.is_string())
                prefs.hide_status.push_back(element.get<std::string>());
        // A hand-edited file may list them in any order, and twice.
        std::ranges::sort(prefs.hide_status);
        const auto repeated = std::ranges::unique(prefs.hide_status);
        prefs.hide_status.erase(repeated.begin(), repeated.end());
    }
    // A name given twice keeps only its last value, which the parser has already chosen; its
    // members come out ascending.
    if (const auto redacted = root->find("hide_redacted");
        redacted != root->end() && redacted->is_object()) {
        for (const auto& [key, value] : redacted->items())
            if (value.is_boolean())
                prefs.hide_redacted.emplace_back(key, value.get<bool>());
    }
    return prefs;
}

std::string room_prefs_json(const RoomPrefs& prefs) {
    // Both collections are kept in byte order and their keys distinct, so the text is
    // written in one pass over them. Keys came from JSON text or from room IDs the engine
    // checked; a stray invalid byte must still not stop the save.
    // Growing a text of megabytes step by step costs more than writing it: each step copies
    // what is there into memory the system has yet to hand over. Room keys rarely pass this
    // size; a longer one only makes the text grow once more.
    constexpr std::size_t typical_entry_bytes = 64;
    std::string out;
    out.reserve((prefs.hide_status.size() + prefs.hide_redacted.size() + 1) * typical_entry_bytes);
    out += R"({"hide_status":[)";
    const char* separator = "";
    for (const auto& key : prefs.hide_status) {
        out += separator;
        append_json_string(out, key);
        separator = ",";
    }
    out += R"(],"hide_redacted":{)";
    separator = "";
    for (const auto& [key, hide] : prefs.hide_redacted) {
        out += separator;
        append_json_string(out, key);
        out += hide ? ":true" : ":false";
        separator = ",";
    }
    out += "}}";
    return out;
}

RoomPrefs load_room_prefs(const std::filesystem::path& config_dir) {
    const auto text =
        read_preference_file(config_dir / room_prefs_file_name, room_prefs_file_limit);
    if (!text)
        return RoomPrefs{};
    return parse_room_prefs(*text);
}

std::expected<void, std::string> save_room_prefs(const RoomPrefs& prefs,
                                                 const std::filesystem::path& config_dir) {
    return replace_preference_file(config_dir, room_prefs_file_name, room_prefs_json(prefs));
}

bool room_hides_status(const RoomPrefs& prefs, const domain::RoomKey& room) {
    return std::ranges::binary_search(prefs.hide_status, domain::room_key_text(room));
}

std::optional<bool> room_hide_redacted(const RoomPrefs& prefs, const domain::RoomKey& room) {
    const auto key = domain::room_key_text(room);
    const auto it = std::ranges::lower_bound(prefs.hide_redacted, key, {}, &Choice::first);
    if (it == prefs.hide_redacted.end() || it->first != key)
        return std::nullopt;
    return it->second;
}

void toggle_status_hidden(RoomPrefs& prefs, const domain::RoomKey& room) {
    auto key = domain::room_key_text(room);
    const auto it = std::ranges::lower_bound(prefs.hide_status, key);
    if (it != prefs.hide_status.end() && *it == key)
        prefs.hide_status.erase(it);
    else
        prefs.hide_status.insert(it, std::move(key));
}

bool room_hides_deleted(const RoomPrefs& prefs, const domain::RoomKey& room, bool hide_deleted) {
    return room_hide_redacted(prefs, room).value_or(hide_deleted);
}

void flip_room_hide_deleted(RoomPrefs& prefs, const domain::RoomKey& room, bool hide_deleted) {
    const bool hide = !room_hides_deleted(prefs, room, hide_deleted);
    auto key = domain::room_key_text(room);
    const auto it = std::ranges::lower_bound(prefs.hide_redacted, key, {}, &Choice::first);
    if (it != prefs.hide_redacted.end() && it->first == key)
        it->second = hide;
    else
        prefs.hide_redacted.emplace(it, std::move(key), hide);
}

} // namespace pomeli
