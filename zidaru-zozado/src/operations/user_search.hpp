// The new-chat dialog's search for people: a debounced search of the homeserver's user
// directory in which every new query supersedes the one before, its outcome published as a
// status value the command loop forwards to the window.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/core/observable.hpp"
#include "zidaru-zozado/src/channel/commands.hpp"
#include "zidaru-zozado/src/worker/task.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pomeli::mx {
class Client;
}

namespace pomeli::engine {

// Only the query that stays unchanged this long is searched.
inline constexpr std::chrono::milliseconds user_search_debounce{275};
inline constexpr std::uint32_t user_search_limit = 20;

using UserSearchFunction =
    std::function<boost::asio::awaitable<std::expected<std::vector<UserEntry>, mx::Error>>(
        std::string)>;

// One publication of the status. Its number tells a status equal to the one before from no news:
// the window hears back for every query, even one that ends as the last did.
struct PublishedSearch {
    std::uint64_t serial = 0;
    UserSearchStatus status = user_search_status::Idle{};

    friend bool operator==(const PublishedSearch&, const PublishedSearch&) = default;
};
using SearchPublisher = mx::ObservableValue<PublishedSearch>;

// Publishes `status` as the next publication.
void publish_search_status(SearchPublisher& publisher, UserSearchStatus status);

struct UserSearch {
    std::string own_server; // the server name of the session's own user ID
    std::string query;      // the latest, trimmed
    UserSearchFunction search;
    // Raised by every schedule: a search that finishes under an older value is stale.
    std::shared_ptr<std::uint64_t> generation = std::make_shared<std::uint64_t>(0);
    std::shared_ptr<SearchPublisher> publisher = std::make_shared<SearchPublisher>();
    std::optional<JoinHandle<void>> running;
    std::uint8_t all_servers_offered = 0; // searching every server is never offered
    UserSearchScope scope = UserSearchScope::own_server;
};

// Nothing when the client has no signed-in user: such a session never searches.
std::optional<UserSearch> new_user_search(std::shared_ptr<mx::Client> client);

// Supersedes the search in flight and starts the debounce for `search.query`; returns at once.
void schedule_user_search(UserSearch& search, const boost::asio::any_io_executor& executor);

// The directory's people for `query`, in the server's order, at most `user_search_limit`.
boost::asio::awaitable<std::expected<std::vector<UserEntry>, mx::Error>>
search_users(std::shared_ptr<mx::Client> client, std::string query);

} // namespace pomeli::engine
