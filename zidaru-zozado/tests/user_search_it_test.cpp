// The new-chat dialog's user search through the command loop, against the fixture homeserver's
// user directory: debounce, superseded queries, the typed ID, own-server filtering, failures.
#include "zidaru-zozado/src/operations/user_search.hpp"

#include "matrix-client/src/client/client.hpp"
#include "zidaru-zozado/src/worker/command_loop.hpp"
#include "zidaru-zozado/src/worker/task.hpp"
#include "zidaru-zozado/tests/support/signed_in_client.hpp"

#include "testing/homeserver/account_builder.hpp"
#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/homeserver/homeserver_state.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace pomeli::engine {
namespace {

using namespace std::chrono_literals;
namespace fault = testing::fault;
namespace status = user_search_status;

constexpr domain::AccountId account = 6;
// Used both to count the searches that reach the server and to aim the faults at them.
constexpr auto directory_path = "/_matrix/client/v3/user_directory/search";

testing::HttpResponse json_answer(int code, std::string body) {
    testing::HttpResponse response{.status = code, .body = std::move(body)};
    response.with_header("Content-Type", "application/json");
    return response;
}

// Runs a real command loop on the engine's executor. A test sends queries into one channel and
// reads statuses from the other, while pump_until() drives the work in between. The server is
// declared first and so destroyed last, after the client and the engine that use it.
class UserSearchIt : public ::testing::Test {
  protected:
    UserSearchIt() {
        client = test::signed_in_client(engine, server, dir.path());
        server.with_state([&](testing::HomeserverState& state) {
            testing::AccountBuilder anna(state, "@anna:localhost");
            bruno = anna.other_user("bruno", "Bruno Bianchi");
            // Puts Bruno in a room with the account, and the tests expect the directory to find
            // him.
            anna.named_room("Insieme", {bruno});
        });
        // The loop gets the receiving end of the commands and the sending end of the results; the
        // fixture keeps the opposite ends.
        auto [commands_tx, commands_rx] = make_channel<Command>(8);
        auto [results_tx, results_rx] = make_channel<CommandResult>(8);
        commands = std::move(commands_tx);
        results = std::move(results_rx);
        loop = spawn_task(engine.io().get_executor(),
                          command_loop({.client = client,
                                        .stop = stop,
                                        .commands = std::move(commands_rx),
                                        .results = std::move(results_tx),
                                        .timelines = std::make_shared<TimelineCache>(),
                                        .account_id = account}));
    }
    // The loop must finish before the members are destroyed. The stop is set and the sender
    // dropped first, then the engine is pumped so that the loop can act on them, for at most ten
    // seconds.
    ~UserSearchIt() override {
        stop.set();
        commands = {};
        engine.pump_until([&] { return loop.finished(); }, 10s);
    }

    void search(std::string query) {
        // Fails if the channel doesn't take the command. The assertion leaves only this helper, so
        // the test itself goes on.
        ASSERT_TRUE(commands.try_send(command::SearchUsers{std::move(query)}));
    }
    // Statuses as they come, until one that is neither idle nor searching (or `bound` passes).
    std::vector<UserSearchStatus> statuses_until_settled(std::chrono::seconds bound = 10s) {
        std::vector<UserSearchStatus> seen;
        engine.pump_until(
            [&] {
                // Takes everything waiting on each pass and skips results of other kinds.
                while (auto r = results.try_recv())
                    if (auto* user = std::get_if<command_result::UserResults>(&*r))
                        seen.push_back(user->status);
                // Looks at the last status only, so a Searching that follows an earlier one keeps
                // the wait going. If the time runs out, whatever came so far is returned, possibly
                // nothing, which is why callers check for empty first.
                return !seen.empty() && !std::holds_alternative<status::Searching>(seen.back()) &&
                       !std::holds_alternative<status::Idle>(seen.back());
            },
            bound);
        return seen;
    }
    // Listens for the whole span instead of stopping at the first answer, so that something
    // arriving late is seen too. The ten seconds are only an outer limit.
    std::vector<UserSearchStatus> statuses_for(std::chrono::milliseconds span) {
        std::vector<UserSearchStatus> seen;
        const auto until = std::chrono::steady_clock::now() + span;
        engine.pump_until(
            [&] {
                while (auto r = results.try_recv())
                    if (auto* user = std::get_if<command_result::UserResults>(&*r))
                        seen.push_back(user->status);
                return std::chrono::steady_clock::now() >= until;
            },
            10s);
        return seen;
    }
    std::size_t directory_requests() {
        std::size_t count = 0;
        // Each comparison adds one or zero.
        for (const auto& request : server.requests())
            count += request.path == directory_path;
        return count;
    }

    testing::FixtureHomeserver server;
    testing::TempDir dir;
    test::EngineRuntime engine;
    std::shared_ptr<mx::Client> client;
    WorkerFlag stop;
    ChannelSender<Command> commands;
    ChannelReceiver<CommandResult> results;
    JoinHandle<bool> loop;
    std::string bruno;
};

TEST_F(UserSearchIt, ShortQueriesAreIdleAndSearchNothing) {
    // All three are a single character once trimmed. "é" takes two bytes, so it shows that the
    // minimum length is not counted in bytes.
    for (const std::string query : {"b", "é", "  b  "}) {
        SCOPED_TRACE(query);
        search(query);
        const auto seen = statuses_for(400ms);
        ASSERT_FALSE(seen.empty()) << "every query hears back";
        EXPECT_TRUE(std::holds_alternative<status::Idle>(seen.back()));
    }
    // Checked after all three spans, so a delayed search from any of the queries would be counted.
    EXPECT_EQ(directory_requests(), 0u);
}

TEST_F(UserSearchIt, TypingQuicklySearchesOnlyTheLastQuery) {
    // Sent with no wait between them, so each query replaces the one before it while that is still
    // held back.
    search("br");
    search("bru");
    search("brun");
    const auto seen = statuses_until_settled();
    ASSERT_FALSE(seen.empty());
    const auto* found = std::get_if<status::Results>(&seen.back());
    ASSERT_NE(found, nullptr);
    ASSERT_EQ(found->users.size(), 1u);
    EXPECT_EQ(found->users[0].user_id, bruno);
    EXPECT_EQ(found->users[0].display_name, "Bruno Bianchi");
    // The query is not a full user ID, so there is no exact match to offer.
    EXPECT_FALSE(found->exact);
    // The earlier two queries must not reach the server at all, not merely have their answers
    // dropped.
    EXPECT_EQ(directory_requests(), 1u);
    const auto requests = server.requests();
    // The quotes make this match the whole search term, so neither "bru" nor a longer word would
    // pass.
    EXPECT_NE(requests.back().body.find("\"brun\""), std::string::npos);
}

TEST_F(UserSearchIt, OutcomesOfTheDirectory) {
    struct Case {
        std::string_view name;
        std::string query;
        std::optional<testing::HttpResponse> answer; // none: the fixture's own
        UserSearchStatus want;
    };
    // A successful answer whose only user is on another server.
    const std::string elsewhere =
        R"({"limited":false,"results":[{"user_id":"@zoe:altrove.example","display_name":"Zoe"}]})";
    // A user ID typed in full is offered as the exact match whether the directory finds nobody or
    // fails with a 500. For an ordinary word the same failure gives Failed. People of other
    // servers are filtered out of the directory's answer, so a list holding only Zoe ends as
    // NoResults.
    const Case cases[] = {
        {"a user ID on another server, found by nobody", "@zoe:altrove.example", std::nullopt,
         status::Results{{}, "@zoe:altrove.example"}},
        {"the directory fails", "nessuno", json_answer(500, R"({"errcode":"M_UNKNOWN"})"),
         status::Failed{}},
        {"the directory fails for a user ID", "@zoe:altrove.example",
         json_answer(500, R"({"errcode":"M_UNKNOWN"})"),
         status::Results{{}, "@zoe:altrove.example"}},
        {"only people of other servers", "zoe", json_answer(200, elsewhere), status::NoResults{}},
        {"nobody", "qualcuno", std::nullopt, status::NoResults{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.answer)
            server.add_fault({.fault = fault::CannedResponse{*c.answer}, .path = directory_path});
        search(c.query);
        const auto seen = statuses_until_settled();
        ASSERT_FALSE(seen.empty());
        // Only the final status is compared, since a Searching may come before it.
        EXPECT_EQ(seen.back(), c.want);
        // Otherwise the canned answer could also serve the next case, and some of those need the
        // fixture's own directory.
        server.clear_faults();
    }
}

} // namespace
} // namespace pomeli::engine
