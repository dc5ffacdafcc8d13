// Profile and media configuration endpoints of the fixture homeserver. A profile change is also
// a new member event in each joined room, as servers do, so others see the new name.
#include "testing/homeserver/client_api.hpp"

#include "testing/homeserver/homeserver_state.hpp"
#include "testing/homeserver/matrix_json.hpp"
#include "testing/homeserver/router.hpp"

namespace pomeli::testing {
namespace {

using nlohmann::json;

const std::string v3 = "/_matrix/client/v3";

// Whether the server knows the user: an account or a profile of theirs.
const UserData* known_user(HomeserverState& state, const std::string& user_id) {
    // An ID with neither an account nor a profile returns null before user_data is reached, and
    // the profile handlers turn that null into a 404.
    if (!state.accounts.contains(user_id) && !state.data.users.contains(user_id))
        return nullptr;
    return &user_data(state, user_id);
}

json profile_of(const UserData& user) {
    // Starting from an empty object makes a user with neither field serialise as {} and not as
    // null. A field without a value is left out altogether, and get_profile_field_route relies on
    // that absence to answer 404.
    json out = json::object();
    if (user.displayname)
        out["displayname"] = *user.displayname;
    if (user.avatar_url)
        out["avatar_url"] = *user.avatar_url;
    return out;
}

HttpResponse get_profile_route(RequestContext& context) {
    const auto session = context.state.authenticate(context.request);
    if (!session)
        return session.error();
    const auto* user = known_user(context.state, context.params["userId"]);
    if (!user)
        return matrix_error(404, "M_NOT_FOUND", "Profile was not found");
    return json_response(200, profile_of(*user));
}

// Builds the whole profile and picks one key from it. The field parameter comes from the wrappers
// in add_profile_routes, not from a placeholder in the path.
HttpResponse get_profile_field_route(RequestContext& context) {
    const auto session = context.state.authenticate(context.request);
    if (!session)
        return session.error();
    const auto* user = known_user(context.state, context.params["userId"]);
    if (!user)
        return matrix_error(404, "M_NOT_FOUND", "Profile was not found");
    const auto& field = context.params["field"];
    const auto profile = profile_of(*user);
    if (!profile.contains(field))
        return matrix_error(404, "M_NOT_FOUND", "The profile has no " + field);
    return json_response(200, {{field, profile[field]}});
}

// The session, the owner, the body and the field's type are checked in that order, and set_profile
// is called only after all have passed, so a refused request changes nothing.
HttpResponse put_profile_field_route(RequestContext& context) {
    const auto session = context.state.authenticate(context.request);
    if (!session)
        return session.error();
    if (context.params["userId"] != session->user_id)
        return matrix_error(403, "M_FORBIDDEN", "Cannot set another user's profile");
    auto body = json_object_body(context.request);
    if (!body)
        return body.error();
    const auto& field = context.params["field"];
    // find keeps a missing key, which is a 400, apart from a key that is present with null, which
    // is accepted.
    const auto value = body->find(field);
    if (value == body->end())
        return matrix_error(400, "M_MISSING_PARAM", "Missing '" + field + "'");
    // null clears the field.
    if (!value->is_string() && !value->is_null())
        return matrix_error(400, "M_BAD_JSON", "'" + field + "' must be a string");
    const std::optional<std::string> text =
        value->is_string() ? std::optional(value->get<std::string>()) : std::nullopt;
    // The text goes in the argument of the routed field and the other argument is a bare nullopt.
    // The else branch can only mean avatar_url, because add_profile_routes registers just these
    // two fields.
    if (field == "displayname")
        set_profile(context.state, session->user_id, text, std::nullopt);
    else
        set_profile(context.state, session->user_id, std::nullopt, text);
    return json_response(200, json::object());
}

HttpResponse media_config_route(RequestContext& context) {
    const auto session = context.state.authenticate(context.request);
    if (!session)
        return session.error();
    // The limit is read from the state on each request, so a changed upload_size shows in the next
    // answer.
    return json_response(200, {{"m.upload.size", context.state.data.upload_size}});
}

} // namespace

void add_profile_routes(Router& router) {
    router.add("GET", v3 + "/profile/{userId}", get_profile_route);
    // The lambdas capture only the pointer. That is enough because it points to a string literal,
    // which outlives the router.
    for (const auto* field : {"displayname", "avatar_url"}) {
        const auto path = v3 + "/profile/{userId}/" + field;
        router.add("GET", path, [field](RequestContext& context) {
            // The path pattern has no {field}, so the name is added to a copy of the parameters.
            // The copy and the inner context live until the handler has returned, while the
            // request and state are the caller's own.
            PathParams params = context.params;
            params.set("field", field);
            RequestContext inner{context.request, params, context.state};
            return get_profile_field_route(inner);
        });
        router.add("PUT", path, [field](RequestContext& context) {
            // Same wrapping as for GET: put_profile_field_route reads the field name from this
            // copy.
            PathParams params = context.params;
            params.set("field", field);
            RequestContext inner{context.request, params, context.state};
            return put_profile_field_route(inner);
        });
    }
    router.add("GET", "/_matrix/client/v1/media/config", media_config_route);
}

} // namespace pomeli::testing
