// Reading one sliding sync answer. The connection's own fields (`pos`, list counts, the
// to-device `next_batch`) must be right or the whole answer is refused: acting on a wrong
// one would lose or replay data. Everything else is taken where it has the right shape and
// left out where it has not, so one odd room or event never stops the sync.
#include "matrix-client/src/sync/sliding_sync_response.hpp"

#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/core/json_values.hpp"

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

namespace pomeli::mx {
namespace {

using nlohmann::json;

// Gives each refusal in this reader the same kind, bad_response, with a common prefix, so a caller
// can tell a bad answer from a network or store failure by the kind alone.
Error malformed(std::string detail) {
    return Error::make(ErrorKind::bad_response, "sliding sync answer: " + std::move(detail));
}

// A missing member and one of another type both come back empty. Whether that is fatal is left to
// the caller: `pos` and `next_batch` turn it into an error, a room's fields just stay unset.
std::optional<std::string> string_member(const json& object, std::string_view key) {
    const json* value = json_member(object, key);
    if (value == nullptr || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

// The same split as for strings: an unreadable number is empty here, which refuses the answer for
// a list's `count` but merely leaves a room's counter unknown.
std::optional<std::uint64_t> unsigned_member(const json& object, std::string_view key) {
    const json* value = json_member(object, key);
    if (value == nullptr)
        return std::nullopt;
    return json_unsigned(*value);
}

// Strict about the type: 1 or "true" reads as false, just like a missing member. Use it only where
// false and unsaid mean the same; `is_dm` needs the difference and is read by hand.
bool bool_member(const json& object, std::string_view key) {
    const json* value = json_member(object, key);
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

// Absent: unchanged; null: removed; a string: the new value. Any other type is read as absent.
Nullable<std::string> nullable_string_member(const json& object, std::string_view key) {
    const json* value = json_member(object, key);
    if (value == nullptr)
        return std::nullopt;
    // The inner optional is built explicitly so that the outer one is engaged and holds nothing.
    // For `"name": null` the result has a value whose value is empty; returning std::nullopt here
    // would turn a removal into "unchanged".
    if (value->is_null())
        return std::optional<std::string>{};
    if (value->is_string())
        return std::optional<std::string>{value->get<std::string>()};
    return std::nullopt;
}

// `Json` is `json` when the answer is ours to take apart, `const json` when it is only read:
// events, most of an answer's size, are then moved rather than copied.
template <class Json> constexpr bool takes = !std::is_const_v<Json>;

// The pointer leads into the caller's tree and carries its constness, so a mutable answer yields
// members that can be moved from. It stays usable while siblings are taken, since taking a value
// empties it in place and erases nothing.
template <class Json> Json* member_of(Json& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

template <class Json> json taken(Json& value) {
    // A moved-from JSON value is left as null in the tree. Take a value once, and only after
    // everything else needed from it has been read; with a const tree the same code copies and the
    // order would not show.
    if constexpr (takes<Json>)
        return std::move(value);
    else
        return value;
}

// Accepts a null pointer so that a `member_of` lookup can be passed straight in. Absent, not an
// array and empty all give an empty vector; a caller that must tell them apart checks first, as
// `read_room` does for the stripped state.
template <class Json> std::vector<json> object_elements(Json* array) {
    std::vector<json> out;
    if (array == nullptr || !array->is_array())
        return out;
    out.reserve(array->size());
    for (auto& element : *array)
        if (element.is_object())
            out.push_back(taken(element));
    return out;
}

std::vector<std::string> user_ids(const json* array) {
    std::vector<std::string> out;
    if (array == nullptr || !array->is_array())
        return out;
    // The ID is checked through a reference into the JSON, so a string is copied only once it has
    // passed. Order and duplicates are kept as sent.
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

// No array gives no value, while an array without a usable hero gives an empty list, so "not sent"
// stays distinct from "sent, but none".
std::optional<std::vector<SlidingHero>> read_heroes(const json* array) {
    if (array == nullptr || !array->is_array())
        return std::nullopt;
    std::vector<SlidingHero> heroes;
    for (const auto& element : *array) {
        auto user_id = string_member(element, "user_id");
        // A hero without a valid user ID is dropped alone; a missing display name or avatar does
        // not drop it.
        if (!user_id || !UserId::parse(*user_id))
            continue;
        heroes.push_back({std::move(*user_id), string_member(element, "displayname"),
                          string_member(element, "avatar_url")});
    }
    return heroes;
}

// Fills one room without ever failing: a field of the wrong type ends up as if it had not been
// sent. With a mutable `room`, the event arrays are moved out and leave nulls behind, so nothing
// here reads them a second time.
template <class Json> SlidingRoom read_room(Json& room) {
    SlidingRoom out;
    out.initial = bool_member(room, "initial");
    out.membership = string_member(room, "membership");
    out.name = nullable_string_member(room, "name");
    out.avatar = nullable_string_member(room, "avatar");
    out.heroes = read_heroes(json_member(room, "heroes"));
    // Stays unset unless a real boolean was sent, so that a consumer can tell "not a direct chat"
    // from "not mentioned".
    if (const json* is_dm = json_member(room, "is_dm"); is_dm != nullptr && is_dm->is_boolean())
        out.is_dm = is_dm->get<bool>();
    out.required_state = object_elements(member_of(room, "required_state"));
    out.timeline = object_elements(member_of(room, "timeline"));
    // Servers of today still call it `invite_state`.
    Json* stripped = member_of(room, "stripped_state");
    // The older name is also tried when `stripped_state` is present but not an array. If neither
    // name is there the pointer is null, hence the second test below.
    if (stripped == nullptr || !stripped->is_array())
        stripped = member_of(room, "invite_state");
    // Assigned only for a real array: an empty one gives an engaged, empty list, and anything else
    // leaves the field absent.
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
            // 9223372036854775807 is kept; 9223372036854775808, one more, would not fit
            // std::int64_t and leaves the stamp unset.
            if (const auto value = bump->get<std::uint64_t>(); value <= INT64_MAX)
                out.bump_stamp = static_cast<std::int64_t>(value);
        } else if (bump->is_number_integer()) {
            // The order of the two branches matters: is_number_integer() is true for unsigned
            // values too, so testing it first would bypass the range check above. Parsed negative
            // numbers arrive here; a fractional number matches neither branch.
            out.bump_stamp = bump->get<std::int64_t>();
        }
    }
    out.lists = strings(json_member(room, "lists"));
    return out;
}

// `{ ROOM_ID: EVENT }` of the receipts and typing extensions; only events of `type`.
template <class Json>
std::map<std::string, json> read_room_events(Json& extension, std::string_view type) {
    std::map<std::string, json> out;
    Json* rooms = member_of(extension, "rooms");
    if (rooms == nullptr || !rooms->is_object())
        return out;
    for (auto it = rooms->begin(); it != rooms->end(); ++it) {
        const std::string& room_id = it.key();
        auto& event = *it;
        // A missing `type` compares unequal to the wanted one, so an untyped event is skipped by
        // the same test.
        if (!is_room_id(room_id) || string_member(event, "type") != type)
            continue;
        const json* content = json_member(event, "content");
        if (content == nullptr || !content->is_object())
            continue;
        // The event moves as a whole, after `type` and `content` were checked inside it; `content`
        // points into it and must not be used past this line.
        out.emplace(room_id, taken(event));
    }
    return out;
}

// Account data events as `{ "type": T, "content": C }`; others left out.
template <class Json> std::vector<json> read_account_data_events(Json* array) {
    std::vector<json> out;
    if (array == nullptr || !array->is_array())
        return out;
    for (auto& event : *array) {
        auto type = string_member(event, "type");
        Json* content = member_of(event, "content");
        if (!type || content == nullptr || !content->is_object())
            continue;
        // Rebuilt from two members, so whatever else the event carried is dropped. The content is
        // taken last, once nothing can reject the event any more.
        out.push_back(json{{"type", std::move(*type)}, {"content", taken(*content)}});
    }
    return out;
}

// Only `to_device` can fail the answer; the other extensions keep what they can read. On failure
// `out` may be partly filled, so the caller must discard it, as `read_response` does.
template <class Json>
std::expected<void, Error> read_extensions(Json& extensions, SlidingExtensions& out) {
    if (Json* to_device = member_of(extensions, "to_device")) {
        // Advancing `since` acknowledges the messages to the server, which then deletes them:
        // an answer whose token cannot be read must not be acknowledged at all.
        auto next_batch = string_member(*to_device, "next_batch");
        if (!next_batch || next_batch->empty())
            return std::unexpected(malformed("to_device without next_batch"));
        // Missing or unusable events still yield a result with an empty list, because the new
        // token has to be kept even when no message came with it.
        out.to_device = ToDeviceResult{std::move(*next_batch),
                                       object_elements(member_of(*to_device, "events"))};
    }
    if (const json* e2ee = json_member(extensions, "e2ee"); e2ee != nullptr && e2ee->is_object()) {
        E2eeResult result;
        // An algorithm whose count cannot be read is left out rather than stored as 0, so a
        // missing entry does not claim that the server has run out of keys.
        if (const json* counts = json_member(*e2ee, "device_one_time_keys_count");
            counts != nullptr && counts->is_object())
            for (const auto& [algorithm, count] : counts->items())
                if (auto value = json_unsigned(count))
                    result.one_time_keys_count.emplace(algorithm, *value);
        // Set only when an array was sent, since an empty list has a meaning of its own.
        if (const json* fallback = json_member(*e2ee, "device_unused_fallback_key_types");
            fallback != nullptr && fallback->is_array())
            result.unused_fallback_key_types = strings(fallback);
        if (const json* lists = json_member(*e2ee, "device_lists");
            lists != nullptr && lists->is_object())
            result.device_lists = DeviceListChanges{user_ids(json_member(*lists, "changed")),
                                                    user_ids(json_member(*lists, "left"))};
        out.e2ee = std::move(result);
    }
    if (Json* data = member_of(extensions, "account_data"); data != nullptr && data->is_object()) {
        AccountDataResult result;
        result.global = read_account_data_events(member_of(*data, "global"));
        // A room whose events were all rejected gets no entry, so each entry in `rooms` holds at
        // least one event.
        if (Json* rooms = member_of(*data, "rooms"); rooms != nullptr && rooms->is_object())
            for (auto it = rooms->begin(); it != rooms->end(); ++it)
                if (is_room_id(it.key()))
                    if (auto read = read_account_data_events(&*it); !read.empty())
                        result.rooms.emplace(it.key(), std::move(read));
        out.account_data = std::move(result);
    }
    if (Json* receipts = member_of(extensions, "receipts"))
        out.receipts = read_room_events(*receipts, "m.receipt");
    if (Json* typing = member_of(extensions, "typing"))
        out.typing = read_room_events(*typing, "m.typing");
    return {};
}

// One body serves both overloads: `Json` is deduced as const or not, and that alone decides
// between copying and moving. Position and lists are checked before any room is touched, but a
// later refusal, such as a bad `to_device`, comes after rooms were moved out, so a mutable `body`
// is not whole after an error.
template <class Json> std::expected<SlidingSyncResponse, Error> read_response(Json& body) {
    if (!body.is_object())
        return std::unexpected(malformed("not an object"));
    SlidingSyncResponse out;
    auto pos = string_member(body, "pos");
    if (!pos || pos->empty())
        return std::unexpected(malformed("no pos"));
    out.pos = std::move(*pos);

    // An answer without `lists` is accepted and leaves the counts empty; one with `lists` of
    // another type, null included, is refused.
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

    if (Json* rooms = member_of(body, "rooms"); rooms != nullptr) {
        if (!rooms->is_object())
            return std::unexpected(malformed("rooms is not an object"));
        for (auto it = rooms->begin(); it != rooms->end(); ++it) {
            // A bad entry costs just that room, unlike a bad list count, which costs the whole
            // answer.
            if (!is_room_id(it.key()) || !it->is_object())
                continue;
            out.rooms.emplace(it.key(), read_room(*it));
        }
    }

    if (Json* extensions = member_of(body, "extensions"); extensions != nullptr) {
        if (!extensions->is_object())
            return std::unexpected(malformed("extensions is not an object"));
        // The error is passed on unchanged, and the rooms already read are dropped with `out`.
        if (auto read = read_extensions(*extensions, out.extensions); !read)
            return std::unexpected(std::move(read.error()));
    }
    return out;
}

} // namespace

std::expected<SlidingSyncResponse, Error> read_sliding_sync_response(const nlohmann::json& body) {
    // `body` is const here, so events are copied and the caller's JSON stays intact.
    return read_response(body);
}

std::expected<SlidingSyncResponse, Error> read_sliding_sync_response(nlohmann::json&& body) {
    // The named parameter is an lvalue of non-const type, which is enough to select the moving
    // variant. The caller should treat `body` as used up afterwards, whether or not the read
    // succeeded.
    return read_response(body);
}

} // namespace pomeli::mx
