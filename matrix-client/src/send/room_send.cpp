// The room send requests and the rules that decide how a send goes.
#include "matrix-client/src/send/room_send.hpp"

#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/core/json_values.hpp"
#include "matrix-client/src/http/matrix_request.hpp"
#include "matrix-client/src/store/crypto_store.hpp"

#include <algorithm>

namespace pomeli::mx {

namespace {

using nlohmann::json;

// The pointer leads into `object`, so it is good only while that value lives and is unchanged.
// Null stands for both a missing member and one that is not a string.
const std::string* string_at(const json& object, std::string_view key) {
    const auto* member = json_member(object, key);
    return member && member->is_string() ? &member->get_ref<const std::string&>() : nullptr;
}

} // namespace

boost::asio::awaitable<std::expected<std::string, Error>>
put_room_event(HttpClient& http, const Url& homeserver, std::chrono::milliseconds timeout,
               const SecretBuffer& access_token, const RoomId& room, std::string_view type,
               const json& content, std::string_view txn_id) {
    // Both become path segments, and an empty one would address a different endpoint, so they are
    // refused before any request is built.
    if (type.empty() || txn_id.empty())
        co_return std::unexpected(
            Error::make(ErrorKind::invalid_input, "an event type and a transaction ID are needed"));
    if (!content.is_object())
        co_return std::unexpected(
            Error::make(ErrorKind::invalid_input, "event content must be an object"));
    MatrixRequest request;
    request.method = "PUT";
    request.path = {"_matrix",
                    "client",
                    "v3",
                    "rooms",
                    room,
                    "send",
                    PathSegment::text(type),
                    PathSegment::text(txn_id)};
    request.body = content;
    request.timeout = timeout;
    request.max_body_bytes = send_answer_cap;
    auto answer = co_await matrix_call(http, homeserver, &access_token, std::move(request));
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    // `event_id` points into `answer`; the co_return below copies the string before `answer` is
    // destroyed.
    const auto* event_id = string_at(*answer, "event_id");
    if (!event_id || !EventId::parse(*event_id))
        co_return std::unexpected(
            Error::make(ErrorKind::bad_response, "send answer without a valid event ID"));
    co_return *event_id;
}

boost::asio::awaitable<std::expected<std::string, Error>>
put_redaction(HttpClient& http, const Url& homeserver, std::chrono::milliseconds timeout,
              const SecretBuffer& access_token, const RoomId& room, const EventId& target,
              const std::optional<std::string>& reason, std::string_view txn_id) {
    if (txn_id.empty())
        co_return std::unexpected(
            Error::make(ErrorKind::invalid_input, "a redaction needs a transaction ID"));
    MatrixRequest request;
    request.method = "PUT";
    request.path = {"_matrix", "client", "v3",   "rooms",
                    room,      "redact", target, PathSegment::text(txn_id)};
    // Starts as an object so that a redaction without a reason sends `{}` and not `null`.
    json body = json::object();
    if (reason)
        body["reason"] = *reason;
    request.body = std::move(body);
    request.timeout = timeout;
    request.max_body_bytes = send_answer_cap;
    auto answer = co_await matrix_call(http, homeserver, &access_token, std::move(request));
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    const auto* event_id = string_at(*answer, "event_id");
    if (!event_id || !EventId::parse(*event_id))
        co_return std::unexpected(
            Error::make(ErrorKind::bad_response, "redaction answer without a valid event ID"));
    co_return *event_id;
}

boost::asio::awaitable<std::expected<json, Error>>
request_room_state(HttpClient& http, const Url& homeserver, std::chrono::milliseconds timeout,
                   const SecretBuffer& access_token, const RoomId& room) {
    // No method is set, so the request goes out with MatrixRequest's default.
    MatrixRequest request;
    request.path = {"_matrix", "client", "v3", "rooms", room, "state"};
    request.timeout = timeout;
    request.max_body_bytes = room_state_answer_cap;
    auto answer = co_await matrix_call(http, homeserver, &access_token, std::move(request));
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    if (!answer->is_array())
        co_return std::unexpected(
            Error::make(ErrorKind::bad_response, "room state answer is not an array"));
    // Moved out, as the array may be near the 32 MiB cap.
    co_return std::move(*answer);
}

// Three sources are weighed in order: readable settings in the current state, then the remembered
// record, then the bare state. So a room with a record stays encrypted even when `state` is
// not_encrypted or unknown, and only a room with no record and state not_encrypted is written to
// in the clear.
std::expected<std::optional<RoomEncryptionSettings>, Error>
send_encryption(std::string_view room_id, EncryptionState state,
                const std::optional<json>& encryption_content, MegolmStore& store) {
    auto remembered = store.get_room_encryption(room_id);
    if (!remembered)
        return std::unexpected(remembered.error());
    std::optional<RoomEncryptionSettings> now;
    if (state == EncryptionState::encrypted && encryption_content)
        now = read_room_encryption(*encryption_content);
    if (now) {
        // An empty record also differs from `now`, so the first sight of the settings is written
        // too. A failed write fails the send: going on would leave the room encrypted once but not
        // remembered as such.
        if (*remembered != now)
            if (auto kept = store.put_room_encryption(room_id, *now); !kept)
                return std::unexpected(kept.error());
        return now;
    }
    if (*remembered)
        return remembered;
    // Reached only with nothing remembered and no readable settings.
    switch (state) {
    case EncryptionState::not_encrypted:
        return std::nullopt;
    case EncryptionState::encrypted:
        // An encryption event we cannot read still says the room is encrypted.
        return RoomEncryptionSettings{};
    case EncryptionState::unknown:
        break;
    }
    return std::unexpected(
        Error::make(ErrorKind::crypto_unavailable, "the room's encryption is not known yet"));
}

// Example: A joined, B invited. With visibility `joined` the result is [A] and shared_history
// false; with `invited` it is [A, B] and false; with `shared` or `world_readable` it is [A, B] and
// true. Input that is not an array gives no users and shared_history false.
RoomKeyRecipients room_key_recipients(const json& state_events) {
    RoomKeyRecipients out;
    // Held apart until the loop ends, because the visibility event may come after the member
    // events.
    std::vector<std::string> invited;
    // Matrix treats a room without a history visibility event as `shared`.
    std::string visibility = "shared";
    if (!state_events.is_array())
        return out;
    for (const auto& event : state_events) {
        const auto* type = string_at(event, "type");
        const auto* content = json_member(event, "content");
        if (!type || !content)
            continue;
        if (*type == "m.room.history_visibility") {
            if (const auto* value = string_at(*content, "history_visibility"))
                visibility = *value;
            continue;
        }
        if (*type != "m.room.member")
            continue;
        // `state_key` names the member the event is about; its sender may be someone else, such as
        // the inviter. Memberships other than join and invite, such as leave or ban, add nobody.
        const auto* user = string_at(event, "state_key");
        const auto* membership = string_at(*content, "membership");
        if (!user || !membership || !UserId::parse(*user))
            continue;
        if (*membership == "join")
            out.users.push_back(*user);
        else if (*membership == "invite")
            invited.push_back(*user);
    }
    // Invited members may read what is said from their invitation on, unless only members who
    // joined may.
    if (visibility != "joined")
        out.users.insert(out.users.end(), invited.begin(), invited.end());
    // Sorted first, as std::unique drops only neighbouring equals.
    std::sort(out.users.begin(), out.users.end());
    out.users.erase(std::unique(out.users.begin(), out.users.end()), out.users.end());
    out.shared_history = visibility == "shared" || visibility == "world_readable";
    return out;
}

} // namespace pomeli::mx
