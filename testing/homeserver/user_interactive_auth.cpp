// The fixture homeserver's user-interactive authentication.
#include "testing/homeserver/user_interactive_auth.hpp"

#include "testing/homeserver/homeserver_state.hpp"
#include "testing/homeserver/matrix_json.hpp"

#include <algorithm>

namespace pomeli::testing {
namespace {

using nlohmann::json;

// Each call stores a new session under a fresh id, tied to this user and operation, so the id in
// the answer is good only for a later attempt by the same user at the same operation.
HttpResponse challenge(HomeserverState& state, const Session& session, std::string_view operation,
                       bool after_wrong_password) {
    std::string id = "uia_" + state.new_access_token();
    state.auth_sessions[id] = AuthSession{session.user_id, std::string(operation)};
    json flows = json::array();
    for (const auto& stages : state.auth_rules.flows)
        flows.push_back({{"stages", stages}});
    json body = {{"flows", std::move(flows)}, {"params", json::object()}, {"session", id}};
    if (after_wrong_password) {
        body["errcode"] = "M_FORBIDDEN";
        body["error"] = "Invalid password";
        body["completed"] = json::array();
    }
    return json_response(401, body);
}

// Looks for a flow whose only stage is the password: {"m.login.password"} counts, while a flow
// that pairs it with a second stage does not, since one password could not complete it.
bool offers_password_alone(const AuthRules& rules) {
    return std::ranges::any_of(rules.flows, [](const auto& stages) {
        return stages.size() == 1 && stages.front() == "m.login.password";
    });
}

} // namespace

// An empty result is the one way to pass; every other path returns the response to send in place
// of doing the operation.
std::optional<HttpResponse> check_user_interactive_auth(HomeserverState& state,
                                                        const Session& session, const json& body,
                                                        std::string_view operation) {
    const auto auth = body.find("auth");
    if (auth == body.end())
        return challenge(state, session, operation, false);
    if (!auth->is_object())
        return matrix_error(400, "M_BAD_JSON", "'auth' must be an object");
    const auto id = string_member(*auth, "session");
    if (!id)
        return id.error();
    const auto open = state.auth_sessions.find(*id);
    // A mismatch returns before the erase below, so an id sent for the wrong operation gets a 400
    // and stays open for the right one.
    if (open == state.auth_sessions.end() || open->second.user_id != session.user_id ||
        open->second.operation != operation)
        return matrix_error(400, "M_UNKNOWN", "Unknown authentication session");
    // A session answers one attempt: a retry gets a challenge of its own.
    state.auth_sessions.erase(open);

    // The session is already spent here, so even a 400 for a malformed attempt means the client
    // needs a new challenge.
    const auto type = string_member(*auth, "type");
    if (!type)
        return type.error();
    if (*type != "m.login.password" || !offers_password_alone(state.auth_rules))
        return challenge(state, session, operation, false);
    const auto identifier = auth->find("identifier");
    if (identifier == auth->end() || !identifier->is_object() ||
        identifier->value("type", "") != "m.id.user")
        return matrix_error(400, "M_BAD_JSON", "'identifier' must be an m.id.user identifier");
    const auto user = string_member(*identifier, "user");
    if (!user)
        return user.error();
    // A bare localpart is expanded to a full user ID so that both spellings compare equal to the
    // session's user.
    const std::string user_id = user->starts_with('@') ? *user : state.user_id_for(*user);
    const auto password = string_member(*auth, "password");
    if (!password)
        return password.error();
    // The account is looked up by the session's user, and naming another user gets the same answer
    // as a wrong password.
    const auto account = state.accounts.find(session.user_id);
    if (user_id != session.user_id || account == state.accounts.end() ||
        !state.password_matches(account->second, *password))
        return challenge(state, session, operation, true);
    // With this rule set no attempt ever passes.
    if (state.auth_rules.challenge_again_after_password)
        return challenge(state, session, operation, false);
    return std::nullopt;
}

} // namespace pomeli::testing
