// Megolm's records in the crypto store's sealed key/value table. A record with a pickle is its
// description as JSON, a newline, then the pickle (or, for a session restored from the key
// backup, its export), so the secret never passes through a JSON string that would be freed
// unwiped.
#include "matrix-client/src/crypto/megolm_store.hpp"

#include "matrix-client/src/core/json_limits.hpp"
#include "matrix-client/src/core/json_values.hpp"
#include "matrix-client/src/store/crypto_store.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace pomeli::mx {

namespace {

using nlohmann::json;

// Each part with its length in front: room IDs may hold any character, so no separator alone
// could keep two different pairs of identifiers from naming the same row.
std::string record_key(std::string_view kind, std::string_view room_id,
                       std::string_view session_id = {}, std::optional<std::uint32_t> index = {}) {
    // Room "!a:b", session "S" and index 7 under kind "index" give "megolm/index/4:!a:b/1:S/7". A
    // record kept per room passes no session, and its empty part is still written, so the outbound
    // key for that room is "megolm/outbound/4:!a:b/0:". Changing this format would leave the
    // records already stored unreachable.
    std::string key = "megolm/";
    key += kind;
    for (const auto part : {room_id, session_id}) {
        key += '/';
        key += std::to_string(part.size());
        key += ':';
        key += part;
    }
    // The index needs no length in front: it is digits only and comes last.
    if (index) {
        key += '/';
        key += std::to_string(*index);
    }
    return key;
}

// Whatever kind the store reported becomes crypto_store here, and only its detail text is carried
// over.
Error store_failure(const Error& e) {
    return Error::make(ErrorKind::crypto_store, "megolm record: " + e.detail);
}

// For a row the store could read but whose content does not parse or does not match what was asked
// for. `what` names the part that failed, not its contents.
Error damaged(std::string_view what) {
    return Error::make(ErrorKind::crypto_store, std::string("megolm record damaged: ") += what);
}

// A view, not a copy: the text has to stay alive for as long as the returned span is used.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The description is dumped without indentation, and JSON escapes a newline inside a string, so
// the first raw newline in the value is the separator that get_with_pickle looks for. The buffer
// is sized for all of it up front: a description of 200 bytes and a pickle of 300 take 501.
std::expected<void, Error> put_with_pickle(CryptoStore& store, const std::string& key,
                                           const json& meta, const SecretBuffer& pickle) {
    const auto text = meta.dump();
    SecretBuffer value(text.size() + 1 + pickle.size());
    value.append(text);
    value.append(std::string_view("\n"));
    value.append(pickle.bytes());
    if (auto put = store.put(key, value.bytes()); !put)
        return std::unexpected(store_failure(put.error()));
    return {};
}

struct WithPickle {
    json meta;
    SecretBuffer pickle;
};

// Three outcomes are kept apart: an error when the store fails or the row is damaged, an empty
// optional when there is no such row, and otherwise both halves. The secret half is copied into a
// buffer of its own, because `text` only views the row held by `got`, which ends with this call.
std::expected<std::optional<WithPickle>, Error> get_with_pickle(const CryptoStore& store,
                                                                const std::string& key) {
    auto got = store.get(key);
    if (!got)
        return std::unexpected(store_failure(got.error()));
    if (!*got)
        return std::nullopt;
    const auto text = (*got)->view();
    const auto newline = text.find('\n');
    if (newline == std::string_view::npos)
        return std::unexpected(damaged("no pickle"));
    // Only the part before the newline is given to the JSON parser; the secret after it never is.
    auto meta = parse_json_limited(text.substr(0, newline));
    if (!meta || !meta->is_object())
        return std::unexpected(damaged("description"));
    return WithPickle{std::move(*meta), SecretBuffer::copy_of(text.substr(newline + 1))};
}

// A missing member and one of another type look the same to the caller: nothing. What that means,
// damage or a record of another kind, is decided there.
std::optional<std::string> string_at(const json& object, std::string_view key) {
    const auto* member = json_member(object, key);
    if (!member || !member->is_string())
        return std::nullopt;
    return member->get<std::string>();
}

} // namespace

// Used for stored settings too, by get_room_encryption, so both follow the same rules. The
// defaults come from the struct and are overwritten only by usable values: a rotation_period_ms of
// 0 or -5 leaves 604800000, while 3600000 replaces it.
std::optional<RoomEncryptionSettings> read_room_encryption(const json& content) {
    auto algorithm = string_at(content, "algorithm");
    if (!algorithm)
        return std::nullopt;
    RoomEncryptionSettings settings;
    settings.algorithm = std::move(*algorithm);
    // A zero period would rotate before every message and still share a key with everyone each
    // time; it reads as unset, like a negative or fractional one.
    if (const auto* ms = json_member(content, "rotation_period_ms"))
        if (auto value = json_unsigned(*ms);
            value && *value > 0 &&
            *value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            settings.rotation_period_ms = static_cast<std::int64_t>(*value);
    // This field is itself an unsigned 64-bit number, so only zero has to be ruled out; the period
    // above must also fit a signed one.
    if (const auto* msgs = json_member(content, "rotation_period_msgs"))
        if (auto value = json_unsigned(*msgs); value && *value > 0)
            settings.rotation_period_msgs = *value;
    return settings;
}

// The pickle key is derived once and then kept for the life of the object, so the later calls do
// not derive it again. The crypto store is held by pointer and must outlive the result.
std::expected<MegolmStore, Error> MegolmStore::open(CryptoStore& store) {
    auto key = store.pickle_key();
    if (!key)
        return std::unexpected(store_failure(key.error()));
    return MegolmStore(store, std::move(*key));
}

namespace {

// get_inbound refuses a record without any of the first five members but accepts one without
// "imported". A member added here has to be added to exported_inbound_meta as well, at its sorted
// place, since the JSON library keeps an object's members in key order.
json inbound_meta(const InboundSessionInfo& info) {
    return {{"room_id", info.room_id},
            {"session_id", info.session_id},
            {"sender_key", info.sender_key},
            {"claimed_ed25519", info.claimed_ed25519},
            {"shared_history", info.shared_history},
            {"imported", info.imported}};
}

// What `inbound_meta(info)` with "exported" added dumps, written without building the document
// first: a restore writes thousands. The members in the order the document keeps them.
void exported_inbound_meta(const InboundSessionInfo& info, std::string& out) {
    // `name` carries the punctuation before the member as well as its quotes and colon. A byte of
    // 0x80 or above fails the range test whether char is signed or not, so non-ASCII text takes
    // the library's path.
    const auto add_string = [&](std::string_view name, const std::string& value) {
        out += name;
        // Printable ASCII other than the quote and the backslash is written as it is; anything
        // else goes through the JSON library's own escaping.
        if (std::ranges::all_of(
                value, [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; })) {
            out += '"';
            out += value;
            out += '"';
        } else {
            out += json(value).dump();
        }
    };
    // `out` is emptied rather than replaced, so a caller looping over many sessions can reuse one
    // string. The result looks like
    // {"claimed_ed25519":"K","exported":true,"imported":true,"room_id":"!a:b","sender_key":"C","session_id":"S","shared_history":false}.
    out.clear();
    add_string("{\"claimed_ed25519\":", info.claimed_ed25519);
    out += ",\"exported\":true,\"imported\":";
    out += info.imported ? "true" : "false";
    add_string(",\"room_id\":", info.room_id);
    add_string(",\"sender_key\":", info.sender_key);
    add_string(",\"session_id\":", info.session_id);
    out += ",\"shared_history\":";
    out += info.shared_history ? "true}" : "false}";
}

} // namespace

// The store hands row values to the callback, which has to recognise an inbound session by the
// value alone. Message index records start with '[', room encryption records have no newline, and
// outbound records have both the brace and the newline but no "sender_key". Anything that is not
// an inbound session yields nothing and is passed over, not reported as damage.
std::expected<std::size_t, Error> list_unlisted_inbound_sessions(CryptoStore& store) {
    auto listed = store.list_unlisted_sessions(
        [](std::string_view value) -> std::optional<CryptoStore::ClaimedSession> {
            const auto newline = value.find('\n');
            // These two checks cost little and spare the JSON parser the rows that cannot be
            // sessions.
            if (newline == std::string_view::npos || !value.starts_with('{'))
                return std::nullopt;
            auto meta = parse_json_limited(value.substr(0, newline));
            if (!meta || !meta->is_object() || !json_member(*meta, "sender_key"))
                return std::nullopt;
            auto room_id = string_at(*meta, "room_id");
            auto session_id = string_at(*meta, "session_id");
            if (!room_id || !session_id)
                return std::nullopt;
            // The key is rebuilt from the room and session the description names, exactly as
            // put_inbound builds it. It is made before the two strings are moved into the result.
            auto key = record_key("inbound", *room_id, *session_id);
            return CryptoStore::ClaimedSession{std::move(key),
                                               {std::move(*room_id), std::move(*session_id)}};
        });
    if (!listed)
        return std::unexpected(store_failure(listed.error()));
    return *listed;
}

// The session is pickled under the pickle key, written, and then noted as not yet backed up, which
// is what the `false` says. An error from the last step is returned although the record itself has
// already been put.
std::expected<void, Error> MegolmStore::put_inbound(const InboundSessionInfo& info,
                                                    const InboundGroupSession& session) {
    auto pickle = session.pickle(pickle_key_.bytes());
    if (!pickle)
        return std::unexpected(pickle.error());
    if (auto put = put_with_pickle(*store_, record_key("inbound", info.room_id, info.session_id),
                                   inbound_meta(info), *pickle);
        !put)
        return put;
    if (auto noted = store_->note_inbound_session(info.room_id, info.session_id, false); !noted)
        return std::unexpected(store_failure(noted.error()));
    return {};
}

// A batch of one. ExportedInbound holds references, which is enough here because both arguments
// outlive the call.
std::expected<void, Error> MegolmStore::put_backed_up_inbound(const InboundSessionInfo& info,
                                                              const SecretBuffer& exported) {
    const ExportedInbound session{info, exported};
    return put_backed_up_inbound(std::span(&session, 1));
}

// Builds every row in memory first, then writes them in one call and notes them in another. No
// pickling takes place: the export goes in as it came, and "exported" in the description tells
// get_inbound how to read it back.
std::expected<void, Error>
MegolmStore::put_backed_up_inbound(std::span<const ExportedInbound> sessions) {
    std::vector<std::string> keys;
    std::vector<SecretBuffer> values;
    std::vector<RoomSessionRef> refs;
    keys.reserve(sessions.size());
    values.reserve(sessions.size());
    refs.reserve(sessions.size());
    std::string text;
    for (const auto& [info, exported] : sessions) {
        exported_inbound_meta(info, text);
        SecretBuffer value(text.size() + 1 + exported.size());
        value.append(text);
        value.append(std::string_view("\n"));
        value.append(exported.bytes());
        keys.push_back(record_key("inbound", info.room_id, info.session_id));
        values.push_back(std::move(value));
        refs.push_back({info.room_id, info.session_id});
    }
    // The entries are made from `keys` and `values` once those are complete, and both vectors stay
    // alive until the write has returned, so nothing an entry may refer to moves or goes away.
    std::vector<KeyedValue> batch;
    batch.reserve(sessions.size());
    for (std::size_t i = 0; i < sessions.size(); ++i)
        batch.push_back({keys[i], values[i].bytes()});
    if (auto put = store_->put_many(batch); !put)
        return std::unexpected(store_failure(put.error()));
    // `true` marks the sessions as already in the backup, where put_inbound passes `false`.
    if (auto noted = store_->note_inbound_sessions(refs, true); !noted)
        return std::unexpected(store_failure(noted.error()));
    return {};
}

// An empty optional means the session is not held. A record that is there but cannot be used is an
// error, so a caller can tell a key it lacks from one that is damaged.
std::expected<std::optional<MegolmStore::Inbound>, Error>
MegolmStore::get_inbound(std::string_view room_id, std::string_view session_id) const {
    auto got = get_with_pickle(*store_, record_key("inbound", room_id, session_id));
    if (!got)
        return std::unexpected(got.error());
    if (!*got)
        return std::nullopt;
    auto& [meta, pickle] = **got;
    InboundSessionInfo info;
    auto room = string_at(meta, "room_id");
    auto session_id_ = string_at(meta, "session_id");
    auto sender = string_at(meta, "sender_key");
    auto claimed = string_at(meta, "claimed_ed25519");
    const auto* shared = json_member(meta, "shared_history");
    // The record is bound to its key, so a room or session other than the one asked for means
    // a record written wrongly, not a forged one.
    if (!room || !session_id_ || !sender || !claimed || !shared || !shared->is_boolean() ||
        *room != room_id || *session_id_ != session_id)
        return std::unexpected(damaged("inbound session description"));
    // put_inbound writes no "exported" member, so its absence means a libolm pickle.
    const auto* exported = json_member(meta, "exported");
    const bool is_export = exported && exported->is_boolean() && exported->get<bool>();
    // Records written before imports were told apart: only the backup wrote the export form.
    const auto* imported = json_member(meta, "imported");
    // A record with "exported" true and no "imported" counts as imported; one with neither counts
    // as received from its sender. When "imported" is present it decides alone, so an exported
    // record may say false.
    const bool is_imported = imported && imported->is_boolean() ? imported->get<bool>() : is_export;
    info = {std::move(*room),    std::move(*session_id_), std::move(*sender),
            std::move(*claimed), shared->get<bool>(),     is_imported};
    // The two forms are read differently: an export is imported as it stands, while a pickle needs
    // the pickle key it was encrypted under.
    auto session = is_export ? InboundGroupSession::import_exported(pickle.view())
                             : InboundGroupSession::unpickle(pickle_key_.bytes(), pickle);
    if (!session)
        return std::unexpected(damaged("inbound session pickle"));
    return Inbound{std::move(info), std::move(*session)};
}

// The key holds the room alone, so a room has one outbound record, and writing a new session
// replaces the previous one. The same call also stores changes to an existing session, such as
// more devices in `shared_with`.
std::expected<void, Error> MegolmStore::put_outbound(std::string_view room_id,
                                                     const OutboundSessionInfo& info,
                                                     const OutboundGroupSession& session) {
    auto pickle = session.pickle(pickle_key_.bytes());
    if (!pickle)
        return std::unexpected(pickle.error());
    // Each device is a bare array of user ID, device ID and Curve25519 key, in that order;
    // get_outbound reads them by position.
    json devices = json::array();
    for (const auto& d : info.shared_with)
        devices.push_back(json::array({d.user_id, d.device_id, d.curve25519}));
    const json meta = {{"session_id", info.session_id},
                       {"created_ms", info.created_ms},
                       {"shared_history", info.shared_history},
                       {"shared_with", std::move(devices)}};
    return put_with_pickle(*store_, record_key("outbound", room_id), meta, *pickle);
}

// The description does not name the room, so unlike get_inbound there is nothing in it to compare
// with the key.
std::expected<std::optional<MegolmStore::Outbound>, Error>
MegolmStore::get_outbound(std::string_view room_id) const {
    auto got = get_with_pickle(*store_, record_key("outbound", room_id));
    if (!got)
        return std::unexpected(got.error());
    if (!*got)
        return std::nullopt;
    auto& [meta, pickle] = **got;
    OutboundSessionInfo info;
    auto session_id = string_at(meta, "session_id");
    const auto* created = json_member(meta, "created_ms");
    const auto* shared = json_member(meta, "shared_history");
    const auto* devices = json_member(meta, "shared_with");
    if (!session_id || !created || !created->is_number_integer() || !shared ||
        !shared->is_boolean() || !devices || !devices->is_array())
        return std::unexpected(damaged("outbound session description"));
    info.session_id = std::move(*session_id);
    info.created_ms = created->get<std::int64_t>();
    info.shared_history = shared->get<bool>();
    // One malformed entry fails the whole record; it is not skipped.
    for (const auto& d : *devices) {
        if (!d.is_array() || d.size() != 3 || !d[0].is_string() || !d[1].is_string() ||
            !d[2].is_string())
            return std::unexpected(damaged("outbound session device"));
        info.shared_with.push_back(
            {d[0].get<std::string>(), d[1].get<std::string>(), d[2].get<std::string>()});
    }
    // `shared_with` is promised to be sorted, and this holds it to that whatever order the record
    // has. Devices compare by user ID, then device ID, then key.
    std::sort(info.shared_with.begin(), info.shared_with.end());
    auto session = OutboundGroupSession::unpickle(pickle_key_.bytes(), pickle);
    if (!session)
        return std::unexpected(damaged("outbound session pickle"));
    return Outbound{std::move(info), std::move(*session)};
}

// Uses the key put_outbound writes under; inbound sessions of the room, this session's own
// included, have other keys and stay.
std::expected<void, Error> MegolmStore::remove_outbound(std::string_view room_id) {
    if (auto removed = store_->remove(record_key("outbound", room_id)); !removed)
        return std::unexpected(store_failure(removed.error()));
    return {};
}

namespace {

// Gives, for example, ["$e1",1700000000000]. There is no secret in it, so it needs neither the
// newline form nor a wiped buffer.
std::string replay_value(const ReplayEntry& entry) {
    return json::array({entry.event_id, entry.origin_server_ts}).dump();
}

// Exactly two elements of the right types are accepted. The event ID is moved out of the parsed
// document, which is dropped here anyway.
std::expected<ReplayEntry, Error> read_replay(std::string_view text) {
    auto value = parse_json_limited(text);
    if (!value || !value->is_array() || value->size() != 2 || !(*value)[0].is_string() ||
        !(*value)[1].is_number_integer())
        return std::unexpected(damaged("message index"));
    return ReplayEntry{std::move((*value)[0].get_ref<std::string&>()),
                       (*value)[1].get<std::int64_t>()};
}

} // namespace

// Writes without looking for an earlier entry. Whoever calls it has to compare with get_replay
// first, or the event the index was first used for is lost.
std::expected<void, Error> MegolmStore::put_replay(std::string_view room_id,
                                                   std::string_view session_id, std::uint32_t index,
                                                   const ReplayEntry& entry) {
    const auto text = replay_value(entry);
    if (auto put = store_->put(record_key("index", room_id, session_id, index), bytes_of(text));
        !put)
        return std::unexpected(store_failure(put.error()));
    return {};
}

// Nothing means that this index of the session has no record yet; a damaged record is an error and
// never passes for an unused index.
std::expected<std::optional<ReplayEntry>, Error>
MegolmStore::get_replay(std::string_view room_id, std::string_view session_id,
                        std::uint32_t index) const {
    auto got = store_->get(record_key("index", room_id, session_id, index));
    if (!got)
        return std::unexpected(store_failure(got.error()));
    if (!*got)
        return std::nullopt;
    return read_replay((*got)->view());
}

// Uses the same key and text as put_replay, so get_replay finds the row whichever way it was
// written. The temporary text viewed by bytes_of lives until the full expression ends, which is
// after the sealing.
std::expected<SealedRow, Error> MegolmStore::ReplaySealer::seal(std::string_view room_id,
                                                                std::string_view session_id,
                                                                std::uint32_t index,
                                                                const ReplayEntry& entry) const {
    auto sealed = sealer_.seal(record_key("index", room_id, session_id, index),
                               bytes_of(replay_value(entry)));
    if (!sealed)
        return std::unexpected(store_failure(sealed.error()));
    return sealed;
}

MegolmStore::ReplaySealer MegolmStore::replay_sealer() const {
    return ReplaySealer(store_->kv_sealer());
}

// Results stand in the order of `records`: with three asked for and only the second on file, the
// outcome is nothing, the entry, nothing.
std::expected<std::vector<std::optional<ReplayEntry>>, Error>
MegolmStore::get_replays(std::span<const KeyHash> records) const {
    auto got = store_->get_many(records);
    if (!got)
        return std::unexpected(store_failure(got.error()));
    std::vector<std::optional<ReplayEntry>> out(records.size());
    for (std::size_t i = 0; i < got->size(); ++i) {
        if (!(*got)[i])
            continue;
        // One damaged row fails the whole lookup. Leaving its place empty would make the index
        // look unused, and a replayed message could then pass as new.
        auto entry = read_replay((*got)[i]->view());
        if (!entry)
            return std::unexpected(entry.error());
        out[i] = std::move(*entry);
    }
    return out;
}

// The rows arrive sealed, so their content is not checked here.
std::expected<void, Error> MegolmStore::put_replays(std::span<const SealedRow> records) {
    if (auto put = store_->put_sealed(records); !put)
        return std::unexpected(store_failure(put.error()));
    return {};
}

// The member names are those of the event content, which lets read_room_encryption read the row
// back.
std::expected<void, Error>
MegolmStore::put_room_encryption(std::string_view room_id, const RoomEncryptionSettings& settings) {
    const auto text = json{{"algorithm", settings.algorithm},
                           {"rotation_period_ms", settings.rotation_period_ms},
                           {"rotation_period_msgs", settings.rotation_period_msgs}}
                          .dump();
    if (auto put = store_->put(record_key("room-encryption", room_id), bytes_of(text)); !put)
        return std::unexpected(store_failure(put.error()));
    return {};
}

// Nothing means no encryption was recorded for the room.
std::expected<std::optional<RoomEncryptionSettings>, Error>
MegolmStore::get_room_encryption(std::string_view room_id) const {
    auto got = store_->get(record_key("room-encryption", room_id));
    if (!got)
        return std::unexpected(store_failure(got.error()));
    if (!*got)
        return std::nullopt;
    auto value = parse_json_limited((*got)->view());
    if (!value)
        return std::unexpected(damaged("room encryption"));
    // Content without an algorithm is merely nothing to read_room_encryption, but
    // put_room_encryption always writes one, so here its absence means damage.
    auto settings = read_room_encryption(*value);
    if (!settings)
        return std::unexpected(damaged("room encryption"));
    return settings;
}

} // namespace pomeli::mx
