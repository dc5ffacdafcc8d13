// Fetching one user's profile under its time limit.
#include "zidaru-zozado/src/operations/user_profile.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/core/utf8.hpp"
#include "zidaru-zozado/src/operations/operation_support.hpp"
#include "zidaru-zozado/src/worker/deadline.hpp"

namespace pomeli::engine {

// Fetches one profile in a straight line of steps, parsing the ID before the client is touched and
// ending at the first failure with its code.
asio::awaitable<OrCode<ProfileDetails>>
fetch_user_profile(std::shared_ptr<mx::Client> client, std::string_view user_id,
                   std::chrono::steady_clock::duration timeout) {
    auto user = mx::UserId::parse(mx::trim_white_space(user_id));
    if (!user)
        co_return std::unexpected(OperationFailure::invalid_input);
    if (!client)
        co_return std::unexpected(OperationFailure::other);
    auto fetching = with_timeout(timeout, client->profile(*user));
    auto fetched = co_await std::move(fetching);
    // The result has two layers: the outer one is empty when the time limit ran out, the inner one
    // holds the client's error. Both must be tested before the profile is read.
    if (!fetched)
        co_return std::unexpected(OperationFailure::other);
    if (!*fetched)
        co_return std::unexpected(classify_operation_error(fetched->error()));
    ProfileDetails details;
    details.user_id = user->str();
    const auto& name = (*fetched)->display_name;
    details.display_name = name && !name->empty() ? *name : user->str();
    details.avatar_url = (*fetched)->avatar_url;
    co_return details;
}

} // namespace pomeli::engine
