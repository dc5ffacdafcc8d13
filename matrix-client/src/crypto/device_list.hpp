// The device lists of the users the machine tracks: which lists are outdated, and each user's
// devices as checked from `/keys/query`. A device keeps the keys it was first seen with: an answer
// that puts other keys under the same device ID is refused, since only a server (or someone who
// took it over) can make that happen. A device that leaves a list is kept aside by its keys, so the
// messages it sent before can still be told from ones no device of the sender ever had. The
// crypto area's own header.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/crypto/olm_machine.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli::mx {

class CryptoStore;

enum class DeviceRefusal : std::uint8_t {
    malformed,     // members missing or of the wrong type
    wrong_ids,     // `user_id` or `device_id` not the ones it was listed under
    bad_signature, // not signed by its own Ed25519 key
    keys_changed,  // a device we know, with other keys
};

// Reads and checks one published device keys object listed under `user_id` and `device_id`.
std::expected<DeviceKeys, DeviceRefusal>
read_device_keys(const nlohmann::json& keys, std::string_view user_id, std::string_view device_id);

class DeviceLists {
  public:
    // Failures: the store's.
    static std::expected<DeviceLists, Error> load(const CryptoStore& store);

    bool is_tracked(const std::string& user_id) const { return tracked_.contains(user_id); }
    std::set<std::string> outdated_users() const;
    // Bumped whenever a user's list is marked outdated: a query answer that left before the
    // change must not mark the list current.
    std::uint64_t generation(const std::string& user_id) const;

    // Users not yet tracked start outdated.
    std::expected<void, Error> track(CryptoStore& store, const std::vector<std::string>& user_ids);
    // Tracked users among these become outdated.
    std::expected<void, Error> mark_changed(CryptoStore& store,
                                            const std::vector<std::string>& user_ids);
    // These users share no encrypted room with us any more: no longer tracked, their devices
    // moved to those that left.
    std::expected<void, Error> mark_left(CryptoStore& store,
                                         const std::vector<std::string>& user_ids);

    // A query answer for one user: its checked devices replace the stored ones (a device gone from
    // the answer was deleted), a device whose keys changed keeps its old keys, and the list is
    // current unless it changed again since `generation`; a device gone from the answer joins
    // those that left. The refused devices by ID.
    std::expected<std::map<std::string, DeviceRefusal>, Error>
    apply_query(CryptoStore& store, const std::string& user_id,
                const std::map<std::string, nlohmann::json>& devices, std::uint64_t generation);

    std::expected<std::vector<DeviceKeys>, Error> devices_of(const CryptoStore& store,
                                                             const std::string& user_id) const;
    // The device `user_id` once had with `curve25519`, seen checked in a query answer and gone
    // from the list since (signed out, or the user untracked). Failures: the store's.
    std::expected<std::optional<DeviceKeys>, Error>
    departed_device(const CryptoStore& store, const std::string& user_id,
                    std::string_view curve25519) const;

  private:
    std::expected<void, Error> save_tracked(CryptoStore& store) const;

    std::map<std::string, bool> tracked_; // user ID to outdated
    std::map<std::string, std::uint64_t> generations_;
};

} // namespace pomeli::mx
