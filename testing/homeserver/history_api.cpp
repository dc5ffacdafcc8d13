// History endpoints of the fixture homeserver: paging through a room's events in either
// direction with tokens, single events and the events around one, as far as history visibility
// lets the user see.
#include "testing/homeserver/client_api.hpp"

#include "testing/homeserver/homeserver_state.hpp"
#include "testing/homeserver/matrix_json.hpp"
#include "testing/homeserver/room_history.hpp"
#include "testing/homeserver/router.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace pomeli::testing {
namespace {

using nlohmann::json;

// Three GET handlers share one path: authenticate, parse the query, get the room through
// readable_history, then work on indices into room.events with a parallel vector of visibility
// flags. Positions given to clients are stream numbers that mark the gap just before an event, so
// one token serves both directions. The filter parsed from the query decides which events fill a
// page, and helpers that can fail return the finished error response for the handler to pass on.
// Handlers keep nothing between requests; paging continues only through the tokens.
const std::string v3 = "/_matrix/client/v3";

// `*` stands for any run of characters, as event type filters write it. Matched by going back
// to the last star only, so no pattern costs more than its length times the text's.
bool glob_matches(std::string_view pattern, std::string_view text) {
    // Greedy match with one fallback point: each star first stands for nothing, and on a mismatch
    // takes one more character. Pattern "*ab" on "aab": the first 'a' matches, 'b' fails against
    // the second 'a', so the star swallows one character and the retry from there matches.
    std::size_t p = 0;
    std::size_t t = 0;
    std::optional<std::size_t> star;
    std::size_t star_text = 0;
    while (t < text.size()) {
        // Tested before the literal comparison, so a star in the pattern is a wildcard even where
        // the text itself has a '*'.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_text = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star) {
            // star_text only grows, so each retry begins one character further on and the loop
            // ends.
            p = *star + 1;
            t = ++star_text;
        } else {
            return false;
        }
    }
    // With the text used up, only stars may remain, as they can stand for nothing: "m.room.*"
    // matches "m.room.".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

// The request's RoomEventFilter: which events it lets through, and whether it wants the members
// of their senders.
struct HistoryFilter {
    // An unset list puts no limit on events, which differs from an empty one: empty `types` or
    // `senders` let nothing through, while empty `not_types` or `not_senders` exclude nothing.
    std::optional<std::vector<std::string>> types, not_types, senders, not_senders;
    std::optional<bool> contains_url;
    // Plays no part in matches(); the handlers read it when they choose which member events to
    // send along.
    bool lazy_load_members = false;

    // Every condition that is set must hold, and an exclusion beats an inclusion: a type in both
    // `types` and `not_types` is refused. Types are compared as globs, senders only as whole
    // strings.
    bool matches(const json& event) const {
        const auto type = string_in(event, "type");
        const auto sender = string_in(event, "sender");
        const auto type_in = [&](const std::vector<std::string>& patterns) {
            return std::ranges::any_of(
                patterns, [&](const auto& pattern) { return glob_matches(pattern, type); });
        };
        if (not_types && type_in(*not_types))
            return false;
        if (types && !type_in(*types))
            return false;
        if (not_senders && std::ranges::find(*not_senders, sender) != not_senders->end())
            return false;
        if (senders && std::ranges::find(*senders, sender) == senders->end())
            return false;
        if (contains_url) {
            const auto content = event.find("content");
            // Only the presence of the key counts, not its value; content that is missing or not
            // an object counts as having no url.
            const bool has_url =
                content != event.end() && content->is_object() && content->contains("url");
            if (has_url != *contains_url)
                return false;
        }
        return true;
    }
};

// Without a `filter` parameter the result is the default filter, which matches every event. Keys
// not read here are ignored, while a known key of the wrong JSON type, null included, gives a 400
// that names it.
std::expected<HistoryFilter, HttpResponse> history_filter(const HttpRequest& request) {
    HistoryFilter out;
    const auto text = query_value(request, "filter");
    if (!text)
        return out;
    // With exceptions off, malformed text parses to a discarded value, which is not an object, so
    // broken JSON and a bare number or array end in the same 400 below.
    const auto filter = json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!filter.is_object())
        return std::unexpected(matrix_error(400, "M_INVALID_PARAM", "Invalid filter"));
    const auto invalid = [](std::string_view name, std::string_view what) {
        return std::unexpected(matrix_error(
            400, "M_INVALID_PARAM", "'" + std::string(name) + "' must be " + std::string(what)));
    };
    // The pairs hold pointers into `out`, so one loop body checks and fills all four lists.
    for (auto [name, list] :
         {std::pair{"types", &out.types}, std::pair{"not_types", &out.not_types},
          std::pair{"senders", &out.senders}, std::pair{"not_senders", &out.not_senders}}) {
        const auto it = filter.find(name);
        if (it == filter.end())
            continue;
        if (!it->is_array() || !std::ranges::all_of(*it, &json::is_string))
            return invalid(name, "a list of strings");
        *list = it->get<std::vector<std::string>>();
    }
    if (const auto it = filter.find("lazy_load_members"); it != filter.end()) {
        if (!it->is_boolean())
            return invalid("lazy_load_members", "a boolean");
        out.lazy_load_members = it->get<bool>();
    }
    if (const auto it = filter.find("contains_url"); it != filter.end()) {
        if (!it->is_boolean())
            return invalid("contains_url", "a boolean");
        out.contains_url = it->get<bool>();
    }
    return out;
}

// The member event in force for `user_id` at the room's event at `index`.
const StoredEvent* member_at(const Room& room, std::size_t index, std::string_view user_id) {
    // Starting at index + 1 and decrementing in the test visits `index` itself first and event 0
    // last, without wrapping the unsigned counter. The nearest member event going back wins. The
    // pointer returned points into room.events and lasts only as long as that vector is not
    // changed; null means no such event.
    for (std::size_t i = index + 1; i-- > 0;) {
        const auto& event = room.events[i].event;
        if (string_in(event, "type") == "m.room.member" && event.contains("state_key") &&
            event["state_key"] == user_id)
            return &room.events[i];
    }
    return nullptr;
}

// Walks from a token one event at a time, collecting indices until the limit, the `to` token or
// the end of the room stops it, then looks further along to decide whether to offer `end`.
HttpResponse messages_route(RequestContext& context) {
    auto& state = context.state;
    const auto session = state.authenticate(context.request);
    if (!session)
        return session.error();
    const auto direction = backwards_param(context.request, std::nullopt);
    if (!direction)
        return direction.error();
    const bool backwards = *direction;
    const auto limit = page_limit(context.request, 10);
    if (!limit)
        return limit.error();
    const auto from = token_param(state, context.request, "from");
    // Two layers: the outer one fails on a bad token, the inner one is empty when the parameter is
    // absent, hence `from->value_or` and `**to` further down.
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
    // The binary search needs room.events in ascending stream order. With streams 3, 5, 8 and
    // position 5 it finds index 1: forwards then begins with 5, backwards with 3.
    const auto first_ahead =
        std::ranges::lower_bound(room.events, position, {}, [](const auto& e) { return e.stream; });
    auto index = static_cast<std::size_t>(first_ahead - room.events.begin());

    json chunk = json::array();
    // Indices rather than events, because the lazy loading below must look back through the room
    // from each one.
    std::vector<std::size_t> served;
    // Backwards walks the events before `index`; forwards the events from `index` on.
    const auto more = [&] { return backwards ? index > 0 : index < room.events.size(); };
    const auto next = [&]() -> std::size_t { return backwards ? index - 1 : index; };
    while (served.size() < *limit && more()) {
        const auto& stored = room.events[next()];
        // `to` is a gap too, so the event bearing its number is served backwards but not forwards.
        // With streams 3, 5, 8 and `to` 5, a backward walk serves 8 and 5 and stops at 3; a
        // forward walk serves 3 and stops at 5.
        if (*to && (backwards ? stored.stream < **to : stored.stream >= **to))
            break;
        // Hidden or filtered events do not count towards the limit, yet the position still moves
        // past them, so the next page does not walk them again.
        if (visible[next()] && filter->matches(stored.event))
            served.push_back(next());
        // Must follow the uses of next(), which depends on `index`. After serving stream 5, the
        // position is 5 backwards and 6 forwards; either way the next page leaves that event out.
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
    // Applies the same visibility and filter tests as the walk, so a remainder holding nothing to
    // serve yields no `end`. It does not look at `to`: a walk stopped there still gets `end` if
    // matching events lie beyond.
    for (auto i = index; !further && (backwards ? i > 0 : i < room.events.size());
         backwards ? --i : ++i)
        further = visible[backwards ? i - 1 : i] &&
                  filter->matches(room.events[backwards ? i - 1 : i].event);
    if (further)
        answer["end"] = history_token(position);

    if (filter->lazy_load_members) {
        json members = json::array();
        std::set<std::string> senders;
        for (const auto i : served) {
            const auto sender = string_in(room.events[i].event, "sender");
            // One member event per sender, taken at the first of their events in walk order: the
            // newest served when going backwards, the oldest when going forwards.
            if (!senders.insert(sender).second)
                continue;
            if (const auto* member = member_at(room, i, sender))
                members.push_back(served_event(state, room, *member, *session));
        }
        answer["state"] = std::move(members);
    }
    return json_response(200, answer);
}

// The event, when it is in the room and the user may see it; any other case is the same 404,
// so that it tells nothing of events the user may not see.
std::expected<std::size_t, HttpResponse>
visible_event(const Room& room, const std::vector<bool>& visible, std::string_view event_id) {
    // `visible` must come from visible_events for this same room, since the index found in
    // event_index is used directly on it.
    const auto it = room.event_index.find(std::string(event_id));
    if (it == room.event_index.end() || !visible[it->second])
        return std::unexpected(matrix_error(404, "M_NOT_FOUND", "Event not found"));
    return it->second;
}

// Any failure of readable_history is replaced by the 404 that visible_event gives, so an
// unreadable room and an unknown event look alike; the other two handlers pass its error on.
HttpResponse event_route(RequestContext& context) {
    auto& state = context.state;
    const auto session = state.authenticate(context.request);
    if (!session)
        return session.error();
    const auto found = readable_history(state, context.params["roomId"], session->user_id);
    if (!found)
        return matrix_error(404, "M_NOT_FOUND", "Event not found");
    const Room& room = **found;
    const auto index =
        visible_event(room, visible_events(room, session->user_id), context.params["eventId"]);
    if (!index)
        return index.error();
    return json_response(200, served_event(state, room, room.events[*index], *session));
}

// Collects neighbours outwards from the event on both sides, then rebuilds the room state by
// replaying events from the start of the room.
HttpResponse context_route(RequestContext& context) {
    auto& state = context.state;
    const auto session = state.authenticate(context.request);
    if (!session)
        return session.error();
    const auto limit = page_limit(context.request, 10);
    if (!limit)
        return limit.error();
    const auto filter = history_filter(context.request);
    if (!filter)
        return filter.error();
    const auto found = readable_history(state, context.params["roomId"], session->user_id);
    if (!found)
        return found.error();
    const Room& room = **found;
    const auto visible = visible_events(room, session->user_id);
    const auto index = visible_event(room, visible, context.params["eventId"]);
    if (!index)
        return index.error();

    // The limit is shared by both sides, the earlier side taking the smaller half.
    const auto before_limit = *limit / 2;
    // Subtracting keeps the sum exact for odd limits: 5 gives 2 before and 3 after, and 1 gives 0
    // and 1.
    const auto after_limit = *limit - before_limit;
    std::vector<std::size_t> before;
    // The filter picks what surrounds the event, never the event itself.
    for (auto i = *index; i-- > 0 && before.size() < before_limit;)
        if (visible[i] && filter->matches(room.events[i].event))
            before.push_back(i);
    std::vector<std::size_t> after;
    for (auto i = *index + 1; i < room.events.size() && after.size() < after_limit; ++i)
        if (visible[i] && filter->matches(room.events[i].event))
            after.push_back(i);

    json events_before = json::array();
    for (const auto i : before)
        events_before.push_back(served_event(state, room, room.events[i], *session));
    json events_after = json::array();
    for (const auto i : after)
        events_after.push_back(served_event(state, room, room.events[i], *session));
    // `before` runs newest first and `after` oldest first, so back() is the outermost event on
    // either side; an empty side falls back to the event itself.
    const auto oldest = before.empty() ? *index : before.back();
    const auto newest = after.empty() ? *index : after.back();

    // The state in force once the newest event returned is in.
    std::map<StateKey, std::size_t> state_then;
    // Later events overwrite earlier ones under the same type and state key, so each key ends at
    // its last index up to and including `newest`.
    for (std::size_t i = 0; i <= newest; ++i) {
        const auto& event = room.events[i].event;
        if (const auto key = event.find("state_key"); key != event.end() && key->is_string())
            state_then[{string_in(event, "type"), key->get<std::string>()}] = i;
    }
    std::set<std::string> senders;
    for (const auto i : before)
        senders.insert(string_in(room.events[i].event, "sender"));
    for (const auto i : after)
        senders.insert(string_in(room.events[i].event, "sender"));
    // Added separately because neither list holds the event itself, and its sender's member event
    // is wanted too.
    senders.insert(string_in(room.events[*index].event, "sender"));
    json state_events = json::array();
    // Lazy loading drops only member events whose state key is not among the senders gathered
    // above; other state stays, and the filter's type and sender lists are not applied to it.
    for (const auto& [key, i] : state_then)
        if (!filter->lazy_load_members || key.first != "m.room.member" ||
            senders.contains(key.second))
            state_events.push_back(served_event(state, room, room.events[i], *session));

    // The tokens enclose the returned window: with oldest stream 5 and newest 9, `start` is 5 and
    // `end` is 10, so paging backwards from `start` or forwards from `end` through the messages
    // route repeats none of it.
    return json_response(200, {{"start", history_token(room.events[oldest].stream)},
                               {"end", history_token(room.events[newest].stream + 1)},
                               {"events_before", std::move(events_before)},
                               {"event", served_event(state, room, room.events[*index], *session)},
                               {"events_after", std::move(events_after)},
                               {"state", std::move(state_events)}});
}

} // namespace

// The names in braces must be the keys the handlers look up in context.params.
void add_history_routes(Router& router) {
    router.add("GET", v3 + "/rooms/{roomId}/messages", messages_route);
    router.add("GET", v3 + "/rooms/{roomId}/event/{eventId}", event_route);
    router.add("GET", v3 + "/rooms/{roomId}/context/{eventId}", context_route);
}

} // namespace pomeli::testing
