// Push rule endpoints of the fixture homeserver: the user's rules start as the server's
// defaults; every change is delivered again as the `m.push_rules` account data event.
#include "testing/homeserver/client_api.hpp"

#include "testing/homeserver/homeserver_state.hpp"
#include "testing/homeserver/matrix_json.hpp"
#include "testing/homeserver/router.hpp"

#include <algorithm>

namespace pomeli::testing {
namespace {

using nlohmann::json;

const std::string rules_path = "/_matrix/client/v3/pushrules";

// The accepted names are also the keys of the rules object, so this check guards the lookups by
// kind. A new kind needs both a name here and a list in the stored rules.
bool known_kind(std::string_view kind) {
    return kind == "override" || kind == "underride" || kind == "sender" || kind == "room" ||
           kind == "content";
}

// The rule's place in its kind's list, or the answer for a bad kind or a missing rule.
std::expected<std::size_t, HttpResponse> find_rule(const json& rules, std::string_view kind,
                                                   std::string_view rule_id) {
    // The kind must be checked before the lookup: operator[] on a const json object requires the
    // key to exist. For the same reason the stored rules must hold a list for each known kind,
    // even an empty one.
    if (!known_kind(kind))
        return std::unexpected(matrix_error(400, "M_INVALID_PARAM", "Unknown push rule kind"));
    const auto& list = rules[std::string(kind)];
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i]["rule_id"] == rule_id)
            return i;
    return std::unexpected(matrix_error(404, "M_NOT_FOUND", "Unknown push rule"));
}

// What a handler works on: the caller's session and a copy of their rules. Edits stay in the copy
// until store_push_rules is called, so an early error return leaves the stored rules as they were.
struct RuleRequest {
    Session session;
    json rules;
};

// Authenticates and takes the copy in one step. An error here is already the finished answer,
// which the handlers return unchanged.
std::expected<RuleRequest, HttpResponse> rules_of(RequestContext& context) {
    const auto session = context.state.authenticate(context.request);
    if (!session)
        return std::unexpected(session.error());
    return RuleRequest{*session, user_data(context.state, session->user_id).push_rules};
}

// Wraps the rules in a "global" key, while get_global_route serves the same object without the
// wrapper.
HttpResponse get_all_route(RequestContext& context) {
    auto request = rules_of(context);
    if (!request)
        return request.error();
    return json_response(200, {{"global", request->rules}});
}

HttpResponse get_global_route(RequestContext& context) {
    auto request = rules_of(context);
    if (!request)
        return request.error();
    return json_response(200, request->rules);
}

HttpResponse get_rule_route(RequestContext& context) {
    auto request = rules_of(context);
    if (!request)
        return request.error();
    const auto& kind = context.params["kind"];
    const auto place = find_rule(request->rules, kind, context.params["ruleId"]);
    if (!place)
        return place.error();
    // Indexing by kind is sound only after find_rule has accepted it. These rules are not const,
    // so an unknown key would be added as null here.
    return json_response(200, request->rules[kind][*place]);
}

// Shared by the whole-rule PUT and the "actions" attribute PUT, so both accept the same shapes. An
// empty list passes, since all_of is true for no elements; what the strings and objects contain is
// not checked.
std::expected<json, HttpResponse> actions_of(const json& body) {
    const auto actions = body.find("actions");
    if (actions == body.end())
        return std::unexpected(matrix_error(400, "M_MISSING_PARAM", "Missing 'actions'"));
    if (!actions->is_array() || !std::all_of(actions->begin(), actions->end(), [](const json& a) {
            return a.is_string() || a.is_object();
        }))
        return std::unexpected(
            matrix_error(400, "M_BAD_JSON", "'actions' is a list of strings and objects"));
    return *actions;
}

// A user-defined rule named by `before` or `after`; default rules are no anchor.
std::expected<std::size_t, HttpResponse> anchor(const json& list, const std::string& rule_id) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i]["rule_id"] != rule_id)
            continue;
        // A rule without the flag counts as the user's own.
        if (list[i].value("default", false))
            return std::unexpected(
                matrix_error(400, "M_INVALID_PARAM", "Cannot place a rule beside a default rule"));
        // The index refers to the list as it is before the new rule goes in; put_rule_route turns
        // it into an insert position.
        return i;
    }
    return std::unexpected(matrix_error(404, "M_NOT_FOUND", "Unknown anchor rule " + rule_id));
}

// Creates a rule or replaces one with the same kind and ID. The request is validated completely
// before the list in the copy is touched, and a bad anchor also returns before anything is stored.
HttpResponse put_rule_route(RequestContext& context) {
    auto request = rules_of(context);
    if (!request)
        return request.error();
    const auto& kind = context.params["kind"];
    const auto& rule_id = context.params["ruleId"];
    // This has to be settled before the find_rule call below, where any error is read as "no such
    // rule yet" and leads to an insert. By then only a missing rule can cause one.
    if (!known_kind(kind))
        return matrix_error(400, "M_INVALID_PARAM", "Unknown push rule kind");
    // An ID containing a slash or backslash gets the same refusal as one with a leading dot.
    // Default rules such as .m.rule.master start with a dot, so they cannot be replaced through
    // this route.
    if (rule_id.starts_with('.') || rule_id.find_first_of("/\\") != std::string::npos)
        return matrix_error(400, "M_INVALID_PARAM", "Rule IDs starting with '.' are reserved");
    auto body = json_object_body(context.request);
    if (!body)
        return body.error();
    auto actions = actions_of(*body);
    if (!actions)
        return actions.error();

    // The flags are those of a new rule; for an update, "enabled" is overwritten further down with
    // the old rule's value.
    json rule = {
        {"rule_id", rule_id}, {"default", false}, {"enabled", true}, {"actions", *actions}};
    // Each kind has its own demand: content needs a pattern, override and underride may bring
    // conditions, and for room and sender the ID itself must have the right first character.
    if (kind == "content") {
        auto pattern = string_member(*body, "pattern");
        if (!pattern)
            return pattern.error();
        rule["pattern"] = *pattern;
    } else if (kind == "override" || kind == "underride") {
        const auto conditions = body->find("conditions");
        if (conditions != body->end() &&
            (!conditions->is_array() ||
             !std::all_of(conditions->begin(), conditions->end(),
                          [](const json& c) { return c.is_object() && c.contains("kind"); })))
            return matrix_error(400, "M_BAD_JSON", "'conditions' is a list of conditions");
        // Missing conditions are stored as an empty list, so these two kinds have the key in
        // either case.
        rule["conditions"] = conditions != body->end() ? *conditions : json::array();
    } else if (kind == "room" && !rule_id.starts_with('!')) {
        return matrix_error(400, "M_INVALID_PARAM", "A room rule's ID is a room ID");
    } else if (kind == "sender" && !rule_id.starts_with('@')) {
        return matrix_error(400, "M_INVALID_PARAM", "A sender rule's ID is a user ID");
    }

    // The reference stays valid across find_rule, which takes the rules as const and changes
    // nothing.
    auto& list = request->rules[kind];
    if (const auto existing = find_rule(request->rules, kind, rule_id)) {
        // An update keeps the rule's place and its enabled flag.
        rule["enabled"] = list[*existing].value("enabled", true);
        list[*existing] = std::move(rule);
    } else {
        // The master rule stays first; a new rule is the most important of the user's own.
        std::size_t place =
            kind == "override" && !list.empty() && list[0]["rule_id"] == ".m.rule.master" ? 1 : 0;
        const auto& query = context.request.query;
        // With both parameters given, "before" wins and "after" is not looked at. For the override
        // list [.m.rule.master, a, b], no anchor inserts at 1, before=b at 2, and after=b at 3,
        // which is the end of the list and still a valid insert position.
        if (const auto before = query.find("before"); before != query.end()) {
            auto found = anchor(list, before->second);
            if (!found)
                return found.error();
            place = *found;
        } else if (const auto after = query.find("after"); after != query.end()) {
            auto found = anchor(list, after->second);
            if (!found)
                return found.error();
            place = *found + 1;
        }
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(place), std::move(rule));
    }
    // The rules are moved out here, and `list` refers into them, so neither may be used after this
    // call.
    store_push_rules(context.state, request->session.user_id, std::move(request->rules));
    return json_response(200, json::object());
}

HttpResponse delete_rule_route(RequestContext& context) {
    auto request = rules_of(context);
    if (!request)
        return request.error();
    const auto& kind = context.params["kind"];
    const auto place = find_rule(request->rules, kind, context.params["ruleId"]);
    if (!place)
        return place.error();
    auto& list = request->rules[kind];
    // A default rule can be switched off or given other actions through rule_attribute_route, but
    // not removed. A missing flag again means the user's own rule.
    if (list[*place].value("default", false))
        return matrix_error(400, "M_INVALID_PARAM", "Default rules cannot be deleted");
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(*place));
    store_push_rules(context.state, request->session.user_id, std::move(request->rules));
    return json_response(200, json::object());
}

// GET and PUT of one attribute of a rule: "enabled" (a boolean) or "actions".
HttpResponse rule_attribute_route(RequestContext& context, const std::string& attribute,
                                  bool write) {
    auto request = rules_of(context);
    if (!request)
        return request.error();
    const auto& kind = context.params["kind"];
    const auto place = find_rule(request->rules, kind, context.params["ruleId"]);
    if (!place)
        return place.error();
    // A reference into the request's copy, so the assignments below change what store_push_rules
    // receives. There is no check for default rules here: their attributes may be changed.
    auto& rule = request->rules[kind][*place];
    // Reading returns before the body is parsed, so a GET needs no body.
    if (!write)
        return json_response(200, {{attribute, rule[attribute]}});
    auto body = json_object_body(context.request);
    if (!body)
        return body.error();
    // The value is checked before it is assigned. The else branch stands for "actions", the only
    // other attribute that add_push_rule_routes passes in.
    if (attribute == "enabled") {
        const auto enabled = body->find("enabled");
        if (enabled == body->end())
            return matrix_error(400, "M_MISSING_PARAM", "Missing 'enabled'");
        if (!enabled->is_boolean())
            return matrix_error(400, "M_BAD_JSON", "'enabled' must be a boolean");
        rule["enabled"] = *enabled;
    } else {
        auto actions = actions_of(*body);
        if (!actions)
            return actions.error();
        rule["actions"] = *actions;
    }
    store_push_rules(context.state, request->session.user_id, std::move(request->rules));
    return json_response(200, json::object());
}

} // namespace

// The two collection paths are each registered with and without the trailing slash, as separate
// routes to the same handler.
void add_push_rule_routes(Router& router) {
    router.add("GET", rules_path + "/", get_all_route);
    router.add("GET", rules_path, get_all_route);
    router.add("GET", rules_path + "/global/", get_global_route);
    router.add("GET", rules_path + "/global", get_global_route);
    const auto rule = rules_path + "/global/{kind}/{ruleId}";
    router.add("GET", rule, get_rule_route);
    router.add("PUT", rule, put_rule_route);
    router.add("DELETE", rule, delete_rule_route);
    // Each lambda captures its own copy of the string, since the loop variable is gone by the time
    // a request arrives. The final argument tells the shared handler whether to write.
    for (const std::string attribute : {"enabled", "actions"}) {
        router.add("GET", rule + "/" + attribute, [attribute](RequestContext& context) {
            return rule_attribute_route(context, attribute, false);
        });
        router.add("PUT", rule + "/" + attribute, [attribute](RequestContext& context) {
            return rule_attribute_route(context, attribute, true);
        });
    }
}

} // namespace pomeli::testing
