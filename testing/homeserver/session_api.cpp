// Discovery and session endpoints of the fixture homeserver: what the server offers, password
// login with a user identifier, whoami and logout.
#include "testing/homeserver/client_api.hpp"

#include "testing/homeserver/homeserver_keys.hpp"
#include "testing/homeserver/homeserver_rooms.hpp"
#include "testing/homeserver/homeserver_state.hpp"
#include "testing/homeserver/matrix_json.hpp"
#include "testing/homeserver/router.hpp"

#include <algorithm>
#include <cctype>

namespace pomeli::testing {
namespace {

constexpr std::string_view client_v3 = "/_matrix/client/v3";

HttpResponse versions(RequestContext& context) {
    nlohmann::json features = nlohmann::json::object();
    for (const auto& [name, enabled] : context.state.unstable_features)
        features[name] = enabled;
    return json_response(
        200, {{"versions", context.state.versions}, {"unstable_features", std::move(features)}});
}

HttpResponse login_flows(RequestContext& context) {
    nlohmann::json flows = nlohmann::json::array();
    for (const auto& type : context.state.login_flows)
        flows.push_back({{"type", type}});
    return json_response(200, {{"flows", std::move(flows)}});
}

// The account of `user_id`, its local part matched without regard to case as servers match it
// (the accounts are registered with lowercase local parts).
auto find_account(HomeserverState& state, std::string_view user_id) {
    std::string folded(user_id);
    const auto end = std::min(folded.find(':'), folded.size());
    for (std::size_t i = 0; i < end; ++i)
        folded[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(folded[i])));
    return state.accounts.find(folded);
}

HttpResponse forbidden_login() {
    // One answer for an unknown user and a wrong password, so a login cannot probe accounts.
    return matrix_error(403, "M_FORBIDDEN", "Invalid username or password");
}

HttpResponse login(RequestContext& context) {
    auto& state = context.state;
    auto body = json_object_body(context.request);
    if (!body)
        return body.error();
    auto type = string_member(*body, "type");
    if (!type)
        return type.error();
    if (*type != "m.login.password" || std::find(state.login_flows.begin(), state.login_flows.end(),
                                                 *type) == state.login_flows.end())
        return matrix_error(400, "M_UNKNOWN", "Bad login type.");

    const auto identifier = body->find("identifier");
    if (identifier == body->end())
        return matrix_error(400, "M_MISSING_PARAM", "Missing parameter 'identifier'");
    if (!identifier->is_object())
        return matrix_error(400, "M_BAD_JSON", "'identifier' must be an object");
    auto identifier_type = string_member(*identifier, "type");
    if (!identifier_type)
        return identifier_type.error();
    if (*identifier_type != "m.id.user")
        return matrix_error(400, "M_UNKNOWN", "Unknown login identifier type");
    auto user = string_member(*identifier, "user");
    if (!user)
        return user.error();
    auto password = string_member(*body, "password");
    if (!password)
        return password.error();
    auto device_id = optional_string_member(*body, "device_id");
    if (!device_id)
        return device_id.error();
    auto display_name = optional_string_member(*body, "initial_device_display_name");
    if (!display_name)
        return display_name.error();

    // The identifier names the user by full ID or by local part alone, and a server finds the
    // account whatever the case of its local part.
    const auto account_it =
        find_account(state, user->starts_with('@') ? *user : state.user_id_for(*user));
    if (account_it == state.accounts.end() ||
        !state.password_matches(account_it->second, *password))
        return forbidden_login();
    auto& account = account_it->second;
    const std::string user_id = account.user_id;
    // Only once the password is right, so the answer tells nothing to someone who guesses.
    if (account.deactivated)
        return matrix_error(403, "M_USER_DEACTIVATED", "This account has been deactivated");

    const std::string device = device_id->value_or(state.new_device_id());
    if (device.empty())
        return matrix_error(400, "M_INVALID_PARAM", "'device_id' must not be empty");
    if (const auto existing = account.devices.find(device); existing != account.devices.end()) {
        // Logging in again on a known device replaces its token; the display name stays.
        std::erase_if(state.sessions, [&](const auto& entry) {
            return entry.second.user_id == user_id && entry.second.device_id == device;
        });
    } else {
        account.devices[device] = Device{device, *display_name};
    }
    // A server notes where and when it last saw a device; a login is the first sight of it.
    account.devices[device].last_seen_ip = "127.0.0.1";
    account.devices[device].last_seen_ts = now_ms(state);

    const std::string token = state.new_access_token();
    state.sessions[token] = Session{user_id, device};
    return json_response(200, {{"user_id", state.login_answer_user_id.value_or(user_id)},
                               {"access_token", token},
                               {"device_id", device}});
}

HttpResponse whoami(RequestContext& context) {
    const auto session = context.state.authenticate(context.request);
    if (!session)
        return session.error();
    nlohmann::json answer = {{"user_id", session->user_id}, {"device_id", session->device_id}};
    if (const auto& script = context.state.whoami_script) {
        if (script->user_id)
            answer["user_id"] = *script->user_id;
        if (script->device_id)
            answer["device_id"] = *script->device_id;
        if (script->omit_device_id)
            answer.erase("device_id");
    }
    return json_response(200, answer);
}

HttpResponse logout(RequestContext& context) {
    auto& state = context.state;
    const auto session = state.authenticate(context.request);
    if (!session)
        return session.error();
    // Logging out ends the device, and with it every token it had.
    std::erase_if(state.sessions, [&](const auto& entry) {
        return entry.second.user_id == session->user_id &&
               entry.second.device_id == session->device_id;
    });
    if (const auto account = state.accounts.find(session->user_id); account != state.accounts.end())
        account->second.devices.erase(session->device_id);
    forget_device_keys(state, session->user_id, session->device_id);
    state.logged_out.push_back(*session);
    return json_response(200, nlohmann::json::object());
}

} // namespace

void add_session_routes(Router& router) {
    const std::string v3(client_v3);
    router.add("GET", "/_matrix/client/versions", versions);
    router.add("GET", v3 + "/login", login_flows);
    router.add("POST", v3 + "/login", login);
    router.add("GET", v3 + "/account/whoami", whoami);
    router.add("POST", v3 + "/logout", logout);
}

void add_client_api(Router& router) {
    add_session_routes(router);
    add_room_routes(router);
    add_sliding_sync_routes(router);
    add_account_data_routes(router);
    add_push_rule_routes(router);
    add_profile_routes(router);
    add_history_routes(router);
    add_relation_routes(router);
    add_redaction_routes(router);
    add_key_routes(router);
    add_cross_signing_routes(router);
    add_device_routes(router);
    add_key_backup_routes(router);
    add_media_routes(router);
    add_directory_routes(router);
}

} // namespace pomeli::testing
