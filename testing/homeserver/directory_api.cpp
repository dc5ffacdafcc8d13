// Directory endpoints of the fixture homeserver: the public room directory and the user
// directory search.
#include "testing/homeserver/client_api.hpp"

#include "testing/homeserver/homeserver_state.hpp"
#include "testing/homeserver/matrix_json.hpp"
#include "testing/homeserver/router.hpp"

#include <algorithm>
#include <cctype>
#include <set>

namespace pomeli::testing {
namespace {

using nlohmann::json;

// Answers three client endpoints from the homeserver's state in memory: two page through published
// rooms, one searches users. Both room routes authenticate, read their paging input (GET from the
// query, POST from a JSON body) and hand over to one page builder, which turns rooms into entries
// and cuts out the slice asked for. The handlers take no lock themselves, because the server calls
// them with its state mutex already held.
const std::string v3 = "/_matrix/client/v3";

std::string lowered(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for UTF-8 bytes. In the C locale only A to Z change, so accented
    // letters still compare by case.
    std::ranges::transform(text, text.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// An empty needle is found at position 0 and so matches any text. public_rooms_page still tests
// for an empty term itself, since a room without name, topic and alias has no text to match.
bool contains_folded(const std::string& haystack, const std::string& needle) {
    return lowered(haystack).find(lowered(needle)) != std::string::npos;
}

json directory_entry(const Room& room) {
    json entry = {{"room_id", room.room_id},
                  {"num_joined_members", 0},
                  {"world_readable", false},
                  {"guest_can_join", false}};
    std::size_t joined = 0;
    // State maps a (type, state key) pair to an index into room.events, so a member counts once
    // however many membership events the room has stored.
    for (const auto& [key, index] : room.state)
        if (key.first == "m.room.member" &&
            string_in(room.events[index].event["content"], "membership") == "join")
            ++joined;
    entry["num_joined_members"] = joined;
    // Name, topic and alias are added only when non-empty, so public_rooms_page can take the
    // presence of the key to mean there is text to search.
    if (const auto* name = room.state_event("m.room.name", ""))
        if (auto text = string_in((*name)["content"], "name"); !text.empty())
            entry["name"] = text;
    if (const auto* topic = room.state_event("m.room.topic", ""))
        if (auto text = string_in((*topic)["content"], "topic"); !text.empty())
            entry["topic"] = text;
    if (const auto* alias = room.state_event("m.room.canonical_alias", ""))
        if (auto text = string_in((*alias)["content"], "alias"); !text.empty())
            entry["canonical_alias"] = text;
    if (const auto* rules = room.state_event("m.room.join_rules", ""))
        entry["join_rule"] = string_in((*rules)["content"], "join_rule");
    return entry;
}

// One page of the published rooms whose name, topic or alias holds `term`; `since` is the
// offset a previous page's `next_batch` gave.
HttpResponse public_rooms_page(RequestContext& context, const std::string& term,
                               std::optional<std::int64_t> limit, const std::string& since) {
    std::size_t offset = 0;
    if (!since.empty()) {
        // A token is "p" followed by at least one digit. With this checked first, stoul sees
        // digits only: "p20" gives 20, while "p", "20" and "p-1" get a 400.
        if (since.size() < 2 || since[0] != 'p' ||
            !std::all_of(since.begin() + 1, since.end(),
                         [](unsigned char c) { return std::isdigit(c) != 0; }))
            return matrix_error(400, "M_INVALID_PARAM", "Unknown pagination token");
        offset = std::stoul(since.substr(1));
    }
    std::vector<json> matching;
    // Offsets count positions among the matches in the order this loop meets them, so a room
    // published or renamed between two requests can shift what a later page holds.
    for (const auto& [room_id, room] : context.state.data.rooms) {
        if (!room.published)
            continue;
        json entry = directory_entry(room);
        const auto holds = [&](const char* key) {
            return entry.contains(key) && contains_folded(entry[key].get<std::string>(), term);
        };
        if (term.empty() || holds("name") || holds("topic") || holds("canonical_alias"))
            matching.push_back(std::move(entry));
    }
    // Without a limit, or with one of 0 or less, the page takes all the matches from the offset
    // on.
    const std::size_t count =
        limit && *limit > 0 ? static_cast<std::size_t>(*limit) : matching.size();
    json chunk = json::array();
    // With 5 matches, offset 2 and limit 2 this copies indices 2 and 3, and the tokens become p4
    // and p0. An offset past the end copies nothing and still answers 200.
    for (std::size_t i = offset; i < matching.size() && i < offset + count; ++i)
        chunk.push_back(matching[i]);
    json out = {{"chunk", std::move(chunk)}, {"total_room_count_estimate", matching.size()}};
    if (offset + count < matching.size())
        out["next_batch"] = "p" + std::to_string(offset + count);
    // Clamped at 0 because the subtraction is unsigned: offset 1 with a limit of 2 gives p0
    // instead of wrapping around.
    if (offset > 0)
        out["prev_batch"] = "p" + std::to_string(offset > count ? offset - count : 0);
    return json_response(200, out);
}

HttpResponse get_public_rooms_route(RequestContext& context) {
    const auto session = context.state.authenticate(context.request);
    if (!session)
        return session.error();
    std::optional<std::int64_t> limit;
    if (const auto found = context.request.query.find("limit");
        found != context.request.query.end()) {
        // stoll throws when no number can be read and when the value does not fit 64 bits. Both
        // exceptions derive from std::exception, so both become a 400 rather than the 500 an
        // escaping exception would get.
        try {
            limit = std::stoll(found->second);
        } catch (const std::exception&) {
            return matrix_error(400, "M_INVALID_PARAM", "'limit' must be a number");
        }
    }
    const auto since = context.request.query.find("since");
    return public_rooms_page(context, "", limit,
                             since == context.request.query.end() ? "" : since->second);
}

HttpResponse post_public_rooms_route(RequestContext& context) {
    const auto session = context.state.authenticate(context.request);
    if (!session)
        return session.error();
    auto body = json_object_body(context.request);
    if (!body)
        return body.error();
    std::optional<std::int64_t> limit;
    // JSON carries its own types, so a limit sent as the string "10" is refused here, while the
    // GET route has to parse text.
    if (const auto it = body->find("limit"); it != body->end()) {
        if (!it->is_number_integer())
            return matrix_error(400, "M_BAD_JSON", "'limit' must be an integer");
        limit = it->get<std::int64_t>();
    }
    std::string term;
    if (const auto it = body->find("filter"); it != body->end()) {
        if (!it->is_object())
            return matrix_error(400, "M_BAD_JSON", "'filter' must be an object");
        if (const auto search = it->find("generic_search_term"); search != it->end()) {
            if (!search->is_string())
                return matrix_error(400, "M_BAD_JSON", "'generic_search_term' must be a string");
            term = search->get<std::string>();
        }
    }
    auto since = optional_string_member(*body, "since");
    if (!since)
        return since.error();
    return public_rooms_page(context, term, limit, since->value_or(""));
}

// Users the searcher shares a joined room with, or who are in a published room, whose ID or
// display name holds the term.
HttpResponse user_directory_route(RequestContext& context) {
    const auto session = context.state.authenticate(context.request);
    if (!session)
        return session.error();
    auto body = json_object_body(context.request);
    if (!body)
        return body.error();
    auto term = string_member(*body, "search_term");
    if (!term)
        return term.error();
    std::int64_t limit = 10;
    if (const auto it = body->find("limit"); it != body->end()) {
        if (!it->is_number_integer())
            return matrix_error(400, "M_BAD_JSON", "'limit' must be an integer");
        // A negative limit becomes 0, and 0 returns no users, unlike the room pages, where it
        // lifts the limit.
        limit = std::max<std::int64_t>(it->get<std::int64_t>(), 0);
    }
    // The set drops users met in several rooms and orders them by ID, so a result cut off by the
    // limit keeps the lowest matching IDs.
    std::set<std::string> visible;
    for (const auto& [room_id, room] : context.state.data.rooms) {
        if (!room.published && room.membership_of(session->user_id) != "join")
            continue;
        for (const auto& [key, index] : room.state)
            if (key.first == "m.room.member" &&
                string_in(room.events[index].event["content"], "membership") == "join")
                visible.insert(key.second);
    }
    json results = json::array();
    bool limited = false;
    for (const auto& user_id : visible) {
        const UserData& user = user_data(context.state, user_id);
        const bool matches = contains_folded(user_id, *term) ||
                             (user.displayname && contains_folded(*user.displayname, *term));
        if (!matches)
            continue;
        // Tested only once a further match is found, so limited means that something was left out:
        // with a limit of 2, two matches give false and three give true.
        if (static_cast<std::int64_t>(results.size()) >= limit) {
            limited = true;
            break;
        }
        json result = {{"user_id", user_id}};
        if (user.displayname)
            result["display_name"] = *user.displayname;
        if (user.avatar_url)
            result["avatar_url"] = *user.avatar_url;
        results.push_back(std::move(result));
    }
    return json_response(200, {{"results", std::move(results)}, {"limited", limited}});
}

} // namespace

void add_directory_routes(Router& router) {
    router.add("GET", v3 + "/publicRooms", get_public_rooms_route);
    router.add("POST", v3 + "/publicRooms", post_public_rooms_route);
    router.add("POST", v3 + "/user_directory/search", user_directory_route);
}

} // namespace pomeli::testing
