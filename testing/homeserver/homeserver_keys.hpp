// What the fixture homeserver keeps of each device's end-to-end encryption keys, and who hears
// of a change: every user sharing a joined room with the owner (and the owner's own devices)
// gets the owner in `device_lists.changed`, and `left` once no room is shared any more.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pomeli::testing {

struct HomeserverState;

struct DeviceE2ee {
    // As uploaded, without `unsigned`; nothing until the device uploads its identity keys.
    std::optional<nlohmann::json> device_keys{};
    // "<algorithm>:<key ID>" and the key, oldest upload first: claims hand them out in order.
    std::vector<std::pair<std::string, nlohmann::json>> one_time_keys{};
    // Algorithms the device ever uploaded one-time keys for, so an exhausted one reports 0
    // instead of vanishing from the counts (a client reads a missing count as "unchanged").
    std::set<std::string> one_time_algorithms{};
    struct Fallback {
        std::string key_id; // "<algorithm>:<key ID>"
        nlohmann::json key;
        bool used = false;
    };
    std::map<std::string, Fallback> fallback_keys{}; // by algorithm
    // Stream position of the last change to the counts or the unused fallback types.
    std::uint64_t counts_stream = 0;
    // Signatures others uploaded for these keys ({user: {key ID: signature}}), kept apart so
    // that the device uploading its keys again does not drop them.
    nlohmann::json added_signatures = nlohmann::json::object();
};

// The account's cross-signing keys as uploaded; the signatures uploaded later for the master
// key are kept apart as a device's are.
struct CrossSigningE2ee {
    std::optional<nlohmann::json> master_key{};
    std::optional<nlohmann::json> self_signing_key{};
    std::optional<nlohmann::json> user_signing_key{};
    nlohmann::json master_signatures = nlohmann::json::object();
};

// The public key of a cross-signing key object (its one "ed25519:<key>" entry); empty when it
// has not exactly one.
std::string cross_signing_public_key(const nlohmann::json& key);

// `object` with `added` merged into its `signatures`.
nlohmann::json with_signatures(nlohmann::json object, const nlohmann::json& added);

// Users other than `user_id` joined to a room `user_id` is joined to.
std::set<std::string> users_sharing_a_room(const HomeserverState& state, std::string_view user_id);

// Tells the owner and everyone sharing a room with them that the owner's devices changed.
void announce_device_change(HomeserverState& state, std::string_view user_id);

// After `user_id`'s membership moved into or out of "join": users newly sharing a room with
// them and they hear of each other as changed, users no longer sharing any as left.
void announce_shared_rooms_change(HomeserverState& state, std::string_view user_id,
                                  const std::set<std::string>& sharing_before);

// A device ended (logout, deactivation): its keys go, and if it had identity keys the users
// who may have encrypted for it hear of the change.
void forget_device_keys(HomeserverState& state, std::string_view user_id,
                        std::string_view device_id);

// {"<algorithm>": count} of the device's unclaimed one-time keys.
nlohmann::json one_time_key_counts(const DeviceE2ee& keys);
// The algorithms whose fallback key nobody claimed yet.
nlohmann::json unused_fallback_key_types(const DeviceE2ee& keys);

} // namespace pomeli::testing
