// The account's devices on the fixture homeserver: the list with what the server saw of each,
// one device, renaming, and deleting devices behind user-interactive authentication, which ends
// their sessions and removes their keys.
#include "testing/homeserver/client_api.hpp"

#include "testing/homeserver/homeserver_keys.hpp"
#include "testing/homeserver/homeserver_state.hpp"
#include "testing/homeserver/matrix_json.hpp"
#include "testing/homeserver/router.hpp"
#include "testing/homeserver/user_interactive_auth.hpp"

#include <algorithm>

namespace pomeli::testing {
namespace {

using nlohmann::json;

// The requests name only a device, never a user: each lookup is made in the account of the
// session's user, so another user's device is answered as not found. A device leaves traces in
// three places, the account's device list, the sessions and the user's device keys, and deletion
// has to clear all three. Renaming touches the list and announces the change when the device has
// published keys.
const std::string v3 = "/_matrix/client/v3";

// Values the server does not have are left out of the answer rather than sent as null.
json device_json(const Device& device) {
    json out = {{"device_id", device.device_id}};
    if (device.display_name)
        out["display_name"] = *device.display_name;
    if (device.last_seen_ip)
        out["last_seen_ip"] = *device.last_seen_ip;
    if (device.last_seen_ts)
        out["last_seen_ts"] = *device.last_seen_ts;
    return out;
}

HttpResponse not_found() {
    return matrix_error(404, "M_NOT_FOUND", "Device not found");
}

HttpResponse list_devices(RequestContext& context) {
    const auto session = context.state.authenticate(context.request);
    if (!session)
        return session.error();
    json devices = json::array();
    // A user without an account entry gets an empty list instead of an error.
    if (const auto account = context.state.accounts.find(session->user_id);
        account != context.state.accounts.end())
        for (const auto& [id, device] : account->second.devices)
            devices.push_back(device_json(device));
    return json_response(200, {{"devices", std::move(devices)}});
}

// Gives nullptr for an unknown account as well as an unknown device, so callers have one case to
// handle. The pointer leads into the account's map and ends with the device's entry.
Device* find_device(HomeserverState& state, const std::string& user_id,
                    const std::string& device_id) {
    const auto account = state.accounts.find(user_id);
    if (account == state.accounts.end())
        return nullptr;
    const auto device = account->second.devices.find(device_id);
    return device == account->second.devices.end() ? nullptr : &device->second;
}

HttpResponse get_device(RequestContext& context) {
    const auto session = context.state.authenticate(context.request);
    if (!session)
        return session.error();
    const auto* device = find_device(context.state, session->user_id, context.params["deviceId"]);
    return device ? json_response(200, device_json(*device)) : not_found();
}

HttpResponse rename_device(RequestContext& context) {
    auto& state = context.state;
    const auto session = state.authenticate(context.request);
    if (!session)
        return session.error();
    const auto body = json_object_body(context.request);
    if (!body)
        return body.error();
    const auto name = optional_string_member(*body, "display_name");
    if (!name)
        return name.error();
    // Looked up even when the body has no "display_name", so an unknown device is a 404 in either
    // case, while a known one is left unchanged with a 200.
    auto* device = find_device(state, session->user_id, context.params["deviceId"]);
    if (device == nullptr)
        return not_found();
    // The same name again changes nothing and announces nothing. A device that had no name yet
    // differs from any given one, even an empty string.
    if (*name && device->display_name != *name) {
        device->display_name = **name;
        // The name is part of what a key query shows of the device.
        const auto& keys = user_data(state, session->user_id).device_keys;
        // A device may be in the list without having uploaded keys; it is then renamed without an
        // announcement.
        if (const auto it = keys.find(device->device_id);
            it != keys.end() && it->second.device_keys)
            announce_device_change(state, session->user_id);
    }
    return json_response(200, json::object());
}

HttpResponse delete_devices(RequestContext& context) {
    auto& state = context.state;
    const auto session = state.authenticate(context.request);
    if (!session)
        return session.error();
    const auto body = json_object_body(context.request);
    if (!body)
        return body.error();
    // The list is checked before authentication, so a malformed request fails at once and not
    // after the user has confirmed it. An empty array passes, still needs authentication and then
    // deletes nothing.
    const auto devices = body->find("devices");
    if (devices == body->end())
        return matrix_error(400, "M_MISSING_PARAM", "Missing parameter 'devices'");
    if (!devices->is_array() ||
        !std::ranges::all_of(*devices, [](const json& id) { return id.is_string(); }))
        return matrix_error(400, "M_BAD_JSON", "'devices' must be an array of strings");
    if (auto refused = check_user_interactive_auth(state, *session, *body, "delete_devices"))
        return std::move(*refused);

    const auto account = state.accounts.find(session->user_id);
    for (const auto& id_json : *devices) {
        // An ID listed twice is covered by the same rule: the second time, erase finds nothing and
        // the loop moves on.
        const auto id = id_json.get<std::string>();
        // A device that does not exist is already gone: deleting it succeeds.
        if (account == state.accounts.end() || account->second.devices.erase(id) == 0)
            continue;
        // Matches both user and device, because another user may have a device with the same ID.
        // If the request comes from a device in the list, its own session ends here too.
        std::erase_if(state.sessions, [&](const auto& entry) {
            return entry.second.user_id == session->user_id && entry.second.device_id == id;
        });
        // Reached only for a device that was in the account's list, so an unknown ID leaves the
        // stored keys untouched.
        forget_device_keys(state, session->user_id, id);
    }
    return json_response(200, json::object());
}

} // namespace

// Deletion is a POST with a list of IDs, so removing a single device is a list of one.
void add_device_routes(Router& router) {
    router.add("GET", v3 + "/devices", list_devices);
    router.add("GET", v3 + "/devices/{deviceId}", get_device);
    router.add("PUT", v3 + "/devices/{deviceId}", rename_device);
    router.add("POST", v3 + "/delete_devices", delete_devices);
}

} // namespace pomeli::testing
