// The debounced user directory search and the status it publishes.
#include "zidaru-zozado/src/operations/user_search.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/core/utf8.hpp"
#include "matrix-client/src/rooms/room_operations.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

// GCC 12 takes the coroutine frames of Asio's awaitables here for memory freed by the wrong
// operator delete; they are allocated and freed by the same frame class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::engine {

namespace asio = boost::asio;

namespace {

// Runs the people search as one task per query. schedule_user_search cancels the previous task,
// raises the shared generation number and publishes Idle or Searching at once. run_user_search
// then waits out the debounce, calls the search function and publishes the outcome only if its
// number is still current. new_user_search supplies that function, which leads to search_users.
// Query length is counted in code points, each decoding step moving the index on by itself.
std::size_t code_points(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count)
        (void)mx::next_code_point_or_replacement(text, i);
    return count;
}

// Holds copies of the query and scope, so later edits to the UserSearch cannot change a run under
// way; the generation and publisher are shared, which is how a run learns that it is stale.
struct SearchRun {
    std::string query;
    std::string own_server;
    bool all_servers = false;
    UserSearchFunction search;
    std::shared_ptr<std::uint64_t> generation;
    std::shared_ptr<SearchPublisher> publisher;
    std::uint64_t started_for = 0;
};

asio::awaitable<void> run_user_search(SearchRun run) {
    asio::steady_timer debounce(co_await asio::this_coro::executor, user_search_debounce);
    co_await debounce.async_wait(asio::use_awaitable);

    std::optional<std::string> typed;
    // A query that is itself a full user ID gives a result even when the directory fails or finds
    // nobody.
    if (auto user = mx::UserId::parse(run.query))
        typed = user->str();
    auto asking = run.search(run.query);
    auto found = co_await std::move(asking);

    UserSearchStatus status;
    if (!found && !typed) {
        status = user_search_status::Failed{};
    } else {
        std::vector<UserEntry> users;
        if (found)
            for (auto& entry : *found) {
                const auto id = mx::UserId::parse(entry.user_id);
                // Within the own server's scope, an entry whose ID does not parse is dropped too,
                // as its server is unknown.
                if (run.all_servers || (id && id->server_name() == run.own_server))
                    users.push_back(std::move(entry));
            }
        if (!users.empty() || typed)
            status = user_search_status::Results{std::move(users), std::move(typed)};
        else
            status = user_search_status::NoResults{};
    }
    // A newer schedule may have come while the answer was out: only the latest query speaks.
    if (*run.generation == run.started_for)
        publish_search_status(*run.publisher, std::move(status));
}

} // namespace

void publish_search_status(SearchPublisher& publisher, UserSearchStatus status) {
    publisher.set({publisher.get().serial + 1, std::move(status)});
}

std::optional<UserSearch> new_user_search(std::shared_ptr<mx::Client> client) {
    const auto* session = client ? client->session() : nullptr;
    if (!session)
        return std::nullopt;
    UserSearch search;
    // The server name is copied before `client` moves into the closure, which then keeps the
    // client alive.
    search.own_server = std::string(session->user_id.server_name());
    search.search = [client = std::move(client)](std::string query) {
        return search_users(client, std::move(query));
    };
    return search;
}

void schedule_user_search(UserSearch& search, const asio::any_io_executor& executor) {
    if (search.running) {
        search.running->cancel();
        search.running.reset();
    }
    // Raised before the length check, so a query too short to search also makes earlier runs
    // stale.
    const std::uint64_t generation = ++*search.generation;
    // A lone "é" takes two bytes in UTF-8 but is one code point, so it stays Idle.
    if (code_points(search.query) < 2) {
        publish_search_status(*search.publisher, user_search_status::Idle{});
        return;
    }
    publish_search_status(*search.publisher, user_search_status::Searching{});
    search.running = spawn_task(
        executor, run_user_search({search.query, search.own_server,
                                   search.scope == UserSearchScope::all_servers, search.search,
                                   search.generation, search.publisher, generation}));
}

asio::awaitable<std::expected<std::vector<UserEntry>, mx::Error>>
search_users(std::shared_ptr<mx::Client> client, std::string query) {
    auto asking = mx::search_user_directory(*client, std::move(query), user_search_limit);
    auto page = co_await std::move(asking);
    if (!page)
        co_return std::unexpected(std::move(page.error()));
    std::vector<UserEntry> users;
    for (auto& user : page->results)
        users.push_back(
            {std::move(user.user_id), std::move(user.display_name), std::move(user.avatar_url)});
    co_return users;
}

} // namespace pomeli::engine
