// The redaction endpoint of the fixture homeserver.
#include "testing/homeserver/client_api.hpp"

#include "testing/homeserver/homeserver_state.hpp"
#include "testing/homeserver/matrix_json.hpp"
#include "testing/homeserver/router.hpp"

namespace pomeli::testing {
namespace {

using nlohmann::json;

// Checks the session and the body, then leaves the redaction itself to redact_event and translates
// its result into an answer.
HttpResponse redact_route(RequestContext& context) {
    const auto session = context.state.authenticate(context.request);
    if (!session)
        return session.error();
    auto body = json_object_body(context.request);
    if (!body)
        return body.error();
    // Read only to refuse a reason of the wrong type; the value travels on inside the body.
    auto reason = optional_string_member(*body, "reason");
    if (!reason)
        return reason.error();
    // The body is moved from here, so anything needed from it must be read earlier.
    auto event_id =
        redact_event(context.state, context.params["roomId"], session->user_id, session->device_id,
                     context.params["eventId"], context.params["txnId"], std::move(*body));
    // A failed redaction is turned into its HTTP answer by failure_response.
    if (!event_id)
        return failure_response(event_id.error());
    return json_response(200, {{"event_id", *event_id}});
}

} // namespace

void add_redaction_routes(Router& router) {
    router.add("PUT", "/_matrix/client/v3/rooms/{roomId}/redact/{eventId}/{txnId}", redact_route);
}

} // namespace pomeli::testing
