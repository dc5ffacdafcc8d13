// What the fixture homeserver keeps of each user's server-side key backups: the versions, the
// latest of which alone takes keys, and the encrypted room keys of each.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace pomeli::testing {

struct HomeserverState;

struct KeyBackupVersion {
    std::string algorithm{};
    nlohmann::json auth_data = nlohmann::json::object();
    // Room ID to session ID to the KeyBackupData as stored.
    std::map<std::string, std::map<std::string, nlohmann::json>> keys{};
    // Changes whenever the stored keys do, so a client can tell another one wrote meanwhile.
    std::uint64_t etag = 0;

    std::size_t count() const;
};

struct UserKeyBackups {
    std::map<std::uint64_t, KeyBackupVersion> versions{}; // live ones, by number
    std::set<std::uint64_t> deleted{};                    // deleting one again still succeeds
    std::uint64_t next_version = 1;

    // The newest live version, which alone takes keys.
    std::optional<std::uint64_t> latest() const;
};

UserKeyBackups& key_backups(HomeserverState& state, std::string_view user_id);

// Makes a new latest version, as POST /room_keys/version does; returns its number.
std::uint64_t create_key_backup(HomeserverState& state, std::string_view user_id,
                                std::string algorithm, nlohmann::json auth_data);

// Stores one key in `version` by the server's rule: a verified key wins over an unverified one,
// then the lower first message index, then the lower forwarded count. Whether it was taken.
bool put_backup_key(KeyBackupVersion& version, const std::string& room_id,
                    const std::string& session_id, nlohmann::json key_data);

} // namespace pomeli::testing
