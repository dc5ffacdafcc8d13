// Device keys of the fixture homeserver and the device list changes they cause.
#include "testing/homeserver/homeserver_keys.hpp"

#include "testing/homeserver/homeserver_rooms.hpp"
#include "testing/homeserver/homeserver_state.hpp"

namespace pomeli::testing {

using nlohmann::json;

// Works out who needs to hear about changed device keys and reads a device's or account's stored
// key records. The walk over joined rooms below is the base: announcements ask it for the people
// who share a room now and queue one entry per person through mark_device_list_change. A
// membership change must compare the set taken before it with the set after, so that caller has to
// collect the first set before storing the event. The remaining functions are pure readers or
// mergers of key JSON and leave the state alone.
std::set<std::string> users_sharing_a_room(const HomeserverState& state, std::string_view user_id) {
    std::set<std::string> out;
    for (const auto& [room_id, room] : state.data.rooms) {
        if (room.membership_of(user_id) != "join")
            continue;
        for (const auto& [key, index] : room.state) {
            if (key.first != "m.room.member" || key.second == user_id)
                continue;
            if (string_in(room.events[index].event["content"], "membership") == "join")
                out.insert(key.second);
        }
    }
    return out;
}

void announce_device_change(HomeserverState& state, std::string_view user_id) {
    mark_device_list_change(state, user_id, user_id, false);
    for (const auto& other : users_sharing_a_room(state, user_id))
        mark_device_list_change(state, other, user_id, false);
}

// With sharing_before {bob, carol} and {bob, dan} now, dan and the user get each other as changed,
// carol and the user get each other as left, and bob hears nothing.
void announce_shared_rooms_change(HomeserverState& state, std::string_view user_id,
                                  const std::set<std::string>& sharing_before) {
    const auto sharing_now = users_sharing_a_room(state, user_id);
    for (const auto& other : sharing_now)
        if (!sharing_before.contains(other)) {
            mark_device_list_change(state, other, user_id, false);
            mark_device_list_change(state, user_id, other, false);
        }
    for (const auto& other : sharing_before)
        if (!sharing_now.contains(other)) {
            mark_device_list_change(state, other, user_id, true);
            mark_device_list_change(state, user_id, other, true);
        }
}

void forget_device_keys(HomeserverState& state, std::string_view user_id,
                        std::string_view device_id) {
    const auto user = state.data.users.find(user_id);
    if (user == state.data.users.end())
        return;
    auto& devices = user->second.device_keys;
    const auto device = devices.find(std::string(device_id));
    if (device == devices.end())
        return;
    // Read before the erase, which destroys the record. A device that never uploaded identity keys
    // was not known to others, so nobody is told.
    const bool had_identity = device->second.device_keys.has_value();
    devices.erase(device);
    if (had_identity)
        announce_device_change(state, user_id);
}

json one_time_key_counts(const DeviceE2ee& keys) {
    json counts = json::object();
    for (const auto& algorithm : keys.one_time_algorithms)
        counts[algorithm] = 0;
    for (const auto& [key_id, key] : keys.one_time_keys) {
        // The algorithm is the part before the first colon. It must already be in
        // one_time_algorithms: the loop above seeds the number, and get<int>() would throw on a
        // freshly made null.
        auto& count = counts[key_id.substr(0, key_id.find(':'))];
        count = count.get<int>() + 1;
    }
    return counts;
}

json unused_fallback_key_types(const DeviceE2ee& keys) {
    json types = json::array();
    for (const auto& [algorithm, fallback] : keys.fallback_keys)
        if (!fallback.used)
            types.push_back(algorithm);
    return types;
}

std::string cross_signing_public_key(const json& key) {
    const auto keys = key.find("keys");
    if (keys == key.end() || !keys->is_object() || keys->size() != 1)
        return {};
    const auto entry = keys->begin();
    const std::string& key_id = entry.key();
    const auto& value = entry.value();
    // The prefix is 8 characters long, so "ed25519:abc" must map to "abc"; a bare "ed25519:" is
    // refused as an empty key.
    if (!key_id.starts_with("ed25519:") || !value.is_string() ||
        value.get<std::string>() != key_id.substr(8) || key_id.size() == 8)
        return {};
    return value.get<std::string>();
}

json with_signatures(json object, const json& added) {
    if (added.empty())
        return object;
    if (!object.contains("signatures") || !object["signatures"].is_object())
        object["signatures"] = json::object();
    // Merges per user and key ID: an added signature replaces one under the same pair, and the
    // others in the object stay.
    for (const auto& [user, signatures] : added.items())
        for (const auto& [key_id, signature] : signatures.items())
            object["signatures"][user][key_id] = signature;
    return object;
}

} // namespace pomeli::testing
