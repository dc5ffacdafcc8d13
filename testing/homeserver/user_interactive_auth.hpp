// User-interactive authentication on the fixture homeserver: the flows an endpoint that needs it
// offers, the challenge (401 with flows and a session) and the password stage, the one stage
// this server can complete.
#pragma once

#include "testing/homeserver/http_message.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli::testing {

struct HomeserverState;
struct Session;

struct AuthRules {
    // The flows a challenge offers, each a list of stage types.
    std::vector<std::vector<std::string>> flows = {{"m.login.password"}};
    // Asks for authentication even for the account's first cross-signing keys, as servers
    // older than Matrix 1.11 do.
    bool first_cross_signing_upload_needs_auth = false;
    // Answers even a right password with a fresh challenge, as a server that wants more does.
    bool challenge_again_after_password = false;
};

// One challenge handed out: whose it is and which operation it guards.
struct AuthSession {
    std::string user_id;
    std::string operation;
};

// Checks the `auth` member of `body` for `operation` ("delete_devices", …) of the session's
// user: nothing when it passed, else the answer to send: a 401 challenge (with M_FORBIDDEN and
// a new session after a wrong password) or a 400 for a malformed or unknown attempt.
std::optional<HttpResponse> check_user_interactive_auth(HomeserverState& state,
                                                        const Session& session,
                                                        const nlohmann::json& body,
                                                        std::string_view operation);

} // namespace pomeli::testing
