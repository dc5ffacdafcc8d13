// Crash safety of sending, at process level: a child process sends one message through the real
// client and outbox task and is killed with SIGKILL at a point of the send (before the server
// acted, after it stored the event but before its answer, while waiting to retry); started again
// on the same stores it sends what was left, and the server ends up holding the message once.
// The child is this same test program, run again with the child's test selected.
#include "zidaru-zozado/src/outbox/outbox_task.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/http/http_client.hpp"
#include "matrix-client/src/http/url.hpp"
#include "matrix-client/src/sync/sliding_sync_connection.hpp"
#include "zidaru-zozado/src/worker/task.hpp"
#include "zidaru-zozado/tests/support/signed_in_client.hpp"

#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/homeserver/homeserver_rooms.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// POSIX leaves this declaration to the program. start_child walks the array up to its null end to
// pass the parent's environment on.
extern char** environ;

namespace pomeli::engine {
namespace {

using namespace std::chrono_literals;
namespace fault = testing::fault;

constexpr domain::AccountId account = 6;
// Both the switch and the payload: unset, the child's test skips itself; set, its value is the
// text of a ChildSetup.
constexpr const char* child_variable = "POMELI_OUTBOX_CRASH_CHILD";
constexpr const char* store_passphrase = "a store passphrase";

// What the parent tells the child. The field order is the format: start_child writes one value per
// line in this order and the child reads them back with one getline each, so a value must not
// contain a line break and both sides must change together.
struct ChildSetup {
    std::string base_url;
    std::string ca_file;
    std::string store_dir;
    std::string room_id;
    std::string txn; // empty: only restore what the store holds
};

// A file that cannot be opened gives an empty string, not an error.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The child: the client over the stores, one sync so the room is known, the outbox task, and
// the message (unless this is the restart); exits 0 once the message is reported sent.
TEST(OutboxCrashChild, SendsOneMessage) {
    const char* setup_text = std::getenv(child_variable);
    if (!setup_text)
        GTEST_SKIP() << "run by the crash test only";
    std::istringstream lines(setup_text);
    ChildSetup setup;
    // On a restart the last line is empty, which leaves `txn` empty.
    std::getline(lines, setup.base_url);
    std::getline(lines, setup.ca_file);
    std::getline(lines, setup.store_dir);
    std::getline(lines, setup.room_id);
    std::getline(lines, setup.txn);

    test::EngineRuntime engine;
    auto http = mx::HttpClientBuilder().trust_root_pem(read_text(setup.ca_file)).build();
    ASSERT_TRUE(http);
    mx::ClientBuilder builder;
    // A request the server leaves hanging is given up after 2 s. The store directory is the one
    // the parent signed in to, so the client finds its session there and no login is needed.
    builder.homeserver(*mx::parse_url(setup.base_url + "/"))
        .http_client(*http)
        .request_timeout(2s)
        .sqlite_stores(setup.store_dir, mx::SecretBuffer::copy_of(store_passphrase))
        .blocking_executor(engine.runtime().blocking_executor());
    auto built = engine.run(builder.build());
    ASSERT_TRUE(built);
    auto client = *built;
    auto connection = mx::SlidingSyncConnection::open(client, 0ms, 5s);
    ASSERT_TRUE(connection);
    (*connection)->subscribe(setup.room_id);
    ASSERT_TRUE(engine.run((*connection)->sync_once()));

    auto [requests_tx, requests_rx] = make_channel<OutboxRequest>(8);
    auto [reports_tx, reports_rx] = make_channel<OutboxReport>(8);
    WorkerFlag stop;
    auto task = spawn_task(engine.io().get_executor(),
                           outbox_retry_loop({.outbox = new_outbox(client, account, {}),
                                              .client = client,
                                              .stop = stop,
                                              .requests = std::move(requests_rx),
                                              .reports = std::move(reports_tx)}));
    // Without a request, a Sent report can come only from what the killed run left in the store.
    if (!setup.txn.empty()) {
        ASSERT_TRUE(requests_tx.try_send(OutboxRequest{
            {setup.room_id, account}, setup.txn, "una volta sola", {}, std::nullopt}));
    }
    bool sent = false;
    // The loop takes every waiting report, and `sent ||` keeps a success that a later report would
    // otherwise overwrite. The transaction ID is not compared, as one message is expected per run.
    engine.pump_until(
        [&] {
            while (auto report = reports_rx.try_recv())
                if (const auto* outcome = std::get_if<outbox_report::Outcome>(&*report))
                    sent = sent || std::holds_alternative<send_outcome::Sent>(outcome->outcome);
            return sent;
        },
        60s);
    // An EXPECT, so the shutdown below still runs; the failure reaches the parent as a nonzero
    // exit status.
    EXPECT_TRUE(sent);
    // The task uses the client, so it is stopped and has finished before the connection and then
    // the client go.
    stop.set();
    engine.pump_until([&] { return task.finished(); }, 10s);
    // The arrow reaches through the result of open() to the pointer inside it, so this frees the
    // connection itself.
    connection->reset();
    client->shut_down();
}

// The parent's side. The server lives in this process and so outlasts a killed child, while the
// stores in `dir` pass from one process to the next: the constructor signs in and shuts its client
// down before a child opens them, and a test waits for one child to end before it starts another.
class OutboxCrashIt : public ::testing::Test {
  public:
    OutboxCrashIt() {
        test::EngineRuntime engine;
        auto client = test::signed_in_client(engine, server, dir.path());
        EXPECT_TRUE(client);
        client->shut_down();
        server.with_state([&](testing::HomeserverState& state) {
            room_id = *testing::create_room(
                state, testing::RoomSpec{.creator = "@anna:" + server.server_name()});
        });
        // The certificate goes through a file because the setup text has one line per value and
        // PEM text has several.
        ca_file = (scratch / "ca.pem").string();
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a child reads it.
        std::ofstream(ca_file) << server.ca_pem();
    }

    pid_t start_child(const std::string& txn) {
        const std::string setup = server.base_url() + "\n" + ca_file + "\n" + dir.path().string() +
                                  "\n" + room_id + "\n" + txn + "\n";
        // `env` holds pointers into these strings, so the vector must stay alive and unchanged
        // until posix_spawn has returned.
        std::vector<std::string> env_text = {std::string(child_variable) + "=" + setup};
        std::vector<char*> env;
        for (auto& entry : env_text)
            env.push_back(entry.data());
        // An inherited setup is left out, so the child finds just the one added above.
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with(child_variable))
                env.push_back(*e);
        env.push_back(nullptr);
        // Linux resolves this link to the running executable, so the child is this same binary
        // wherever it was built.
        std::string program = "/proc/self/exe";
        std::string filter = "--gtest_filter=OutboxCrashChild.*";
        char* argv[] = {program.data(), filter.data(), nullptr};
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, env.data()), 0);
        return pid;
    }

    // Blocks until the child has ended and reaps it. The result is the raw wait status, to be read
    // with WIFEXITED, WIFSIGNALED and their kin.
    static int wait_for(pid_t pid) {
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        return status;
    }

    // The PUTs of `txn` the server has seen, and the events it holds under it.
    std::size_t puts_of(const std::string& txn) {
        // The slash makes the whole last path segment count: "/crash0" does not match an ID that
        // merely ends in "crash0".
        std::size_t count = 0;
        for (const auto& request : server.requests())
            count += request.method == "PUT" && request.path.ends_with("/" + txn);
        return count;
    }
    std::size_t held(const std::string& txn) {
        std::size_t count = 0;
        server.with_state([&](testing::HomeserverState& state) {
            for (const auto& stored : state.data.rooms.at(room_id).events)
                count += stored.txn_id == txn;
        });
        return count;
    }

    static bool eventually(const std::function<bool()>& done) {
        // The condition is tested before the clock, so one that already holds returns true without
        // a sleep.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    testing::FixtureHomeserver server;
    testing::TempDir dir;
    testing::TempDir scratch;
    std::string ca_file;
    std::string room_id;
};

TEST_F(OutboxCrashIt, AMessageKilledAtAnyPointOfItsSendIsHeldOnceAfterTheRestart) {
    struct Case {
        const char* name;
        testing::Fault fault;
        std::optional<std::size_t> times;
        std::function<bool(OutboxCrashIt&, const std::string&)> kill_when;
    };
    // With no limit on `times` a fault stays until clear_faults, so a child that tries again
    // before the kill meets the same fault and cannot finish its send.
    const Case cases[] = {
        {"before the server acted", fault::HangRequest{}, std::nullopt,
         [](OutboxCrashIt& t, const std::string& txn) {
             return t.puts_of(txn) >= 1 && t.held(txn) == 0;
         }},
        {"after the server stored it, before its answer", fault::HangAfterHandling{}, std::nullopt,
         [](OutboxCrashIt& t, const std::string& txn) { return t.held(txn) == 1; }},
        // The first attempt fails and the child waits 2 s before the next one.
        {"while waiting to retry", fault::ServerError{503}, std::nullopt,
         [](OutboxCrashIt& t, const std::string& txn) { return t.puts_of(txn) >= 1; }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share the room and the stores, so each has its own ID (crash0, crash1, crash2)
        // and held() counts that case's message alone.
        const auto txn = "crash" + std::to_string(n++);
        server.add_fault({.fault = c.fault,
                          .path = "/_matrix/client/v3/rooms/" +
                                  mx::percent_encode_component(room_id) + "/send/m.room.message/" +
                                  txn,
                          .method = "PUT",
                          .times = c.times});
        const pid_t first = start_child(txn);
        // Checked before the kill below: a pid of 0 there would signal this test's own process
        // group.
        ASSERT_GT(first, 0);
        ASSERT_TRUE(eventually([&] { return c.kill_when(*this, txn); }));
        ASSERT_EQ(kill(first, SIGKILL), 0);
        const int killed = wait_for(first);
        // kill() also succeeds on a child that has ended but is not yet reaped, so the wait status
        // is what proves the signal ended it.
        ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL)
            << "the child ended before it was killed";
        // Lifted before the restart, which would otherwise run into the same fault.
        server.clear_faults();

        const pid_t second = start_child("");
        const int status = wait_for(second);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the restart sent it";
        // The exit status proves that a send was reported; this count proves that the earlier
        // attempt and the later one left a single event.
        EXPECT_EQ(held(txn), 1u);
    }
}

} // namespace
} // namespace pomeli::engine
