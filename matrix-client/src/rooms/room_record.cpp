// The room record of the state store: a room's data as MessagePack, written whole on each change
// and read back when the client starts.
#include "matrix-client/src/rooms/room_entry.hpp"

#include "matrix-client/src/core/msgpack_header.hpp"

#include <array>
#include <functional>
#include <string_view>
#include <utility>

namespace pomeli::mx {
namespace {

// Packs a room's data into one MessagePack map and rebuilds it from those bytes. The writer
// gathers the small members in a JSON document and merges three large ones (account data, recent
// events, state) into its sorted keys as it goes; the reader parses the whole map at once. Map
// keys that can be worked out from the stored events and receipts are not written, and the reader
// derives them again. Both sides must agree on member names and on this format number, which is
// compared for equality, so a record with another number is refused.
constexpr int record_format = 1;

using Json = nlohmann::json;

template <class T> void put_optional(Json& out, const char* key, const std::optional<T>& value) {
    if (value)
        out[key] = *value;
}

// A missing key and a null both read as no value, while a value of the wrong type makes `get`
// throw, which read_room_record reports as damage.
template <class T> std::optional<T> get_optional(const Json& in, const char* key) {
    const auto found = in.find(key);
    if (found == in.end() || found->is_null())
        return std::nullopt;
    return found->get<T>();
}

using container = MsgpackContainer;

Json write_receipt(const Receipt& receipt) {
    Json out = {{"event_id", receipt.event_id},
                {"user_id", receipt.user_id},
                {"type", receipt.type == ReceiptType::read ? "m.read" : "m.read.private"}};
    // One optional key tells three kinds apart: absent for unthreaded, "main" for the main
    // timeline, otherwise the root's event ID. Matrix event IDs begin with "$", so a root cannot
    // be mistaken for "main".
    switch (receipt.thread.kind) {
    case ReceiptThread::Kind::unthreaded:
        break;
    case ReceiptThread::Kind::main:
        out["thread"] = "main";
        break;
    case ReceiptThread::Kind::thread:
        out["thread"] = receipt.thread.root;
        break;
    }
    put_optional(out, "ts", receipt.ts);
    return out;
}

Receipt read_receipt(const Json& in) {
    Receipt receipt;
    receipt.event_id = in.at("event_id").get<std::string>();
    receipt.user_id = in.at("user_id").get<std::string>();
    const auto type = in.at("type").get<std::string>();
    // An unknown type fails the whole record rather than being skipped; throwing a JSON exception
    // brings it to the one handler in read_room_record.
    if (type == "m.read")
        receipt.type = ReceiptType::read;
    else if (type == "m.read.private")
        receipt.type = ReceiptType::read_private;
    else
        throw Json::other_error::create(501, "receipt type", nullptr);
    if (const auto thread = get_optional<std::string>(in, "thread"))
        receipt.thread = *thread == "main" ? ReceiptThread::main() : ReceiptThread::thread(*thread);
    receipt.ts = get_optional<std::uint64_t>(in, "ts");
    return receipt;
}

// Sync skips an event that does not read, but one in a record was written from a parsed event, so
// here it counts as damage and throws.
TimelineEvent read_event(const Json& in) {
    auto event = read_timeline_event(in);
    if (!event)
        throw Json::other_error::create(501, "timeline event", nullptr);
    return std::move(*event);
}

} // namespace

RecentEvent::RecentEvent(TimelineEvent event) {
    // Packed before the event is moved into `Kept`; the other way round the record would be made
    // from a moved-from event. Writing a room later copies these bytes instead of serialising the
    // event again.
    auto record = Json::to_msgpack(to_json(event));
    kept_ = std::make_shared<const Kept>(Kept{std::move(event), std::move(record)});
}

// These texts go into the record and must stay the exact inverse of membership_from_text, or a
// stored room would no longer load.
std::string_view membership_text(Membership membership) {
    switch (membership) {
    case Membership::joined:
        return "join";
    case Membership::invited:
        return "invite";
    case Membership::knocked:
        return "knock";
    case Membership::left:
        return "leave";
    case Membership::banned:
        return "ban";
    }
    return "leave";
}

// The match is exact and case-sensitive. Any other text, the empty one included, gives nothing:
// sync then keeps the membership it had, while the record reader reports damage.
std::optional<Membership> membership_from_text(std::string_view text) {
    if (text == "join")
        return Membership::joined;
    if (text == "invite")
        return Membership::invited;
    if (text == "knock")
        return Membership::knocked;
    if (text == "leave")
        return Membership::left;
    if (text == "ban")
        return Membership::banned;
    return std::nullopt;
}

std::vector<std::uint8_t> write_room_record(const RoomData& data) {
    // The small members go through one document; the state, the account data and the recent
    // events, most of a record, are written straight from the data rather than copied into it.
    Json small = Json::object();
    small["format"] = record_format;
    small["room_id"] = data.room_id;
    // Left out while the membership is unknown, as for a room seen only through the sync
    // extensions; it reads back as unknown too.
    if (data.membership)
        small["membership"] = membership_text(*data.membership);
    small["state_complete"] = data.state_complete;
    put_optional(small, "server_name", data.server_name);
    put_optional(small, "server_avatar", data.server_avatar);
    Json heroes = Json::array();
    for (const auto& hero : data.heroes) {
        Json entry = {{"user_id", hero.user_id}};
        put_optional(entry, "display_name", hero.display_name);
        put_optional(entry, "avatar_url", hero.avatar_url);
        heroes.push_back(std::move(entry));
    }
    small["heroes"] = std::move(heroes);
    put_optional(small, "is_dm", data.is_dm);
    put_optional(small, "joined_count", data.joined_count);
    put_optional(small, "invited_count", data.invited_count);
    small["notification_count"] = data.notification_count;
    small["highlight_count"] = data.highlight_count;
    put_optional(small, "bump_stamp", data.bump_stamp);
    Json receipts = Json::array();
    for (const auto& [key, receipt] : data.receipts)
        receipts.push_back(write_receipt(receipt));
    small["receipts"] = std::move(receipts);
    if (data.latest_event)
        small["latest_event"] = to_json(*data.latest_event);
    // Written only when set: records from before it were of answers that carried events.
    if (data.latest_event_unknown)
        small["latest_event_unknown"] = true;
    // Only the events are written, since each one's `state_key` is the user ID it is filed under.
    // Without any, the key is left out and the reader leaves the map empty.
    if (!data.history_members.empty()) {
        Json history = Json::array();
        for (const auto& [user_id, event] : data.history_members)
            history.push_back(event);
        small["history_members"] = std::move(history);
    }

    std::vector<std::uint8_t> out;
    // One adapter for the whole record: the library would make one for each value written.
    const nlohmann::detail::output_adapter<std::uint8_t> adapter(out);
    // The adapter appends to `out`, as the header and string helpers do, so the two ways of
    // writing can be mixed and the bytes land in the order of the calls.
    const auto write = [&](const Json& value) { Json::to_msgpack(value, adapter); };
    const auto write_key = [&](std::string_view key) { put_msgpack_string(out, key); };
    // In key order, as the document would hold them.
    const std::array<std::pair<std::string_view, std::function<void()>>, 3> large = {{
        {"account_data",
         [&] {
             // A MessagePack header gives the number of entries, not of bytes, so exactly that
             // many key and value pairs must follow or everything after them is misread.
             put_msgpack_header(out, container::map, data.account_data.size());
             for (const auto& [type, content] : data.account_data) {
                 write_key(type);
                 write(content);
             }
         }},
        {"recent",
         [&] {
             put_msgpack_header(out, container::array, data.recent.size());
             for (const auto& event : data.recent)
                 out.insert(out.end(), event.record().begin(), event.record().end());
         }},
        {"state",
         [&] {
             put_msgpack_header(out, container::array, data.state->size());
             for (const auto& [key, event] : *data.state)
                 write(event);
         }},
    }};
    // Counts both groups, as they form one map. With every optional member absent, `small` holds 7
    // keys and the header says 10. A key must not be in both groups, or it would be written twice.
    put_msgpack_header(out, container::map, small.size() + large.size());
    auto next = large.begin();
    // Writes the large members whose keys sort before `key`, or all that remain when it is null.
    // `next` only moves forward, so each is written once, provided `large` stays sorted. For
    // example, "account_data" goes before "format", "recent" after "receipts" and before
    // "room_id", and "state" just before "state_complete".
    const auto write_large_before = [&](const std::string* key) {
        for (; next != large.end() && (key == nullptr || next->first < *key); ++next) {
            write_key(next->first);
            next->second();
        }
    };
    for (auto it = small.cbegin(); it != small.cend(); ++it) {
        write_large_before(&it.key());
        write_key(it.key());
        write(*it);
    }
    // Takes any large member that sorts after the last small key; with the present names
    // "state_complete" has already drawn out all three.
    write_large_before(nullptr);
    return out;
}

std::expected<RoomData, Error> read_room_record(std::span<const std::uint8_t> record) {
    const auto damaged = [](std::string why) {
        return std::unexpected(Error::make(ErrorKind::store_damaged, "room record: " + why));
    };
    // Our own writing, sealed: a record that does not read is damage, not outside input.
    try {
        // Parsing is strict by default: truncated input and bytes left over after the map both
        // throw, and end in the handler below.
        const Json in = Json::from_msgpack(record.begin(), record.end());
        // A record without a format reads as 0 here and is refused like one with a different
        // number.
        if (!in.is_object() || in.value("format", 0) != record_format)
            return damaged("unknown format");
        RoomData data;
        data.room_id = in.at("room_id").get<std::string>();
        if (const auto membership = get_optional<std::string>(in, "membership")) {
            data.membership = membership_from_text(*membership);
            if (!data.membership)
                return damaged("membership");
        }
        auto& state = data.state.edit();
        for (const auto& event : in.at("state")) {
            auto type = event.at("type").get<std::string>();
            auto state_key = event.at("state_key").get<std::string>();
            // The key is taken from the event itself, so a state event lacking `type` or
            // `state_key` throws at the lookups above and fails the record.
            state.insert_or_assign(std::pair{std::move(type), std::move(state_key)}, event);
        }
        data.state_complete = in.at("state_complete").get<bool>();
        data.server_name = get_optional<std::string>(in, "server_name");
        data.server_avatar = get_optional<std::string>(in, "server_avatar");
        for (const auto& hero : in.at("heroes"))
            data.heroes.push_back({hero.at("user_id").get<std::string>(),
                                   get_optional<std::string>(hero, "display_name"),
                                   get_optional<std::string>(hero, "avatar_url")});
        data.is_dm = get_optional<bool>(in, "is_dm");
        data.joined_count = get_optional<std::uint64_t>(in, "joined_count");
        data.invited_count = get_optional<std::uint64_t>(in, "invited_count");
        data.notification_count = in.at("notification_count").get<std::uint64_t>();
        data.highlight_count = in.at("highlight_count").get<std::uint64_t>();
        data.bump_stamp = get_optional<std::int64_t>(in, "bump_stamp");
        for (const auto& [type, content] : in.at("account_data").items())
            data.account_data.emplace(type, content);
        for (const auto& entry : in.at("receipts")) {
            auto receipt = read_receipt(entry);
            // Built before the receipt is moved into the map, since it copies the user, type and
            // thread from it.
            ReceiptKey key{receipt.user_id, receipt.type, receipt.thread};
            data.receipts.insert_or_assign(std::move(key), std::move(receipt));
        }
        // Array order is timeline order, oldest first, which sync relies on when it drops events
        // from the front. Each event is packed again as it is added, ready for the next write.
        for (const auto& event : in.at("recent"))
            data.recent.push_back(read_event(event));
        if (const auto latest = in.find("latest_event"); latest != in.end())
            data.latest_event = read_event(*latest);
        data.latest_event_unknown = in.value("latest_event_unknown", false);
        if (const auto history = in.find("history_members"); history != in.end())
            for (const auto& event : *history)
                data.history_members.insert_or_assign(event.at("state_key").get<std::string>(),
                                                      event);
        return data;
    } catch (const Json::exception& e) {
        return damaged(e.what());
    }
}

} // namespace pomeli::mx
