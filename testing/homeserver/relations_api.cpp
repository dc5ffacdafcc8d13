// Relation endpoints of the fixture homeserver: the events that relate to a parent, filtered by
// relation and event type and paged with tokens, and the list of a room's threads by their
// latest activity.
#include "testing/homeserver/client_api.hpp"

#include "testing/homeserver/event_relations.hpp"
#include "testing/homeserver/homeserver_state.hpp"
#include "testing/homeserver/matrix_json.hpp"
#include "testing/homeserver/room_history.hpp"
#include "testing/homeserver/router.hpp"

#include <algorithm>
#include <set>

namespace pomeli::testing {
namespace {

using nlohmann::json;

const std::string v1 = "/_matrix/client/v1";

// How far `recurse` follows relations of relations: enough for a reaction to an edit of a
// thread reply, and a bound against loops a test may build.
constexpr int recursion_depth = 3;

// Works in stages: check the parameters, find the room and a visible parent, collect the related
// events, filter them, then cut one page. Errors in the parameters are therefore reported before
// the room is looked at.
HttpResponse relations_route(RequestContext& context) {
    auto& state = context.state;
    const auto session = state.authenticate(context.request);
    if (!session)
        return session.error();
    // Without "dir" the page runs backwards, newest event first.
    const auto direction = backwards_param(context.request, true);
    if (!direction)
        return direction.error();
    const bool backwards = *direction;
    const auto limit = page_limit(context.request, 10);
    if (!limit)
        return limit.error();
    const auto from = token_param(state, context.request, "from");
    if (!from)
        return from.error();
    const auto to = token_param(state, context.request, "to");
    if (!to)
        return to.error();
    // Three states matter: absent and "false" both look one level deep, but the answer carries
    // "recursion_depth" only when the parameter was sent.
    std::optional<bool> recurse;
    if (const auto text = query_value(context.request, "recurse")) {
        if (*text != "true" && *text != "false")
            return matrix_error(400, "M_INVALID_PARAM", "'recurse' must be true or false");
        recurse = *text == "true";
    }

    // A room the user may not read, or a parent they may not see, is the same unknown event.
    const auto not_found = matrix_error(404, "M_NOT_FOUND", "Event not found");
    const auto found = readable_history(state, context.params["roomId"], session->user_id);
    if (!found)
        return not_found;
    const Room& room = **found;
    const auto visible = visible_events(room, session->user_id);
    const auto& parent_id = context.params["eventId"];
    const auto parent = room.event_index.find(parent_id);
    // event_index gives the event's place in room.events, and visible_events uses the same places,
    // so one index serves both.
    if (parent == room.event_index.end() || !visible[parent->second])
        return not_found;

    // Every event below the parent, to the depth asked for, by place in the room.
    std::set<std::size_t> related;
    // The walk goes level by level. With edit E of parent P and reaction R to E, one level finds
    // E; with recursion the second level finds R and the third looks for relations of R.
    std::vector<std::string> level = {parent_id};
    const int depth = recurse.value_or(false) ? recursion_depth : 1;
    for (int d = 0; d < depth && !level.empty(); ++d) {
        std::vector<std::string> next;
        for (const auto& id : level) {
            const auto children = room.children.find(id);
            if (children == room.children.end())
                continue;
            for (const auto index : children->second) {
                // A child counts only if its own content names this ID as parent. The failed
                // insert of an event already found keeps it out of the next level, so a loop of
                // relations is not walked twice.
                const auto relation = relation_of(room.events[index].event);
                if (!relation || relation->parent != id || !related.insert(index).second)
                    continue;
                next.push_back(room.events[index].event["event_id"]);
            }
        }
        level = std::move(next);
    }
    const auto& rel_type = context.params["relType"];
    const auto& event_type = context.params["eventType"];
    std::vector<std::size_t> matching;
    for (const auto index : related) {
        const auto& event = room.events[index].event;
        // Visibility is applied after the walk, so a visible event below a hidden one is still
        // found.
        if (!visible[index])
            continue;
        // An empty relation type means no filter, as does an empty event type below. The
        // dereference holds because only events with a relation were put in the set.
        if (!rel_type.empty() && relation_of(event)->rel_type != rel_type)
            continue;
        if (!event_type.empty() && string_in(event, "type") != event_type)
            continue;
        matching.push_back(index);
    }
    // The set iterates in ascending order of place, so only the backwards direction needs turning
    // round.
    if (backwards)
        std::ranges::reverse(matching);

    // Tokens are places in the room's history, as on /messages.
    const auto ahead = [&](std::size_t index) {
        // A token marks the gap just before the event with that number. For events at 5, 6 and 7,
        // backwards from t7 gives 6 and 5, while forwards from t6 gives 6 and 7. "to" is included
        // backwards and excluded forwards.
        const auto stream = room.events[index].stream;
        if (backwards)
            return (!*from || stream < **from) && (!*to || stream >= **to);
        return (!*from || stream >= **from) && (!*to || stream < **to);
    };
    json chunk = json::array();
    std::optional<std::size_t> last;
    bool more = false;
    for (const auto index : matching) {
        if (!ahead(index))
            continue;
        // Tested before adding, so `more` is set only when another matching event really follows.
        // A page that is exactly full at the end of the list gets no next token.
        if (chunk.size() == *limit) {
            more = true;
            break;
        }
        chunk.push_back(served_event(state, room, room.events[index], *session));
        last = index;
    }
    json answer = {{"chunk", std::move(chunk)}};
    // A page ending on event 6 continues at t6 backwards, which excludes 6, and at t7 forwards,
    // which starts after it. With a limit of 0 there is no last event, and so no token.
    if (more && last)
        answer["next_batch"] =
            history_token(backwards ? room.events[*last].stream : room.events[*last].stream + 1);
    if (*from)
        answer["prev_batch"] = history_token(**from);
    if (recurse)
        answer["recursion_depth"] = depth;
    return json_response(200, answer);
}

// Collects all matching threads first, then sorts and cuts the page, because the order depends on
// the latest reply and not on the root's place.
HttpResponse threads_route(RequestContext& context) {
    auto& state = context.state;
    const auto session = state.authenticate(context.request);
    if (!session)
        return session.error();
    const auto include = query_value(context.request, "include").value_or("all");
    if (include != "all" && include != "participated")
        return matrix_error(400, "M_INVALID_PARAM", "'include' must be all or participated");
    const auto limit = page_limit(context.request, 10);
    if (!limit)
        return limit.error();
    // Zero is refused because the next token is taken from threads[*limit - 1], which would wrap
    // round to a huge index.
    if (*limit == 0)
        return matrix_error(400, "M_INVALID_PARAM", "'limit' must be greater than zero");
    const auto from = token_param(state, context.request, "from");
    if (!from)
        return from.error();
    const auto found = readable_history(state, context.params["roomId"], session->user_id);
    if (!found)
        return found.error();
    const Room& room = **found;
    // readable_history lets a banned user through to older history, so this route has to refuse
    // them itself.
    if (room.membership_of(session->user_id) == "ban")
        return matrix_error(403, "M_FORBIDDEN", "You are banned from this room");
    const auto visible = visible_events(room, session->user_id);

    // Each visible root with the place of its latest reply, which orders the list.
    struct Thread {
        std::uint64_t latest;
        std::size_t root;
    };
    std::vector<Thread> threads;
    for (const auto& [root_id, child_places] : room.children) {
        // The keys of room.children are parent IDs, which may name an event the room does not
        // hold; those are skipped, as are hidden roots.
        const auto root = room.event_index.find(root_id);
        if (root == room.event_index.end() || !visible[root->second])
            continue;
        const auto replies = children_of(room, root_id, "m.thread");
        if (replies.empty())
            continue;
        // Taking part means having sent the root or at least one of the replies.
        if (include == "participated") {
            bool participated =
                room.events[root->second].event.value("sender", "") == session->user_id;
            for (const auto* reply : replies)
                participated = participated || reply->event.value("sender", "") == session->user_id;
            if (!participated)
                continue;
        }
        // Takes the last reply as the latest, which relies on children_of listing replies in
        // stream order.
        const auto latest = replies.back()->stream;
        if (*from && latest >= **from)
            continue;
        threads.push_back({latest, root->second});
    }
    // Newest activity first, which the token depends on. With latest replies at 9, 7 and 4 and a
    // limit of 2, the page holds 9 and 7 and hands out t7; the next request keeps only threads
    // below 7, leaving 4.
    std::ranges::sort(threads,
                      [](const Thread& a, const Thread& b) { return a.latest > b.latest; });

    json chunk = json::array();
    for (std::size_t i = 0; i < threads.size() && i < *limit; ++i)
        chunk.push_back(served_event(state, room, room.events[threads[i].root], *session));
    json answer = {{"chunk", std::move(chunk)}};
    // The next page holds the threads whose latest reply came before this page's last.
    if (threads.size() > *limit)
        answer["next_batch"] = history_token(threads[*limit - 1].latest);
    return json_response(200, answer);
}

} // namespace

// The three relation paths share one handler, which treats the type parts as optional filters.
void add_relation_routes(Router& router) {
    router.add("GET", v1 + "/rooms/{roomId}/relations/{eventId}", relations_route);
    router.add("GET", v1 + "/rooms/{roomId}/relations/{eventId}/{relType}", relations_route);
    router.add("GET", v1 + "/rooms/{roomId}/relations/{eventId}/{relType}/{eventType}",
               relations_route);
    router.add("GET", v1 + "/rooms/{roomId}/threads", threads_route);
}

} // namespace pomeli::testing
