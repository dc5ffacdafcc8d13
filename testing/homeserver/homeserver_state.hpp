// Everything the fixture homeserver remembers, kept in memory behind the server's one mutex:
// accounts, their devices, access tokens, and what the versions and login documents offer.
#pragma once

#include "testing/homeserver/homeserver_backup.hpp"
#include "testing/homeserver/homeserver_media.hpp"
#include "testing/homeserver/homeserver_rooms.hpp"
#include "testing/homeserver/http_message.hpp"
#include "testing/homeserver/user_interactive_auth.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli::testing {

struct Device {
    std::string device_id{};
    std::optional<std::string> display_name{};
    std::optional<std::string> last_seen_ip{};
    std::optional<std::int64_t> last_seen_ts{};
};

struct Account {
    std::string user_id{};
    // Only a digest of the password is kept, so a state dump in a failing test shows none.
    std::array<std::uint8_t, 32> password_digest{};
    std::map<std::string, Device, std::less<>> devices{};
    // A deactivated account keeps its password but can no longer log in.
    bool deactivated = false;
};

// Who an access token belongs to.
struct Session {
    std::string user_id{};
    std::string device_id{};
};

// How whoami answers instead of the truth, for tests of a client's session check.
struct WhoamiScript {
    std::optional<std::string> user_id{};   // names this user instead of the token's
    std::optional<std::string> device_id{}; // names this device instead of the token's
    bool omit_device_id = false;            // sends no device ID at all
};

struct HomeserverState {
    std::string server_name;
    std::vector<std::string> versions;
    std::map<std::string, bool> unstable_features;
    std::vector<std::string> login_flows;

    std::map<std::string, Account, std::less<>> accounts; // by user ID
    std::map<std::string, Session, std::less<>> sessions; // by access token
    // Every device a logout ended, oldest first.
    std::vector<Session> logged_out;
    std::optional<WhoamiScript> whoami_script;
    // Names this user in every login answer instead of the one who signed in; the token and
    // the device stay theirs, as with a server that misanswers.
    std::optional<std::string> login_answer_user_id;
    // What user-interactive authentication asks for, and the challenges still open.
    AuthRules auth_rules;
    std::map<std::string, AuthSession, std::less<>> auth_sessions; // by session ID

    RoomsData data;
    MediaData media;
    std::map<std::string, UserKeyBackups, std::less<>> backups; // by user ID
    // Runs `work` on the server's thread after `delay`, with the state's mutex held. Unset in
    // a state that no server runs (then long polls simply time out with their request).
    std::function<void(std::chrono::milliseconds delay, std::function<void()> work)> run_after;

    // "@localpart:server_name".
    std::string user_id_for(std::string_view localpart) const;
    // Adds the account, or replaces the password of an existing one. Returns the user ID.
    std::string register_user(std::string_view localpart, std::string_view password);
    bool password_matches(const Account& account, std::string_view password) const;
    // Marks the account deactivated and ends its sessions and devices, as a homeserver does.
    // False when there is no such account.
    bool deactivate_user(std::string_view user_id);

    std::string new_access_token() const;
    std::string new_device_id() const;

    // The session of the request's access token (the Authorization bearer token, or the
    // older access_token query parameter), or the 401 a homeserver answers: M_MISSING_TOKEN
    // without one, M_UNKNOWN_TOKEN for one it does not know.
    std::expected<Session, HttpResponse> authenticate(const HttpRequest& request) const;
};

} // namespace pomeli::testing
