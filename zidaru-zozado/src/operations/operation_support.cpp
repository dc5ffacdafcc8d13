// The checks, failure codes and bounds every command loop operation shares.
#include "zidaru-zozado/src/operations/operation_support.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/identifiers.hpp"

#include <utility>

namespace pomeli::engine {

namespace asio = boost::asio;

// The tests go from the key itself to the room store, so a key of another account is refused
// before its room ID is looked at. Only the start of the ID and zero bytes are checked here;
// whether the room exists is left to the lookup below.
OrCode<mx::Room> resolve_room_key(const mx::Client& client, domain::AccountId account_id,
                                  const domain::RoomKey& key, mx::Membership required) {
    if (key.account_id != account_id)
        return std::unexpected(OperationFailure::wrong_account);
    const std::string& room_id = key.room_id;
    if (room_id.empty() || room_id.front() != '!' || room_id.find('\0') != std::string::npos)
        return std::unexpected(OperationFailure::wrong_account);
    const auto rooms = client.rooms();
    // With no room store at hand the lookup counts as a miss, so the caller gets not_found just as
    // for an unknown room.
    auto room = rooms ? rooms->room(room_id) : std::nullopt;
    if (!room || room->membership() != required)
        return std::unexpected(OperationFailure::not_found);
    return std::move(*room);
}

OperationFailure classify_operation_error(const mx::Error& error) {
    // Only an answer of the server says what it thought of the request.
    if (error.kind != mx::ErrorKind::http)
        return OperationFailure::other;
    // Either sign is enough, and it is tested first: a 404 gives not_found even when its code is
    // M_FORBIDDEN. A 403 with some other code falls through to other, since the status is not read
    // for it.
    if (error.errcode == "M_NOT_FOUND" || error.http_status == 404)
        return OperationFailure::not_found;
    if (error.errcode == "M_FORBIDDEN")
        return OperationFailure::forbidden;
    return OperationFailure::other;
}

asio::awaitable<OrCode<domain::RoomKey>>
await_room(domain::AccountId account_id,
           asio::awaitable<std::expected<mx::RoomId, mx::Error>> request) {
    auto bounded = with_timeout(await_room_timeout, std::move(request));
    auto answer = co_await std::move(bounded);
    // Two layers are unpacked: the outer one is empty when the time ran out, the inner one carries
    // the client's error. Only the inner one has something to classify.
    if (!answer)
        co_return std::unexpected(OperationFailure::other);
    if (!*answer)
        co_return std::unexpected(classify_operation_error(answer->error()));
    co_return domain::RoomKey{(*answer)->str(), account_id};
}

asio::awaitable<OperationFailure>
outcome_within(std::chrono::steady_clock::duration span,
               asio::awaitable<std::expected<void, mx::Error>> request) {
    auto bounded = with_timeout(span, std::move(request));
    auto answer = co_await std::move(bounded);
    if (!answer)
        co_return OperationFailure::other;
    if (!*answer)
        co_return classify_operation_error(answer->error());
    co_return OperationFailure::done;
}

} // namespace pomeli::engine
