/*
 * Builds the `extensions` part of a sync answer, one function per extension. Each returns at once
 * when the request left its extension off, gathers what the client has not yet seen, and writes
 * its own member. E2ee and global account data compare stream positions with `in.base`, where null
 * means everything is new, while room data uses the position carried with each room in scope.
 * To-device instead compares message ids with the client's own token, and it trims the user's
 * queue as it goes.
 */
#include "testing/homeserver/sliding_sync_extensions.hpp"

#include "testing/homeserver/homeserver_keys.hpp"

#include <map>

namespace pomeli::testing {

using nlohmann::json;

void add_to_device_extension(json& extensions, const ExtensionInputs& in) {
    if (!in.request.to_device)
        return;
    // Indexing creates an empty queue for a device that has none, so this can write to the user's
    // data even when there is nothing to send.
    auto& queue = in.user.to_device[in.session.device_id];
    std::uint64_t since = 0;
    // A token that is not a plain decimal counts as 0, so it confirms no message with an id above
    // 0.
    if (in.request.to_device_since)
        since = parse_unsigned(*in.request.to_device_since).value_or(0);
    // What the client confirmed by sending `since` is delivered; the rest stays queued.
    while (!queue.empty() && queue.front().id <= since)
        queue.pop_front();
    json events = json::array();
    std::uint64_t next = since;
    // This relies on ids rising from front to back. With ids 4, 5, 6 and 7, a `since` of 5 and a
    // limit of 1, messages 4 and 5 are dropped, 6 is sent and `next_batch` is "6"; 6 and 7 stay
    // queued until a later request confirms them.
    for (const auto& message : queue) {
        if (events.size() >= in.request.to_device_limit)
            break;
        events.push_back(message.event);
        next = message.id;
    }
    // A client without a token gets an answer even when there are no events, so that it has a
    // `next_batch` to send next time.
    if (events.empty() && in.request.to_device_since)
        return;
    extensions["to_device"] = {{"next_batch", std::to_string(next)}, {"events", std::move(events)}};
}

void add_e2ee_extension(json& extensions, const ExtensionInputs& in) {
    if (!in.request.e2ee)
        return;
    // The latest change of each user says whether they are changed or gone.
    std::map<std::string, bool> latest;
    // Later entries overwrite earlier ones, so the list must be in stream order: a user who
    // changed at 5 and left at 7 ends up only in `left`.
    for (const auto& change : in.user.device_list_changes)
        if (!in.base || change.stream > in.base->stream)
            latest[change.user_id] = change.left;
    json changed = json::array();
    json left = json::array();
    for (const auto& [user_id, gone] : latest)
        (gone ? left : changed).push_back(user_id);
    // A device without an entry is reported from a default `DeviceE2ee`; using `find` avoids
    // adding one to the map.
    static const DeviceE2ee no_keys;
    const auto keys = in.user.device_keys.find(in.session.device_id);
    const auto& device = keys == in.user.device_keys.end() ? no_keys : keys->second;
    const bool counts_changed = !in.base || device.counts_stream > in.base->stream;
    if (!counts_changed && changed.empty() && left.empty())
        return;
    json e2ee = {{"device_one_time_keys_count", one_time_key_counts(device)},
                 {"device_unused_fallback_key_types", unused_fallback_key_types(device)}};
    if (!changed.empty() || !left.empty())
        e2ee["device_lists"] = {{"changed", std::move(changed)}, {"left", std::move(left)}};
    extensions["e2ee"] = std::move(e2ee);
}

void add_account_data_extension(json& extensions, const ExtensionInputs& in,
                                const std::vector<ScopedRoom>& rooms) {
    if (!in.request.account_data.enabled)
        return;
    json global = json::array();
    for (const auto& [type, data] : in.user.account_data)
        if (!in.base || data.stream > in.base->stream)
            global.push_back({{"type", type}, {"content", data.content}});
    json per_room = json::object();
    // A room sent whole has no `since`, so its account data goes out even where it is older than
    // `in.base`.
    for (const auto& [room, since] : rooms) {
        const auto& room_id = room->room_id;
        const auto it = in.user.room_account_data.find(room_id);
        if (it == in.user.room_account_data.end())
            continue;
        json events = json::array();
        for (const auto& [type, data] : it->second)
            if (!since || data.stream > *since)
                events.push_back({{"type", type}, {"content", data.content}});
        if (!events.empty())
            per_room[room_id] = std::move(events);
    }
    if (global.empty() && per_room.empty())
        return;
    json out = json::object();
    if (!global.empty())
        out["global"] = std::move(global);
    if (!per_room.empty())
        out["rooms"] = std::move(per_room);
    extensions["account_data"] = std::move(out);
}

void add_receipts_extension(json& extensions, const ExtensionInputs& in,
                            const std::vector<ScopedRoom>& rooms) {
    if (!in.request.receipts.enabled)
        return;
    json per_room = json::object();
    for (const auto& [room, since] : rooms) {
        json content = json::object();
        for (const auto& [user_id, receipts] : room->receipts)
            for (const auto& [key, receipt] : receipts) {
                if (since && receipt.stream <= *since)
                    continue;
                // A private read receipt is shown only to the user it belongs to.
                if (key.first == "m.read.private" && user_id != in.session.user_id)
                    continue;
                json entry = {{"ts", receipt.ts}};
                if (receipt.thread_id)
                    entry["thread_id"] = *receipt.thread_id;
                content[receipt.event_id][key.first][user_id] = std::move(entry);
            }
        if (!content.empty())
            per_room[room->room_id] = {{"type", "m.receipt"}, {"content", std::move(content)}};
    }
    if (!per_room.empty())
        extensions["receipts"] = {{"rooms", std::move(per_room)}};
}

void add_typing_extension(json& extensions, const ExtensionInputs& in,
                          const std::vector<ScopedRoom>& rooms) {
    if (!in.request.typing.enabled)
        return;
    json per_room = json::object();
    for (const auto& [room, since] : rooms) {
        // For a room the client already has, a change is sent even when the list is now empty,
        // since that is how it learns that typing stopped. For a room sent whole, an empty list is
        // left out.
        const bool changed = since ? room->typing_stream > *since : !room->typing.empty();
        if (changed)
            per_room[room->room_id] = {{"type", "m.typing"},
                                       {"content", {{"user_ids", room->typing}}}};
    }
    if (!per_room.empty())
        extensions["typing"] = {{"rooms", std::move(per_room)}};
}
} // namespace pomeli::testing
