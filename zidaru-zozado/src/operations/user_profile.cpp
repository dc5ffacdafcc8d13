// Fetching one user's profile under its time limit.
#include "zidaru-zozado/src/operations/user_profile.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/identifiers.hpp"
#include "zidaru-zozado/src/worker/deadline.hpp"

namespace pomeli::engine {
namespace {

OperationFailure failure_of(const mx::Error& error) {
    if (error.errcode == "M_NOT_FOUND" ||
        (error.kind == mx::ErrorKind::http && error.http_status == 404))
        return OperationFailure::not_found;
    if (error.errcode == "M_FORBIDDEN")
        return OperationFailure::forbidden;
    return OperationFailure::other;
}

} // namespace

asio::awaitable<OrCode<ProfileDetails>>
fetch_user_profile(std::shared_ptr<mx::Client> client, std::string_view user_id,
                   std::chrono::steady_clock::duration timeout) {
    auto user = mx::UserId::parse(user_id);
    if (!user)
        co_return std::unexpected(OperationFailure::invalid_input);
    if (!client)
        co_return std::unexpected(OperationFailure::other);
    auto fetching = with_timeout(timeout, client->profile(*user));
    auto fetched = co_await std::move(fetching);
    if (!fetched)
        co_return std::unexpected(OperationFailure::other);
    if (!*fetched)
        co_return std::unexpected(failure_of(fetched->error()));
    ProfileDetails details;
    details.user_id = user->str();
    const auto& name = (*fetched)->display_name;
    details.display_name = name && !name->empty() ? *name : user->str();
    details.avatar_url = (*fetched)->avatar_url;
    co_return details;
}

} // namespace pomeli::engine
