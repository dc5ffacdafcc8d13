// The room record of the state store: a room's data as MessagePack, written whole on each change
// and read back when the client starts.
#include "matrix-client/src/rooms/room_entry.hpp"

#include <utility>

namespace pomeli::mx {
namespace {

constexpr int record_format = 1;

using Json = nlohmann::json;

template <class T> void put_optional(Json& out, const char* key, const std::optional<T>& value) {
    if (value)
        out[key] = *value;
}

template <class T> std::optional<T> get_optional(const Json& in, const char* key) {
    const auto found = in.find(key);
    if (found == in.end() || found->is_null())
        return std::nullopt;
    return found->get<T>();
}

Json write_receipt(const Receipt& receipt) {
    Json out = {{"event_id", receipt.event_id},
                {"user_id", receipt.user_id},
                {"type", receipt.type == ReceiptType::read ? "m.read" : "m.read.private"}};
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

TimelineEvent read_event(const Json& in) {
    auto event = read_timeline_event(in);
    if (!event)
        throw Json::other_error::create(501, "timeline event", nullptr);
    return std::move(*event);
}

} // namespace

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
    Json out = Json::object();
    out["format"] = record_format;
    out["room_id"] = data.room_id;
    if (data.membership)
        out["membership"] = membership_text(*data.membership);
    Json state = Json::array();
    for (const auto& [key, event] : data.state)
        state.push_back(event);
    out["state"] = std::move(state);
    out["state_complete"] = data.state_complete;
    put_optional(out, "server_name", data.server_name);
    put_optional(out, "server_avatar", data.server_avatar);
    Json heroes = Json::array();
    for (const auto& hero : data.heroes) {
        Json entry = {{"user_id", hero.user_id}};
        put_optional(entry, "display_name", hero.display_name);
        put_optional(entry, "avatar_url", hero.avatar_url);
        heroes.push_back(std::move(entry));
    }
    out["heroes"] = std::move(heroes);
    put_optional(out, "is_dm", data.is_dm);
    put_optional(out, "joined_count", data.joined_count);
    put_optional(out, "invited_count", data.invited_count);
    out["notification_count"] = data.notification_count;
    out["highlight_count"] = data.highlight_count;
    put_optional(out, "bump_stamp", data.bump_stamp);
    Json account_data = Json::object();
    for (const auto& [type, content] : data.account_data)
        account_data[type] = content;
    out["account_data"] = std::move(account_data);
    Json receipts = Json::array();
    for (const auto& [key, receipt] : data.receipts)
        receipts.push_back(write_receipt(receipt));
    out["receipts"] = std::move(receipts);
    Json recent = Json::array();
    for (const auto& event : data.recent)
        recent.push_back(to_json(event));
    out["recent"] = std::move(recent);
    if (data.latest_event)
        out["latest_event"] = to_json(*data.latest_event);
    return Json::to_msgpack(out);
}

std::expected<RoomData, Error> read_room_record(std::span<const std::uint8_t> record) {
    const auto damaged = [](std::string why) {
        return std::unexpected(Error::make(ErrorKind::store_damaged, "room record: " + why));
    };
    // Our own writing, sealed: a record that does not read is damage, not outside input.
    try {
        const Json in = Json::from_msgpack(record.begin(), record.end());
        if (!in.is_object() || in.value("format", 0) != record_format)
            return damaged("unknown format");
        RoomData data;
        data.room_id = in.at("room_id").get<std::string>();
        if (const auto membership = get_optional<std::string>(in, "membership")) {
            data.membership = membership_from_text(*membership);
            if (!data.membership)
                return damaged("membership");
        }
        for (const auto& event : in.at("state")) {
            auto type = event.at("type").get<std::string>();
            auto state_key = event.at("state_key").get<std::string>();
            data.state.insert_or_assign(std::pair{std::move(type), std::move(state_key)}, event);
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
            ReceiptKey key{receipt.user_id, receipt.type, receipt.thread};
            data.receipts.insert_or_assign(std::move(key), std::move(receipt));
        }
        for (const auto& event : in.at("recent"))
            data.recent.push_back(read_event(event));
        if (const auto latest = in.find("latest_event"); latest != in.end())
            data.latest_event = read_event(*latest);
        return data;
    } catch (const Json::exception& e) {
        return damaged(e.what());
    }
}

} // namespace pomeli::mx
