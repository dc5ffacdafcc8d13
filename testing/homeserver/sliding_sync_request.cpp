/*
 * Turns the query and JSON body of a sync request into a `SyncRequest`, or into the 400 answer for
 * the first part found malformed. `parse_sync_request` drives the work: it reads the connection
 * fields, then lists, room subscriptions and extensions, handing each nested object to a helper.
 * The helpers return `std::expected`, and each caller passes an error straight up, so a partly
 * filled request is never returned. Lists and subscriptions share `parse_room_config`, which needs
 * the user's id to resolve "$ME".
 */
#include "testing/homeserver/sliding_sync_request.hpp"

#include "testing/homeserver/matrix_json.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace pomeli::testing {
namespace {

using nlohmann::json;

// Both caps are inclusive: 100 entries pass and 101 are refused, before any of them is parsed.
constexpr std::size_t max_lists = 100;
constexpr std::size_t max_subscriptions = 100;
// More than any test asks for; keeps a runaway limit from copying a whole room.
constexpr std::uint64_t max_timeline_limit = 1000;
// Servers bound how long they hold a poll; this one keeps any deadline representable.
constexpr std::uint64_t max_timeout_ms = 10 * 60 * 1000;

using Parsed = std::expected<void, HttpResponse>;

// Used for a value of the wrong JSON type; `invalid_param` is for one of the right type whose
// value is not acceptable, such as a negative limit.
HttpResponse bad_json(std::string message) {
    return matrix_error(400, "M_BAD_JSON", message);
}
HttpResponse invalid_param(std::string message) {
    return matrix_error(400, "M_INVALID_PARAM", message);
}

// Reads an optional count. A missing member gives `fallback`, but one that is present and null is
// an error, as is a fraction such as 1.5.
std::expected<std::uint64_t, HttpResponse>
unsigned_member(const json& object, std::string_view name, std::uint64_t fallback) {
    const auto it = object.find(name);
    if (it == object.end())
        return fallback;
    if (!it->is_number_integer())
        return std::unexpected(bad_json("'" + std::string(name) + "' must be an integer"));
    // The JSON parser stores non-negative integers as unsigned, so an integer that is not unsigned
    // here is below zero. One too large for 64 bits is parsed as a floating-point number and has
    // already failed the integer check.
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>();
    return std::unexpected(invalid_param("'" + std::string(name) + "' must not be negative"));
}

// Accepts a list made up entirely of strings; one other item rejects the whole list. An empty list
// is valid and gives an empty vector. `name` serves only the error text.
std::expected<std::vector<std::string>, HttpResponse> strings(const json& value,
                                                              std::string_view name) {
    if (!value.is_array())
        return std::unexpected(bad_json("'" + std::string(name) + "' must be a list"));
    std::vector<std::string> out;
    for (const auto& item : value) {
        if (!item.is_string())
            return std::unexpected(bad_json("'" + std::string(name) + "' holds strings"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Like `strings`, but null is a value of its own: ["m.space", null] gives two entries, the second
// an empty optional. Callers must not treat that entry as missing.
std::expected<std::vector<std::optional<std::string>>, HttpResponse>
nullable_strings(const json& value, std::string_view name) {
    if (!value.is_array())
        return std::unexpected(bad_json("'" + std::string(name) + "' must be a list"));
    std::vector<std::optional<std::string>> out;
    for (const auto& item : value) {
        if (item.is_null())
            out.emplace_back();
        else if (item.is_string())
            out.emplace_back(item.get<std::string>());
        else
            return std::unexpected(bad_json("'" + std::string(name) + "' holds strings or null"));
    }
    return out;
}

// One element of required state: "*" (or leaving the field out) matches anything, "$ME" is the
// requesting user and a "$LAZY" member key asks for the members the timeline needs.
void add_state_element(RoomConfig& config, StateConfig& target, std::optional<std::string> type,
                       std::optional<std::string> state_key, std::string_view user_id,
                       bool is_include) {
    // From here on an empty optional means "anything", which is how `StateFilter::matches` reads
    // it.
    if (type == "*")
        type.reset();
    if (state_key == "*")
        state_key.reset();
    // This turns on a flag instead of storing a filter, so it never reaches `target`. Among the
    // excludes it has no effect. The type must be spelled out: with type "*", already reset above,
    // the key "$LAZY" is kept as a literal state key.
    if (state_key == "$LAZY" && type == "m.room.member") {
        if (is_include)
            config.lazy_members = true;
        return;
    }
    // Resolved once at parse time, so matching later is a plain string comparison. For the user
    // "@a:test", the pair ["m.room.member", "$ME"] becomes a filter on the key "@a:test".
    if (state_key == "$ME")
        state_key = std::string(user_id);
    (is_include ? target.include : target.exclude)
        .push_back({std::move(type), std::move(state_key)});
}

// Appends the filters of one list to `target`, on the include or the exclude side. Both element
// forms may be mixed in the same list. On an error the elements before it have already been added,
// so the caller has to discard `config` and `target`.
Parsed parse_state_elements(const json& list, RoomConfig& config, StateConfig& target,
                            std::string_view user_id, bool is_include) {
    if (!list.is_array())
        return std::unexpected(bad_json("'required_state' elements come as a list"));
    for (const auto& element : list) {
        if (element.is_array()) {
            // The older form: [type, state_key].
            if (element.size() != 2 || !element[0].is_string() || !element[1].is_string())
                return std::unexpected(bad_json("'required_state' pairs are two strings"));
            add_state_element(config, target, element[0].get<std::string>(),
                              element[1].get<std::string>(), user_id, is_include);
            continue;
        }
        if (!element.is_object())
            return std::unexpected(bad_json("'required_state' elements are objects"));
        auto type = optional_string_member(element, "type");
        if (!type)
            return std::unexpected(type.error());
        auto state_key = optional_string_member(element, "state_key");
        if (!state_key)
            return std::unexpected(state_key.error());
        // An object's missing field arrives as an empty optional and so acts as a wildcard:
        // {"type": "m.room.name"} matches that type under every state key.
        add_state_element(config, target, *type, *state_key, user_id, is_include);
    }
    return {};
}

// Reads the settings that lists and room subscriptions have in common. `timeline_limit` and
// `required_state` are both mandatory, and the limit is checked first, so a body lacking both
// reports the limit.
std::expected<RoomConfig, HttpResponse> parse_room_config(const json& body,
                                                          std::string_view user_id) {
    if (!body.is_object())
        return std::unexpected(bad_json("A room configuration is an object"));
    RoomConfig config;
    if (!body.contains("timeline_limit"))
        return std::unexpected(matrix_error(400, "M_MISSING_PARAM", "Missing 'timeline_limit'"));
    // The fallback of 0 is not reached, since the member's presence was checked just above.
    auto limit = unsigned_member(body, "timeline_limit", 0);
    if (!limit)
        return std::unexpected(limit.error());
    // A larger limit is lowered instead of refused: 5000 becomes 1000.
    config.timeline_limit = std::min(*limit, max_timeline_limit);
    const auto required = body.find("required_state");
    if (required == body.end())
        return std::unexpected(matrix_error(400, "M_MISSING_PARAM", "Missing 'required_state'"));
    StateConfig state;
    // The array form can only name state to include. The object form has separate include and
    // exclude lists, each optional, and both fill the same `state`, so the excludes apply to these
    // includes.
    if (required->is_array()) {
        if (auto parsed = parse_state_elements(*required, config, state, user_id, true); !parsed)
            return std::unexpected(parsed.error());
    } else if (required->is_object()) {
        for (const auto& [name, is_include] : {std::pair("include", true), {"exclude", false}})
            if (const auto it = required->find(name); it != required->end())
                if (auto parsed = parse_state_elements(*it, config, state, user_id, is_include);
                    !parsed)
                    return std::unexpected(parsed.error());
        if (const auto lazy = required->find("lazy_members"); lazy != required->end()) {
            if (!lazy->is_boolean())
                return std::unexpected(bad_json("'lazy_members' must be a boolean"));
            // A "$LAZY" include may have set the flag already, and an explicit false does not
            // clear it.
            config.lazy_members = config.lazy_members || lazy->get<bool>();
        }
    } else {
        return std::unexpected(bad_json("'required_state' must be an object"));
    }
    // Pushed even when it holds no filter. A `StateConfig` without includes matches nothing, so an
    // empty `required_state` asks for no state.
    config.state.push_back(std::move(state));
    return config;
}

// Types are checked before values, so the number reads below cannot meet another type. Equal ends
// are allowed: [0, 0] passes, while [5, 2] and [-1, 3] are refused as invalid parameters.
std::expected<std::pair<std::uint64_t, std::uint64_t>, HttpResponse>
parse_range(const json& value) {
    if (!value.is_array() || value.size() != 2 || !value[0].is_number_integer() ||
        !value[1].is_number_integer())
        return std::unexpected(bad_json("A range is two integers"));
    if (!value[0].is_number_unsigned() || !value[1].is_number_unsigned() ||
        value[0].get<std::uint64_t>() > value[1].get<std::uint64_t>())
        return std::unexpected(invalid_param("A range goes from a first to a last index"));
    return std::pair(value[0].get<std::uint64_t>(), value[1].get<std::uint64_t>());
}

// Fills only the filters that are present; the others stay empty optionals, which keeps "not
// asked" apart from false or from an empty list. Names not in these tables are ignored. Each table
// pairs a JSON name with the field it fills, so a new filter of an existing type needs just one
// more row.
Parsed parse_filters(const json& body, ListFilters& filters) {
    if (!body.is_object())
        return std::unexpected(bad_json("'filters' must be an object"));
    // Two spellings feed `is_invite`. If a request carries both, "is_invited" is read later and
    // wins.
    for (const auto& [name, target] :
         {std::pair<const char*, std::optional<bool>*>("is_dm", &filters.is_dm),
          {"is_invite", &filters.is_invite},
          {"is_invited", &filters.is_invite},
          {"is_encrypted", &filters.is_encrypted}}) {
        if (const auto it = body.find(name); it != body.end()) {
            if (!it->is_boolean())
                return std::unexpected(bad_json("'" + std::string(name) + "' must be a boolean"));
            *target = it->get<bool>();
        }
    }
    // Room types allow null entries, unlike the tags and spaces below, so these two fields go
    // through `nullable_strings`.
    for (const auto& [name, target] :
         {std::pair<const char*, std::optional<std::vector<std::optional<std::string>>>*>(
              "room_types", &filters.room_types),
          {"not_room_types", &filters.not_room_types}}) {
        if (const auto it = body.find(name); it != body.end()) {
            auto values = nullable_strings(*it, name);
            if (!values)
                return std::unexpected(values.error());
            *target = std::move(*values);
        }
    }
    for (const auto& [name, target] :
         {std::pair<const char*, std::optional<std::vector<std::string>>*>("tags", &filters.tags),
          {"not_tags", &filters.not_tags},
          {"spaces", &filters.spaces}}) {
        if (const auto it = body.find(name); it != body.end()) {
            auto values = strings(*it, name);
            if (!values)
                return std::unexpected(values.error());
            *target = std::move(*values);
        }
    }
    return {};
}

// Overwrites only what the body names, so the defaults of `ExtensionScope` remain for the rest:
// {"enabled": true} keeps "*" for both lists and rooms, while {"rooms": []} replaces the "*" with
// an empty list.
Parsed parse_scope(const json& body, ExtensionScope& scope) {
    if (!body.is_object())
        return std::unexpected(bad_json("An extension's configuration is an object"));
    if (const auto it = body.find("enabled"); it != body.end()) {
        if (!it->is_boolean())
            return std::unexpected(bad_json("'enabled' must be a boolean"));
        scope.enabled = it->get<bool>();
    }
    for (const auto& [name, target] : {std::pair("lists", &scope.lists), {"rooms", &scope.rooms}})
        if (const auto it = body.find(name); it != body.end()) {
            auto values = strings(*it, name);
            if (!values)
                return std::unexpected(values.error());
            *target = std::move(*values);
        }
    return {};
}

} // namespace

// Succeeds only if the whole text is consumed: "42" gives 42, while "42x", "-1", "+1", " 1" and
// the empty string give nothing. A number beyond 64 bits is also refused rather than wrapped.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

std::expected<SyncRequest, HttpResponse> parse_sync_request(const HttpRequest& request,
                                                            std::string_view user_id) {
    auto body = json_object_body(request);
    if (!body)
        return std::unexpected(body.error());
    SyncRequest out;
    auto conn_id = optional_string_member(*body, "conn_id");
    if (!conn_id)
        return std::unexpected(conn_id.error());
    // A request without a connection id shares the empty id with others that leave it out.
    out.conn_id = conn_id->value_or("");

    // `pos` and `timeout` come as query parameters; the newer form puts them in the body.
    if (const auto it = request.query.find("pos"); it != request.query.end()) {
        // The query value wins when both are present, and then the body's `pos` is not even
        // checked. The same holds for `timeout`.
        out.pos = it->second;
    } else {
        auto pos = optional_string_member(*body, "pos");
        if (!pos)
            return std::unexpected(pos.error());
        out.pos = *pos;
    }
    if (const auto it = request.query.find("timeout"); it != request.query.end()) {
        const auto timeout = parse_unsigned(it->second);
        if (!timeout)
            return std::unexpected(invalid_param("'timeout' must be a number of milliseconds"));
        out.timeout_ms = *timeout;
    } else {
        auto timeout = unsigned_member(*body, "timeout", 0);
        if (!timeout)
            return std::unexpected(timeout.error());
        out.timeout_ms = *timeout;
    }
    // The cap covers both sources: 900000 ms becomes 600000. With no timeout given the value stays
    // 0.
    out.timeout_ms = std::min(out.timeout_ms, max_timeout_ms);
    // The value is checked but not stored, so it has no effect on the parsed request beyond the
    // error for an unknown state.
    if (const auto it = request.query.find("set_presence"); it != request.query.end())
        if (it->second != "online" && it->second != "offline" && it->second != "unavailable")
            return std::unexpected(invalid_param("Unknown 'set_presence'"));

    if (const auto lists = body->find("lists"); lists != body->end()) {
        if (!lists->is_object())
            return std::unexpected(bad_json("'lists' must be an object"));
        if (lists->size() > max_lists)
            return std::unexpected(invalid_param("Too many lists"));
        // JSON objects iterate in key order here, so `out.lists` is sorted by list name, not in
        // the order the client wrote them.
        for (const auto& [name, list] : lists->items()) {
            ListRequest parsed{.name = name};
            auto config = parse_room_config(list, user_id);
            if (!config)
                return std::unexpected(config.error());
            parsed.config = std::move(*config);
            if (const auto ranges = list.find("ranges"); ranges != list.end()) {
                if (!ranges->is_array())
                    return std::unexpected(bad_json("'ranges' must be a list"));
                // Engaged before the loop so that an empty "ranges" list stays distinct from a
                // list that gave no ranges at all.
                parsed.ranges.emplace();
                for (const auto& range : *ranges) {
                    auto pair = parse_range(range);
                    if (!pair)
                        return std::unexpected(pair.error());
                    parsed.ranges->push_back(*pair);
                }
            } else if (const auto range = list.find("range"); range != list.end()) {
                auto pair = parse_range(*range);
                if (!pair)
                    return std::unexpected(pair.error());
                parsed.ranges.emplace({*pair});
            }
            if (const auto filters = list.find("filters"); filters != list.end())
                if (auto ok = parse_filters(*filters, parsed.filters); !ok)
                    return std::unexpected(ok.error());
            out.lists.push_back(std::move(parsed));
        }
    }
    if (const auto subscriptions = body->find("room_subscriptions"); subscriptions != body->end()) {
        if (!subscriptions->is_object())
            return std::unexpected(bad_json("'room_subscriptions' must be an object"));
        if (subscriptions->size() > max_subscriptions)
            return std::unexpected(invalid_param("Too many room subscriptions"));
        for (const auto& [room_id, subscription] : subscriptions->items()) {
            auto config = parse_room_config(subscription, user_id);
            if (!config)
                return std::unexpected(config.error());
            // Room ids are the map's keys and are taken as given; no check of their form happens
            // here.
            out.subscriptions[room_id] = std::move(*config);
        }
    }
    if (const auto extensions = body->find("extensions"); extensions != body->end()) {
        if (!extensions->is_object())
            return std::unexpected(bad_json("'extensions' must be an object"));
        if (const auto it = extensions->find("to_device"); it != extensions->end()) {
            // To-device and e2ee are not limited to rooms, so their scope is a temporary: its
            // lists and rooms are checked for type, then only `enabled` is kept.
            ExtensionScope scope;
            if (auto ok = parse_scope(*it, scope); !ok)
                return std::unexpected(ok.error());
            out.to_device = scope.enabled;
            auto since = optional_string_member(*it, "since");
            if (!since)
                return std::unexpected(since.error());
            // Kept as text and not checked for being a number; `add_to_device_extension` parses it
            // when the queue is read.
            out.to_device_since = *since;
            // The default repeats the initial value of `SyncRequest::to_device_limit`, so the two
            // have to change together. Zero is accepted and lets no message through.
            auto limit = unsigned_member(*it, "limit", 100);
            if (!limit)
                return std::unexpected(limit.error());
            out.to_device_limit = *limit;
        }
        if (const auto it = extensions->find("e2ee"); it != extensions->end()) {
            ExtensionScope scope;
            if (auto ok = parse_scope(*it, scope); !ok)
                return std::unexpected(ok.error());
            out.e2ee = scope.enabled;
        }
        // These three keep their whole scope, written straight into `out`. One that the request
        // does not mention keeps `enabled` false.
        for (const auto& [name, scope] : {std::pair("account_data", &out.account_data),
                                          {"receipts", &out.receipts},
                                          {"typing", &out.typing}})
            if (const auto it = extensions->find(name); it != extensions->end())
                if (auto ok = parse_scope(*it, *scope); !ok)
                    return std::unexpected(ok.error());
    }
    return out;
}

} // namespace pomeli::testing
