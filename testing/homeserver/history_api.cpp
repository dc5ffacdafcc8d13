// History endpoints of the fixture homeserver: paging through a room's events in either
// direction with tokens, as far as history visibility lets the user see.
#include "testing/homeserver/client_api.hpp"

#include "testing/homeserver/homeserver_state.hpp"
#include "testing/homeserver/matrix_json.hpp"
#include "testing/homeserver/room_history.hpp"
#include "testing/homeserver/router.hpp"
#include "testing/homeserver/sliding_sync_request.hpp"

#include <algorithm>
#include <set>

namespace pomeli::testing {
namespace {

using nlohmann::json;

const std::string v3 = "/_matrix/client/v3";

// A page of a thousand is far more than any client asks for and keeps one answer bounded.
constexpr std::uint64_t max_page = 1000;
constexpr std::uint64_t default_page = 10;

std::optional<std::string_view> query_value(const HttpRequest& request, std::string_view name) {
    const auto it = request.query.find(std::string(name));
    if (it == request.query.end())
        return std::nullopt;
    return it->second;
}

std::expected<std::uint64_t, HttpResponse> page_limit(const HttpRequest& request) {
    const auto text = query_value(request, "limit");
    if (!text)
        return default_page;
    const auto limit = parse_unsigned(*text);
    if (!limit)
        return std::unexpected(
            matrix_error(400, "M_INVALID_PARAM", "'limit' must be a non-negative integer"));
    return std::min(*limit, max_page);
}

std::expected<std::optional<std::uint64_t>, HttpResponse>
token_param(const HomeserverState& state, const HttpRequest& request, std::string_view name) {
    const auto text = query_value(request, name);
    if (!text)
        return std::optional<std::uint64_t>();
    const auto position = parse_history_token(state, *text);
    if (!position)
        return std::unexpected(
            matrix_error(400, "M_INVALID_PARAM", "Invalid '" + std::string(name) + "' token"));
    return position;
}

// What the request's RoomEventFilter asks of the answer beyond the events.
struct HistoryFilter {
    bool lazy_load_members = false;
};

std::expected<HistoryFilter, HttpResponse> history_filter(const HttpRequest& request) {
    HistoryFilter out;
    const auto text = query_value(request, "filter");
    if (!text)
        return out;
    const auto filter = json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!filter.is_object())
        return std::unexpected(matrix_error(400, "M_INVALID_PARAM", "Invalid filter"));
    if (const auto it = filter.find("lazy_load_members"); it != filter.end()) {
        if (!it->is_boolean())
            return std::unexpected(
                matrix_error(400, "M_INVALID_PARAM", "'lazy_load_members' must be a boolean"));
        out.lazy_load_members = it->get<bool>();
    }
    return out;
}

// The member event in force for `user_id` at the room's event at `index`.
const StoredEvent* member_at(const Room& room, std::size_t index, std::string_view user_id) {
    for (std::size_t i = index + 1; i-- > 0;) {
        const auto& event = room.events[i].event;
        if (string_in(event, "type") == "m.room.member" && event.contains("state_key") &&
            event["state_key"] == user_id)
            return &room.events[i];
    }
    return nullptr;
}

HttpResponse messages_route(RequestContext& context) {
    auto& state = context.state;
    const auto session = state.authenticate(context.request);
    if (!session)
        return session.error();
    const auto dir = query_value(context.request, "dir");
    if (!dir)
        return matrix_error(400, "M_MISSING_PARAM", "Missing 'dir'");
    if (*dir != "b" && *dir != "f")
        return matrix_error(400, "M_INVALID_PARAM", "'dir' must be 'b' or 'f'");
    const bool backwards = *dir == "b";
    const auto limit = page_limit(context.request);
    if (!limit)
        return limit.error();
    const auto from = token_param(state, context.request, "from");
    if (!from)
        return from.error();
    const auto to = token_param(state, context.request, "to");
    if (!to)
        return to.error();
    const auto filter = history_filter(context.request);
    if (!filter)
        return filter.error();
    const auto found = readable_history(state, context.params["roomId"], session->user_id);
    if (!found)
        return found.error();
    const Room& room = **found;
    const auto visible = visible_events(room, session->user_id);

    // Without `from`, the walk starts at the end of history that lies in its direction.
    std::uint64_t position = from->value_or(backwards ? state.data.stream + 1 : 0);
    const auto start = history_token(position);
    const auto first_ahead =
        std::ranges::lower_bound(room.events, position, {}, [](const auto& e) { return e.stream; });
    auto index = static_cast<std::size_t>(first_ahead - room.events.begin());

    json chunk = json::array();
    std::vector<std::size_t> served;
    // Backwards walks the events before `index`; forwards the events from `index` on.
    const auto more = [&] { return backwards ? index > 0 : index < room.events.size(); };
    const auto next = [&]() -> std::size_t { return backwards ? index - 1 : index; };
    while (served.size() < *limit && more()) {
        const auto& stored = room.events[next()];
        if (*to && (backwards ? stored.stream < **to : stored.stream >= **to))
            break;
        if (visible[next()])
            served.push_back(next());
        if (backwards) {
            position = stored.stream;
            --index;
        } else {
            position = stored.stream + 1;
            ++index;
        }
    }
    for (const auto i : served)
        chunk.push_back(served_event(state, room, room.events[i], *session));

    json answer = {{"start", start}, {"chunk", std::move(chunk)}};
    // `end` only while there is more for the user to see that way: its absence is how a client
    // learns it reached the start of what it may read.
    bool further = false;
    for (auto i = index; !further && (backwards ? i > 0 : i < room.events.size());
         backwards ? --i : ++i)
        further = visible[backwards ? i - 1 : i];
    if (further)
        answer["end"] = history_token(position);

    if (filter->lazy_load_members) {
        json members = json::array();
        std::set<std::string> senders;
        for (const auto i : served) {
            const auto sender = string_in(room.events[i].event, "sender");
            if (!senders.insert(sender).second)
                continue;
            if (const auto* member = member_at(room, i, sender))
                members.push_back(served_event(state, room, *member, *session));
        }
        answer["state"] = std::move(members);
    }
    return json_response(200, answer);
}

} // namespace

void add_history_routes(Router& router) {
    router.add("GET", v3 + "/rooms/{roomId}/messages", messages_route);
}

} // namespace pomeli::testing
