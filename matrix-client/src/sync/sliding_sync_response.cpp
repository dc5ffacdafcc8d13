// Reading one sliding sync answer. The connection's own fields (`pos`, list counts, the
// to-device `next_batch`) must be right or the whole answer is refused: acting on a wrong
// one would lose or replay data. Everything else is taken where it has the right shape and
// left out where it has not, so one odd room or event never stops the sync.
#include "matrix-client/src/sync/sliding_sync_response.hpp"

#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/core/json_values.hpp"

#include <cstdint>
#include <string_view>
#include <utility>

namespace pomeli::mx {
namespace {

using nlohmann::json;

Error malformed(std::string detail) {
    return Error::make(ErrorKind::bad_response, "sliding sync answer: " + std::move(detail));
}

std::optional<std::string> string_member(const json& object, std::string_view key) {
    const json* value = json_member(object, key);
    if (value == nullptr || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::uint64_t> unsigned_member(const json& object, std::string_view key) {
    const json* value = json_member(object, key);
    if (value == nullptr)
        return std::nullopt;
    return json_unsigned(*value);
}

bool bool_member(const json& object, std::string_view key) {
    const json* value = json_member(object, key);
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

// Absent: unchanged; null: removed; a string: the new value. Any other type is read as absent.
Nullable<std::string> nullable_string_member(const json& object, std::string_view key) {
    const json* value = json_member(object, key);
    if (value == nullptr)
        return std::nullopt;
    if (value->is_null())
        return std::optional<std::string>{};
    if (value->is_string())
        return std::optional<std::string>{value->get<std::string>()};
    return std::nullopt;
}

std::vector<json> object_elements(const json* array) {
    std::vector<json> out;
    if (array == nullptr || !array->is_array())
        return out;
    out.reserve(array->size());
    for (const auto& element : *array)
        if (element.is_object())
            out.push_back(element);
    return out;
}

std::vector<std::string> user_ids(const json* array) {
    std::vector<std::string> out;
    if (array == nullptr || !array->is_array())
        return out;
    for (const auto& element : *array)
        if (element.is_string() && UserId::parse(element.get_ref<const std::string&>()))
            out.push_back(element.get<std::string>());
    return out;
}

std::vector<std::string> strings(const json* array) {
    std::vector<std::string> out;
    if (array == nullptr || !array->is_array())
        return out;
    for (const auto& element : *array)
        if (element.is_string())
            out.push_back(element.get<std::string>());
    return out;
}

bool is_room_id(const std::string& text) {
    return RoomId::parse(text).has_value();
}

std::optional<std::vector<SlidingHero>> read_heroes(const json* array) {
    if (array == nullptr || !array->is_array())
        return std::nullopt;
    std::vector<SlidingHero> heroes;
    for (const auto& element : *array) {
        auto user_id = string_member(element, "user_id");
        if (!user_id || !UserId::parse(*user_id))
            continue;
        heroes.push_back({std::move(*user_id), string_member(element, "displayname"),
                          string_member(element, "avatar_url")});
    }
    return heroes;
}

SlidingRoom read_room(const json& room) {
    SlidingRoom out;
    out.initial = bool_member(room, "initial");
    out.membership = string_member(room, "membership");
    out.name = nullable_string_member(room, "name");
    out.avatar = nullable_string_member(room, "avatar");
    out.heroes = read_heroes(json_member(room, "heroes"));
    if (const json* is_dm = json_member(room, "is_dm"); is_dm != nullptr && is_dm->is_boolean())
        out.is_dm = is_dm->get<bool>();
    out.required_state = object_elements(json_member(room, "required_state"));
    out.timeline = object_elements(json_member(room, "timeline"));
    // Servers of today still call it `invite_state`.
    const json* stripped = json_member(room, "stripped_state");
    if (stripped == nullptr || !stripped->is_array())
        stripped = json_member(room, "invite_state");
    if (stripped != nullptr && stripped->is_array())
        out.stripped_state = object_elements(stripped);
    out.prev_batch = string_member(room, "prev_batch");
    out.limited = bool_member(room, "limited");
    out.num_live = unsigned_member(room, "num_live");
    out.joined_count = unsigned_member(room, "joined_count");
    out.invited_count = unsigned_member(room, "invited_count");
    out.notification_count = unsigned_member(room, "notification_count");
    out.highlight_count = unsigned_member(room, "highlight_count");
    if (const json* bump = json_member(room, "bump_stamp"); bump != nullptr) {
        // An unsigned value past the signed range is no usable order; it is left out.
        if (bump->is_number_unsigned()) {
            if (const auto value = bump->get<std::uint64_t>(); value <= INT64_MAX)
                out.bump_stamp = static_cast<std::int64_t>(value);
        } else if (bump->is_number_integer()) {
            out.bump_stamp = bump->get<std::int64_t>();
        }
    }
    out.lists = strings(json_member(room, "lists"));
    return out;
}

// `{ ROOM_ID: EVENT }` of the receipts and typing extensions; only events of `type`.
std::map<std::string, json> read_room_events(const json& extension, std::string_view type) {
    std::map<std::string, json> out;
    const json* rooms = json_member(extension, "rooms");
    if (rooms == nullptr || !rooms->is_object())
        return out;
    for (const auto& [room_id, event] : rooms->items()) {
        if (!is_room_id(room_id) || string_member(event, "type") != type)
            continue;
        const json* content = json_member(event, "content");
        if (content == nullptr || !content->is_object())
            continue;
        out.emplace(room_id, event);
    }
    return out;
}

// Account data events as `{ "type": T, "content": C }`; others left out.
std::vector<json> read_account_data_events(const json* array) {
    std::vector<json> out;
    if (array == nullptr || !array->is_array())
        return out;
    for (const auto& event : *array) {
        auto type = string_member(event, "type");
        const json* content = json_member(event, "content");
        if (!type || content == nullptr || !content->is_object())
            continue;
        out.push_back(json{{"type", std::move(*type)}, {"content", *content}});
    }
    return out;
}

std::expected<void, Error> read_extensions(const json& extensions, SlidingExtensions& out) {
    if (const json* to_device = json_member(extensions, "to_device")) {
        // Advancing `since` acknowledges the messages to the server, which then deletes them:
        // an answer whose token cannot be read must not be acknowledged at all.
        auto next_batch = string_member(*to_device, "next_batch");
        if (!next_batch || next_batch->empty())
            return std::unexpected(malformed("to_device without next_batch"));
        out.to_device = ToDeviceResult{std::move(*next_batch),
                                       object_elements(json_member(*to_device, "events"))};
    }
    if (const json* e2ee = json_member(extensions, "e2ee"); e2ee != nullptr && e2ee->is_object()) {
        E2eeResult result;
        if (const json* counts = json_member(*e2ee, "device_one_time_keys_count");
            counts != nullptr && counts->is_object())
            for (const auto& [algorithm, count] : counts->items())
                if (auto value = json_unsigned(count))
                    result.one_time_keys_count.emplace(algorithm, *value);
        if (const json* fallback = json_member(*e2ee, "device_unused_fallback_key_types");
            fallback != nullptr && fallback->is_array())
            result.unused_fallback_key_types = strings(fallback);
        if (const json* lists = json_member(*e2ee, "device_lists");
            lists != nullptr && lists->is_object())
            result.device_lists = DeviceListChanges{user_ids(json_member(*lists, "changed")),
                                                    user_ids(json_member(*lists, "left"))};
        out.e2ee = std::move(result);
    }
    if (const json* data = json_member(extensions, "account_data");
        data != nullptr && data->is_object()) {
        AccountDataResult result;
        result.global = read_account_data_events(json_member(*data, "global"));
        if (const json* rooms = json_member(*data, "rooms"); rooms != nullptr && rooms->is_object())
            for (const auto& [room_id, events] : rooms->items())
                if (is_room_id(room_id))
                    if (auto read = read_account_data_events(&events); !read.empty())
                        result.rooms.emplace(room_id, std::move(read));
        out.account_data = std::move(result);
    }
    if (const json* receipts = json_member(extensions, "receipts"))
        out.receipts = read_room_events(*receipts, "m.receipt");
    if (const json* typing = json_member(extensions, "typing"))
        out.typing = read_room_events(*typing, "m.typing");
    return {};
}

} // namespace

std::expected<SlidingSyncResponse, Error> read_sliding_sync_response(const nlohmann::json& body) {
    if (!body.is_object())
        return std::unexpected(malformed("not an object"));
    SlidingSyncResponse out;
    auto pos = string_member(body, "pos");
    if (!pos || pos->empty())
        return std::unexpected(malformed("no pos"));
    out.pos = std::move(*pos);

    if (const json* lists = json_member(body, "lists"); lists != nullptr) {
        if (!lists->is_object())
            return std::unexpected(malformed("lists is not an object"));
        // The count decides how far the list's range grows; a wrong one would stop it short or
        // ask for rooms that are not there.
        for (const auto& [name, list] : lists->items()) {
            auto count = unsigned_member(list, "count");
            if (!count)
                return std::unexpected(malformed("list without count"));
            out.list_counts.emplace(name, *count);
        }
    }

    if (const json* rooms = json_member(body, "rooms"); rooms != nullptr) {
        if (!rooms->is_object())
            return std::unexpected(malformed("rooms is not an object"));
        for (const auto& [room_id, room] : rooms->items()) {
            if (!is_room_id(room_id) || !room.is_object())
                continue;
            out.rooms.emplace(room_id, read_room(room));
        }
    }

    if (const json* extensions = json_member(body, "extensions"); extensions != nullptr) {
        if (!extensions->is_object())
            return std::unexpected(malformed("extensions is not an object"));
        if (auto read = read_extensions(*extensions, out.extensions); !read)
            return std::unexpected(std::move(read.error()));
    }
    return out;
}

} // namespace pomeli::mx
