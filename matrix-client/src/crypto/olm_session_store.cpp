// Olm session records: one sealed record per device key, its sessions' pickles inside.
#include "matrix-client/src/crypto/olm_session_store.hpp"

#include "matrix-client/src/core/json_limits.hpp"
#include "matrix-client/src/core/json_values.hpp"
#include "matrix-client/src/core/secret_buffer.hpp"
#include "matrix-client/src/store/crypto_store.hpp"

#include <nlohmann/json.hpp>

#include <span>

namespace pomeli::mx {
namespace {

using nlohmann::json;

// Turns one device's sessions into a single JSON record in the crypto store and back, under a name
// made from the device's Curve25519 key. Loading needs the pickle key that saving used. Both
// directions keep the order of the sessions, which preferred() relies on to break ties. Pickles
// pass through JSON strings on the way, and these are zeroed after use.
std::string sessions_key(std::string_view curve25519) {
    return "olm.sessions:" + std::string(curve25519);
}

// A missing or non-integer value reads as 0 and not as damage, so an entry without `used` ranks as
// used longest ago.
std::int64_t integer_member(const json& object, std::string_view key) {
    const auto* value = json_member(object, key);
    return value != nullptr && value->is_number_integer() ? value->get<std::int64_t>() : 0;
}

Error damaged() {
    return Error::make(ErrorKind::store_damaged, "unreadable Olm session record");
}

} // namespace

// A later entry wins a tie: last-used times 5, 9, 9 give the third. The pointer leads into
// `sessions` and may dangle once the vector changes.
OlmSessionEntry* DeviceOlmSessions::preferred() {
    OlmSessionEntry* best = nullptr;
    for (auto& entry : sessions)
        if (best == nullptr || entry.last_used_ms >= best->last_used_ms)
            best = &entry;
    return best;
}

std::expected<DeviceOlmSessions, Error> load_olm_sessions(const CryptoStore& store,
                                                          std::string_view curve25519,
                                                          const SecretBuffer& pickle_key) {
    auto value = store.get(sessions_key(curve25519));
    if (!value)
        return std::unexpected(std::move(value.error()));
    DeviceOlmSessions out;
    // No record is no failure: the device simply has no sessions yet.
    if (!*value)
        return out;
    auto record = parse_json_limited((*value)->view());
    if (!record || !record->is_object())
        return std::unexpected(damaged());
    out.last_unwedged_ms = integer_member(*record, "unwedged");
    const auto* sessions = json_member(*record, "sessions");
    if (sessions == nullptr || !sessions->is_array())
        return std::unexpected(damaged());
    // One unreadable entry fails the whole load; if it were skipped, the next save would write the
    // record without it.
    for (auto& one : *record->find("sessions")) {
        const auto* pickle = json_member(one, "pickle");
        if (pickle == nullptr || !pickle->is_string())
            return std::unexpected(damaged());
        auto session = OlmSessionKeys::unpickle(pickle->get_ref<const std::string&>(), pickle_key);
        // Wiped before the result is looked at, so a failed unpickle is covered too.
        secure_zero(one["pickle"].get_ref<std::string&>());
        if (!session)
            return std::unexpected(std::move(session.error()));
        out.sessions.push_back(OlmSessionEntry{std::move(*session), integer_member(one, "created"),
                                               integer_member(one, "used")});
    }
    return out;
}

std::expected<void, Error> save_olm_sessions(CryptoStore& store, std::string_view curve25519,
                                             const DeviceOlmSessions& sessions,
                                             const SecretBuffer& pickle_key) {
    json list = json::array();
    for (const auto& entry : sessions.sessions) {
        auto pickle = entry.session.pickle(pickle_key);
        if (!pickle)
            return std::unexpected(std::move(pickle.error()));
        list.push_back({{"pickle", pickle->view()},
                        {"created", entry.created_ms},
                        {"used", entry.last_used_ms}});
    }
    json record = {{"sessions", std::move(list)}, {"unwedged", sessions.last_unwedged_ms}};
    // The text must be made before the pickles are zeroed, or the zeros would be stored.
    auto text = record.dump();
    for (auto& one : record["sessions"])
        secure_zero(one["pickle"].get_ref<std::string&>());
    auto put = store.put(sessions_key(curve25519),
                         {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    // put reads from `text`, so the wipe waits for it, and happens whether or not it succeeded.
    secure_zero(text);
    return put;
}

} // namespace pomeli::mx
