// Device lists kept in the crypto store: one record listing the tracked users, one per user with
// its devices, and one per user with the devices that left its list.
#include "matrix-client/src/crypto/device_list.hpp"

#include "matrix-client/src/core/json_limits.hpp"
#include "matrix-client/src/core/json_values.hpp"
#include "matrix-client/src/crypto/olm_account.hpp"
#include "matrix-client/src/store/crypto_store.hpp"

#include <algorithm>
#include <cstddef>
#include <span>

namespace pomeli::mx {
namespace {

using nlohmann::json;

// Checks published device keys and keeps them in the crypto store as JSON objects. An answer for
// one user goes through read_device_keys, is compared with the stored record in apply_query and
// then replaces it; devices that drop out are written to the departed record first, so a failure
// between the two writes loses none. The tracked map is rewritten whole when a flag or its
// membership changes, while the generation counters live in memory alone. A caller reads a user's
// generation before it sends a query and hands that number to apply_query with the answer.
constexpr std::string_view tracked_key = "devices.tracked";

// The character after "devices" is a colon here and a dot in the other two kinds of key, so no
// user ID can make this key collide with the tracked list or a departed record.
std::string devices_key(std::string_view user_id) {
    return "devices:" + std::string(user_id);
}

std::string departed_key(std::string_view user_id) {
    return "devices.departed:" + std::string(user_id);
}

// A server could add and drop devices of a user without end to grow the record; past this many
// the earliest to leave go first, which costs no more than forgetting them did.
constexpr std::size_t most_departed = 1024;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// An absent record is an empty optional, while one that does not parse or is not an object fails
// as store_damaged. Callers can thus use items() and find() on a value they get without checking
// its type.
std::expected<std::optional<json>, Error> load_json(const CryptoStore& store,
                                                    std::string_view key) {
    auto value = store.get(key);
    if (!value)
        return std::unexpected(std::move(value.error()));
    if (!*value)
        return std::nullopt;
    auto parsed = parse_json_limited((*value)->view());
    if (!parsed || !parsed->is_object())
        return std::unexpected(Error::make(ErrorKind::store_damaged, "unreadable crypto record"));
    return std::move(*parsed);
}

std::expected<void, Error> save_json(CryptoStore& store, std::string_view key, const json& value) {
    // The string from dump() is a temporary that lives to the end of this full expression, so the
    // borrowed bytes last through put; a span kept in a variable first would dangle.
    return store.put(key, bytes_of(value.dump()));
}

// The pointer leads into `object` and is good only while that value lives unchanged. Null covers
// both an absent member and one of another type.
const std::string* string_member(const json& object, std::string_view key) {
    const auto* value = json_member(object, key);
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Holds no IDs: the device ID is the member name the record is stored under, and the user ID is
// part of the store key. device_from_record takes both as arguments to put them back.
json device_record(const DeviceKeys& device) {
    json out = {{"curve25519", device.curve25519},
                {"ed25519", device.ed25519},
                {"algorithms", device.algorithms}};
    if (device.display_name)
        out["display_name"] = *device.display_name;
    return out;
}

// Does not check the signature again, since a record gets into the store only after
// read_device_keys accepted the device. A record without both keys and an algorithms array gives
// nullopt.
std::optional<DeviceKeys> device_from_record(const std::string& user_id,
                                             const std::string& device_id, const json& record) {
    const auto* curve = string_member(record, "curve25519");
    const auto* ed = string_member(record, "ed25519");
    const auto* algorithms = json_member(record, "algorithms");
    if (curve == nullptr || ed == nullptr || algorithms == nullptr || !algorithms->is_array())
        return std::nullopt;
    DeviceKeys device{user_id, device_id, *curve, *ed, {}, std::nullopt, true};
    for (const auto& algorithm : *algorithms)
        if (algorithm.is_string())
            device.algorithms.push_back(algorithm.get<std::string>());
    if (const auto* name = string_member(record, "display_name"))
        device.display_name = *name;
    return device;
}

// Adds the devices of `gone` (device ID to stored record) to the user's departed ones, in the order
// they left. A key kept already stays with the device it was first kept for.
std::expected<void, Error> keep_departed(CryptoStore& store, const std::string& user_id,
                                         const json& gone) {
    if (gone.empty())
        return {};
    auto stored = load_json(store, departed_key(user_id));
    if (!stored)
        return std::unexpected(std::move(stored.error()));
    json record = stored->value_or(json::object());
    // operator[] adds a null member when there is none, and the check below turns that, or a value
    // of another type, into an empty array.
    json& departed = record["devices"];
    if (!departed.is_array())
        departed = json::array();
    bool added = false;
    // nlohmann's default object is sorted, so devices that leave in the same call are appended by
    // device ID; between calls the array follows the order of leaving.
    for (const auto& [device_id, fields] : gone.items()) {
        const auto* curve = string_member(fields, "curve25519");
        // Duplicates are judged by the Curve25519 key alone, because departed_device looks entries
        // up by it. A device ID that leaves twice with different keys gets two entries.
        if (curve == nullptr || std::ranges::any_of(departed, [&](const json& kept) {
                const auto* kept_curve = string_member(kept, "curve25519");
                return kept_curve != nullptr && *kept_curve == *curve;
            }))
            continue;
        json entry = fields;
        entry["device_id"] = device_id;
        departed.push_back(std::move(entry));
        added = true;
    }
    if (!added)
        return {};
    // New entries go to the end, so the oldest are in front: with 1030 entries the first 6 are
    // erased and 1024 remain.
    if (departed.size() > most_departed)
        departed.erase(departed.begin(), departed.begin() + static_cast<std::ptrdiff_t>(
                                                                departed.size() - most_departed));
    return save_json(store, departed_key(user_id), record);
}

} // namespace

// Checks shape, then IDs, then signature, and the first failure names the refusal. It never looks
// at the store: whether the keys match those seen before is decided in apply_query.
std::expected<DeviceKeys, DeviceRefusal>
read_device_keys(const json& keys, std::string_view user_id, std::string_view device_id) {
    const auto* user = string_member(keys, "user_id");
    const auto* device = string_member(keys, "device_id");
    const auto* algorithms = json_member(keys, "algorithms");
    const auto* key_map = json_member(keys, "keys");
    if (user == nullptr || device == nullptr || algorithms == nullptr || !algorithms->is_array() ||
        key_map == nullptr || !key_map->is_object())
        return std::unexpected(DeviceRefusal::malformed);
    // The signature covers the IDs inside the object, so a genuine object of another device would
    // still verify; only this comparison ties it to the place it was listed under.
    if (*user != user_id || *device != device_id)
        return std::unexpected(DeviceRefusal::wrong_ids);
    const std::string id(device_id);
    const auto* curve = string_member(*key_map, "curve25519:" + id);
    const auto* ed = string_member(*key_map, "ed25519:" + id);
    if (curve == nullptr || ed == nullptr || curve->empty() || ed->empty())
        return std::unexpected(DeviceRefusal::malformed);
    // The key that verifies comes from the object itself, so this shows that the holder of that
    // key signed these members together. Who the holder is stays open until the device is
    // verified.
    if (!signature_verifies(keys, user_id, "ed25519:" + id, *ed))
        return std::unexpected(DeviceRefusal::bad_signature);

    DeviceKeys out{std::string(user_id), id, *curve, *ed, {}, std::nullopt, true};
    for (const auto& algorithm : *algorithms)
        if (algorithm.is_string())
            out.algorithms.push_back(algorithm.get<std::string>());
    // Matrix signing leaves `unsigned` out of the signed JSON, so the name can be changed without
    // breaking the signature and proves nothing about the device.
    if (const auto* unsigned_part = json_member(keys, "unsigned"))
        if (const auto* name = string_member(*unsigned_part, "device_display_name"))
            out.display_name = *name;
    return out;
}

std::expected<DeviceLists, Error> DeviceLists::load(const CryptoStore& store) {
    auto record = load_json(store, tracked_key);
    if (!record)
        return std::unexpected(std::move(record.error()));
    DeviceLists lists;
    // No record leaves the lists empty, and a member that is not a boolean is skipped, which
    // leaves that user untracked.
    if (*record)
        for (const auto& [user, outdated] : (*record)->items())
            if (outdated.is_boolean())
                lists.tracked_[user] = outdated.get<bool>();
    return lists;
}

std::set<std::string> DeviceLists::outdated_users() const {
    std::set<std::string> out;
    for (const auto& [user, outdated] : tracked_)
        if (outdated)
            out.insert(user);
    return out;
}

// 0 means the counter has not moved since this object was loaded. The number means something only
// when compared with one from the same object.
std::uint64_t DeviceLists::generation(const std::string& user_id) const {
    auto found = generations_.find(user_id);
    return found == generations_.end() ? 0 : found->second;
}

std::expected<void, Error> DeviceLists::save_tracked(CryptoStore& store) const {
    json record = json::object();
    for (const auto& [user, outdated] : tracked_)
        record[user] = outdated;
    return save_json(store, tracked_key, record);
}

std::expected<void, Error> DeviceLists::track(CryptoStore& store,
                                              const std::vector<std::string>& user_ids) {
    bool changed = false;
    // emplace leaves an existing entry alone, so tracking a user again neither makes a current
    // list outdated nor moves its generation.
    for (const auto& user : user_ids)
        if (tracked_.emplace(user, true).second) {
            ++generations_[user];
            changed = true;
        }
    return changed ? save_tracked(store) : std::expected<void, Error>{};
}

std::expected<void, Error> DeviceLists::mark_changed(CryptoStore& store,
                                                     const std::vector<std::string>& user_ids) {
    bool changed = false;
    for (const auto& user : user_ids) {
        auto found = tracked_.find(user);
        if (found == tracked_.end())
            continue;
        // Moves even when the list is outdated already, since a query may be under way: sent at
        // generation 3, its answer must not clear the flag once a further change has made it 4.
        ++generations_[user];
        if (!found->second) {
            found->second = true;
            changed = true;
        }
    }
    return changed ? save_tracked(store) : std::expected<void, Error>{};
}

std::expected<void, Error> DeviceLists::mark_left(CryptoStore& store,
                                                  const std::vector<std::string>& user_ids) {
    bool changed = false;
    for (const auto& user : user_ids) {
        if (tracked_.erase(user) == 0)
            continue;
        // The counter outlives the tracking. If the user leaves and is tracked again while a query
        // is out, the old answer carries a smaller number and cannot mark the new list current.
        ++generations_[user];
        changed = true;
        auto known = load_json(store, devices_key(user));
        if (!known)
            return std::unexpected(std::move(known.error()));
        // Copied to the departed record before the removal below, so a failure between the two
        // leaves the devices stored twice rather than nowhere.
        if (*known)
            if (auto kept = keep_departed(store, user, **known); !kept)
                return kept;
        if (auto removed = store.remove(devices_key(user)); !removed)
            return removed;
    }
    return changed ? save_tracked(store) : std::expected<void, Error>{};
}

std::expected<std::map<std::string, DeviceRefusal>, Error>
DeviceLists::apply_query(CryptoStore& store, const std::string& user_id,
                         const std::map<std::string, json>& devices, std::uint64_t generation) {
    auto stored = load_json(store, devices_key(user_id));
    if (!stored)
        return std::unexpected(std::move(stored.error()));
    const json known = stored->value_or(json::object());

    std::map<std::string, DeviceRefusal> refused;
    // Built from nothing: a known device that the loop does not copy in counts as gone afterwards.
    json record = json::object();
    for (const auto& [device_id, keys] : devices) {
        auto device = read_device_keys(keys, user_id, device_id);
        if (!device) {
            refused.emplace(device_id, device.error());
            // What we knew of it stays: a malformed or forged answer must not make a device
            // disappear any more than it may change it.
            if (auto old = known.find(device_id); old != known.end())
                record[device_id] = *old;
            continue;
        }
        // Both keys must equal the stored ones. A stored record that lacks either counts as a
        // mismatch too, and the old record is kept as it is.
        if (auto old = known.find(device_id); old != known.end()) {
            const auto* curve = string_member(*old, "curve25519");
            const auto* ed = string_member(*old, "ed25519");
            if (curve == nullptr || ed == nullptr || *curve != device->curve25519 ||
                *ed != device->ed25519) {
                refused.emplace(device_id, DeviceRefusal::keys_changed);
                record[device_id] = *old;
                continue;
            }
        }
        // For a known device this stores the same keys again, but the algorithms and display name
        // follow the newest answer.
        record[device_id] = device_record(*device);
    }
    // Refused devices that were known are in `record` already, so only those absent from the
    // answer land here. With A, B and C known and an answer of a good A and a badly signed B,
    // `gone` holds just C.
    json gone = json::object();
    for (const auto& [device_id, fields] : known.items())
        if (!record.contains(device_id))
            gone[device_id] = fields;
    if (auto kept = keep_departed(store, user_id, gone); !kept)
        return std::unexpected(std::move(kept.error()));
    if (auto saved = save_json(store, devices_key(user_id), record); !saved)
        return std::unexpected(std::move(saved.error()));
    // Comes after the devices are stored, so a failed write above leaves the user outdated.
    // Refused devices do not hold the flag back.
    if (auto found = tracked_.find(user_id);
        found != tracked_.end() && this->generation(user_id) == generation && found->second) {
        found->second = false;
        if (auto saved = save_tracked(store); !saved)
            return std::unexpected(std::move(saved.error()));
    }
    return refused;
}

std::expected<std::vector<DeviceKeys>, Error>
DeviceLists::devices_of(const CryptoStore& store, const std::string& user_id) const {
    auto record = load_json(store, devices_key(user_id));
    if (!record)
        return std::unexpected(std::move(record.error()));
    std::vector<DeviceKeys> out;
    // A user never queried and one without devices both give an empty vector, so the result alone
    // cannot tell them apart.
    if (!*record)
        return out;
    for (const auto& [device_id, fields] : (*record)->items())
        if (auto device = device_from_record(user_id, device_id, fields))
            out.push_back(std::move(*device));
    return out;
}

std::expected<std::optional<DeviceKeys>, Error>
DeviceLists::departed_device(const CryptoStore& store, const std::string& user_id,
                             std::string_view curve25519) const {
    auto record = load_json(store, departed_key(user_id));
    if (!record)
        return std::unexpected(std::move(record.error()));
    if (!*record)
        return std::nullopt;
    const auto* departed = json_member(**record, "devices");
    if (departed == nullptr || !departed->is_array())
        return std::nullopt;
    // keep_departed lets each Curve25519 key in once, so the first match is the only one.
    for (const auto& entry : *departed) {
        const auto* device_id = string_member(entry, "device_id");
        const auto* curve = string_member(entry, "curve25519");
        if (device_id != nullptr && curve != nullptr && *curve == curve25519)
            return device_from_record(user_id, *device_id, entry);
    }
    return std::nullopt;
}

} // namespace pomeli::mx
