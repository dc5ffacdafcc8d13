// The outbox task against the fixture homeserver: a text and a file reach the server once under
// the desktop's transaction ID and come back as Sent; a refused request fails at once; a failed
// attempt is reported, then Resending, then Sent; what an earlier run left unsent is restored
// and sent; after the stop the task ends clean with nothing pending.
#include "zidaru-zozado/src/outbox/outbox_task.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/http/http_client.hpp"
#include "matrix-client/src/http/url.hpp"
#include "matrix-client/src/sync/sliding_sync_connection.hpp"
#include "zidaru-zozado/src/outbox/outbox.hpp"
#include "zidaru-zozado/src/outbox/outbox_control.hpp"
#include "zidaru-zozado/src/worker/task.hpp"
#include "zidaru-zozado/tests/support/signed_in_client.hpp"
#include "zidaru-zozado/tests/support/test_images.hpp"

#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/homeserver/homeserver_rooms.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace pomeli::engine {
namespace {

using namespace std::chrono_literals;
namespace fault = testing::fault;

// The account the outbox is created for. text() puts it into every request, and a request under
// another number is turned away.
constexpr domain::AccountId account = 3;

// Declared ahead because until_settled, inside the class, calls it.
std::string kind_of(const OutboxReport& report);

// Compiles only while each kind of report has a `transaction_id`, so a new kind needs one too.
std::string transaction_of(const OutboxReport& report) {
    return std::visit([](const auto& r) { return r.transaction_id; }, report);
}

// The constructor signs in, makes a room and syncs once; start() then runs the outbox task on the
// engine. A test puts requests into `requests`, pumps the engine until the reports it wants have
// come, and compares them with what the server holds. reopen() followed by start() plays a restart
// over the same stores.
class OutboxTaskIt : public ::testing::Test {
  protected:
    OutboxTaskIt() {
        client = test::signed_in_client(engine, server, dir.path());
        server.with_state([&](testing::HomeserverState& state) {
            room_id = *testing::create_room(
                state, testing::RoomSpec{.creator = "@anna:" + server.server_name()});
        });
        auto opened = mx::SlidingSyncConnection::open(client, 0ms, 5s);
        EXPECT_TRUE(opened);
        connection = std::move(*opened);
        // Subscribed before the sync, so that this one sync already covers the room.
        connection->subscribe(room_id);
        EXPECT_TRUE(engine.run(connection->sync_once()));
    }
    // The task uses the client, so it is stopped and pumped to its end first; then the connection
    // goes, then the client. Without a started task there is nothing to wait for, and the wait
    // would use up its 10 s.
    ~OutboxTaskIt() override {
        stop.set();
        if (started)
            engine.pump_until([&] { return task.finished(); }, 10s);
        connection.reset();
        client->shut_down();
    }

    // A restart: the same stores under a new client, which finds its session there. Given
    // `base_url`, the client reaches for a server there instead, and does not sync.
    void reopen(std::optional<std::string> base_url = std::nullopt) {
        // The old client lets go of the stores before a new one opens them.
        connection.reset();
        client->shut_down();
        auto http = mx::HttpClientBuilder().trust_root_pem(server.ca_pem()).build();
        ASSERT_TRUE(http);
        mx::ClientBuilder builder;
        builder.homeserver(*mx::parse_url(base_url.value_or(server.base_url()) + "/"))
            .http_client(*http)
            .sqlite_stores(dir.path(), mx::SecretBuffer::copy_of("a store passphrase"))
            .blocking_executor(engine.runtime().blocking_executor());
        auto built = engine.run(builder.build());
        ASSERT_TRUE(built);
        client = *built;
        // No login happens here, so a session can only have come from the store.
        ASSERT_TRUE(client->session());
        // `connection` stays null in this case; the destructor and a later reopen() both cope with
        // that.
        if (base_url)
            return;
        auto opened = mx::SlidingSyncConnection::open(client, 0ms, 5s);
        ASSERT_TRUE(opened);
        connection = std::move(*opened);
        connection->subscribe(room_id);
        ASSERT_TRUE(engine.run(connection->sync_once()));
    }

    // Makes new channels and a new outbox on each call, so it can run again once the earlier task
    // has finished and reopen() has replaced the client. The loop owns the far ends of both
    // channels. `outbox` is kept here as well, so that an OutboxControl can act on the messages
    // the loop is sending.
    void start() {
        auto [requests_tx, requests_rx] = make_channel<OutboxRequest>(8);
        auto [reports_tx, reports_rx] = make_channel<OutboxReport>(8);
        requests = std::move(requests_tx);
        reports = std::move(reports_rx);
        started = true;
        outbox = new_outbox(client, account, engine.io().get_executor());
        task = spawn_task(engine.io().get_executor(),
                          outbox_retry_loop({.outbox = outbox,
                                             .client = client,
                                             .stop = stop,
                                             .requests = std::move(requests_rx),
                                             .reports = std::move(reports_tx)}));
    }

    // A plain text for the fixture's room and account; tests that send a file set `attachment` on
    // the result.
    OutboxRequest text(std::string txn, std::string body) const {
        return {{room_id, account}, std::move(txn), std::move(body), {}, std::nullopt};
    }

    // Every report until one about `txn` is `last` (or `bound` passes).
    std::vector<OutboxReport> until_settled(const std::string& txn,
                                            std::chrono::seconds bound = 20s,
                                            std::string_view last = "sent") {
        // Collects reports about other messages too, in the order they came, and ends with the one
        // asked for; later ones stay in the channel for the next call. When the time runs out it
        // returns what it has, so the caller's comparison fails and shows it. With `last` as
        // "failed 5" it stops at the failure, before any resending.
        std::vector<OutboxReport> got;
        engine.pump_until(
            [&] {
                while (auto r = reports.try_recv()) {
                    got.push_back(std::move(*r));
                    if (transaction_of(got.back()) == txn && kind_of(got.back()) == last)
                        return true;
                }
                return false;
            },
            bound);
        return got;
    }

    // Refuses one request for this ID with a 403. The next one gets the server's normal answer,
    // which is how a retry by the user can succeed.
    void refuse_once(const std::string& txn) {
        testing::HttpResponse refusal{403, {}, R"({"errcode":"M_FORBIDDEN","error":"no"})"};
        refusal.with_header("Content-Type", "application/json");
        server.add_fault({.fault = fault::CannedResponse{refusal},
                          .path = "/_matrix/client/v3/rooms/" +
                                  mx::percent_encode_component(room_id) + "/send/m.room.message/" +
                                  txn});
    }

    // Must equal the path as the client requests it, so the room ID is percent-encoded. `txn` goes
    // in as it is, which suits IDs made of plain letters and digits.
    std::string send_path(const std::string& txn) const {
        return "/_matrix/client/v3/rooms/" + mx::percent_encode_component(room_id) +
               "/send/m.room.message/" + txn;
    }

    // Counts each PUT that arrived, refused ones included, while held() counts what was stored. A
    // message refused once and then accepted gives 2 here and 1 there.
    std::size_t attempts(const std::string& txn) const {
        std::size_t count = 0;
        for (const auto& request : server.requests())
            count += request.method == "PUT" && request.path == send_path(txn);
        return count;
    }

    // Runs what is ready now, with no waiting on timers or the network.
    void run_ready() {
        // An io_context that has stopped runs nothing until it is restarted, so poll() alone could
        // return at once with work left.
        engine.io().restart();
        engine.io().poll();
    }

    // Copies the events out, so a test can look at them after the access to the server's state has
    // ended. The result is empty if nothing was stored under `txn`, and longer than one if the
    // message was stored twice.
    std::vector<nlohmann::json> held(const std::string& txn) {
        std::vector<nlohmann::json> out;
        server.with_state([&](testing::HomeserverState& state) {
            for (const auto& stored : state.data.rooms.at(room_id).events)
                if (stored.txn_id == txn)
                    out.push_back(stored.event);
        });
        return out;
    }

    // Members are destroyed in reverse order, so the server, the directory and the engine outlast
    // the client, the connection and the task that use them. A new member that uses the engine
    // belongs below it.
    testing::FixtureHomeserver server;
    testing::TempDir dir;
    test::EngineRuntime engine;
    std::shared_ptr<mx::Client> client;
    std::unique_ptr<mx::SlidingSyncConnection> connection;
    std::string room_id;
    WorkerFlag stop;
    ChannelSender<OutboxRequest> requests;
    ChannelReceiver<OutboxReport> reports;
    Outbox outbox;
    JoinHandle<bool> task;
    // Tells the destructor whether there is a task to wait for; a test that ends its task and then
    // reopens the client sets it back to false.
    bool started = false;
};

// Turns a report into a short word, so that a whole sequence can be compared as a list of strings.
// A failure carries the number of its SendFailureKind, "failed 5" being `other`, so reordering
// that enum changes the strings the tests expect.
std::string kind_of(const OutboxReport& report) {
    if (const auto* outcome = std::get_if<outbox_report::Outcome>(&report)) {
        if (std::holds_alternative<send_outcome::Sent>(outcome->outcome))
            return "sent";
        return "failed " + std::to_string(static_cast<int>(
                               std::get<send_outcome::Failed>(outcome->outcome).kind));
    }
    const auto& change = std::get<outbox_report::Change>(report).change;
    // The cases follow the order of the alternatives in the variant; moving or inserting one there
    // means changing the numbers here. Whatever lies beyond 2 reads as "restored".
    switch (change.index()) {
    case 0:
        return "resending";
    case 1:
        return "cancelled";
    case 2:
        return "edited";
    default:
        return "restored";
    }
}

// Keeps the reports of all messages, so a stray one about another message breaks the comparison
// too. kinds_of() is for tests where several messages report at once.
std::vector<std::string> kinds(const std::vector<OutboxReport>& reports) {
    std::vector<std::string> out;
    for (const auto& report : reports)
        out.push_back(kind_of(report));
    return out;
}

std::vector<std::string> kinds_of(const std::vector<OutboxReport>& reports,
                                  const std::string& txn) {
    std::vector<std::string> out;
    for (const auto& report : reports)
        if (transaction_of(report) == txn)
            out.push_back(kind_of(report));
    return out;
}

// A port nothing listens on: a connection there is refused before any byte goes out.
std::string refusing_base_url() {
    // The zeroed address asks for port 0, for which the system picks a free port at bind();
    // getsockname() then tells which one it was, in network byte order.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd); // never listened on, and closed: refused until someone else takes it
    return "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

TEST_F(OutboxTaskIt, TextsAndFilesReachTheServerOnceUnderTheDesktopsId) {
    start();
    ASSERT_TRUE(requests.try_send(text("aaaa", "ciao *mondo*")));
    // The list must hold "sent" and nothing else, so a send that failed first and succeeded later
    // would not pass.
    EXPECT_EQ(kinds(until_settled("aaaa")), (std::vector<std::string>{"sent"}));
    const auto message = held("aaaa");
    ASSERT_EQ(message.size(), 1u);
    EXPECT_EQ(message[0]["content"]["body"], "ciao *mondo*");
    // The body keeps the text as typed; the emphasis appears in the HTML form alone.
    EXPECT_EQ(message[0]["content"]["formatted_body"], "ciao <em>mondo</em>");

    // What a header states goes into the event's info; a file with no header it can read
    // goes out with its type and size only.
    struct File {
        const char* name;
        test::Bytes bytes;
        const char* msgtype;
        const char* mimetype;
        std::optional<std::uint64_t> duration;
        std::optional<std::pair<int, int>> size;
    };
    // The expected durations are in milliseconds and follow from the headers: 1500 units at 600 a
    // second are 2500 ms, 8000 samples at 16000 a second are 500 ms. For the Ogg file the end
    // position is 312 + 144000, and the 312 samples skipped at the start do not count, so 144000 /
    // 48000 gives 3000 ms.
    const File files[] = {
        {"nota.txt", {'o', 'k'}, "m.file", "text/plain", std::nullopt, std::nullopt},
        {"gita.mp4", test::mp4_file(600, 1500, 640, 360), "m.video", "video/mp4", 2500,
         std::pair{640, 360}},
        {"vuoto.mp4", {'o', 'k'}, "m.video", "video/mp4", std::nullopt, std::nullopt},
        {"voce.wav", test::wav_file(16000, 8000), "m.audio", "audio/wav", 500, std::nullopt},
        {"nota.opus", test::ogg_file("opus", 48000, 312, 312 + 48000 * 3), "m.audio", "audio/opus",
         3000, std::nullopt},
        {"canzone.mp3", {'o', 'k'}, "m.audio", "audio/mpeg", std::nullopt, std::nullopt},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const std::string txn = std::string("file-") + f.name;
        // The text of a request with an attachment is its caption, here two blanks.
        auto file = text(txn, "  ");
        file.attachment = OutboxAttachment{f.name, f.bytes, std::nullopt, 0};
        ASSERT_TRUE(requests.try_send(std::move(file)));
        EXPECT_EQ(kinds(until_settled(txn)), (std::vector<std::string>{"sent"}));
        const auto attachment = held(txn);
        ASSERT_EQ(attachment.size(), 1u);
        const auto& info = attachment[0]["content"]["info"];
        EXPECT_EQ(attachment[0]["content"]["msgtype"], f.msgtype);
        EXPECT_EQ(attachment[0]["content"]["body"], f.name) << "a blank caption is no caption";
        EXPECT_EQ(info["mimetype"], f.mimetype);
        EXPECT_EQ(info["size"], f.bytes.size());
        // value() gives 0 for a missing key, which differs from each expected duration, so a
        // missing one fails the comparison.
        if (f.duration)
            EXPECT_EQ(info.value("duration", std::uint64_t{0}), *f.duration);
        else
            EXPECT_FALSE(info.contains("duration"));
        if (f.size) {
            EXPECT_EQ(info.value("w", 0), f.size->first);
            EXPECT_EQ(info.value("h", 0), f.size->second);
        } else {
            EXPECT_FALSE(info.contains("w") || info.contains("h"));
        }
        // The event points at uploaded content, so the upload came before the event.
        EXPECT_TRUE(attachment[0]["content"].value("url", "").starts_with("mxc://"));
    }

    // The server refuses fractions in an event, so the levels go out as integers to 1024.
    auto voice = text("vvvv", "");
    // Times 1024, 0.25 becomes 256 and 1.0 becomes 1024; 1.5 is above the range and is held to
    // 1024. Four bytes are no readable WAV header, so the expected 1500 ms can only be the
    // duration given here.
    voice.attachment = OutboxAttachment{
        "nota-vocale.wav", {'R', 'I', 'F', 'F'}, {{0.0f, 0.25f, 1.0f, 1.5f}}, 1500};
    ASSERT_TRUE(requests.try_send(std::move(voice)));
    EXPECT_EQ(kinds(until_settled("vvvv")), (std::vector<std::string>{"sent"}));
    const auto note = held("vvvv");
    ASSERT_EQ(note.size(), 1u);
    EXPECT_EQ(note[0]["content"]["msgtype"], "m.audio");
    EXPECT_EQ(note[0]["content"]["org.matrix.msc1767.audio"]["waveform"],
              nlohmann::json::parse("[0, 256, 1024, 1024]"));
    EXPECT_EQ(note[0]["content"]["org.matrix.msc1767.audio"]["duration"], 1500);
    EXPECT_TRUE(note[0]["content"].contains("org.matrix.msc3245.voice"));
}

TEST_F(OutboxTaskIt, ARefusedRequestFailsAtOnceAndAFailedAttemptIsReportedThenSent) {
    start();
    auto other = text("cccc", "ciao");
    // Not the account this outbox serves, so the request comes back as "failed 0" and never
    // reaches the server.
    other.room.account_id = account + 1;
    ASSERT_TRUE(requests.try_send(std::move(other)));
    // White space alone is no message: "failed 1".
    ASSERT_TRUE(requests.try_send(text("dddd", " \n ")));
    server.add_fault({.fault = fault::ServerError{503},
                      .path = "/_matrix/client/v3/rooms/" + mx::percent_encode_component(room_id) +
                              "/send/m.room.message/eeee"});
    ASSERT_TRUE(requests.try_send(text("eeee", "riprova")));
    // Waiting for the third message also gathers the reports of the first two, which come before
    // it. Each of those has a single failure and no "resending", while the 503 is followed by a
    // new attempt without any action by the user.
    const auto got = until_settled("eeee", 30s);
    EXPECT_EQ(kinds(got),
              (std::vector<std::string>{"failed 0", "failed 1", "failed 5", "resending", "sent"}));
    EXPECT_EQ(held("eeee").size(), 1u);
    EXPECT_TRUE(held("cccc").empty());
}

TEST_F(OutboxTaskIt, UnsentTextsOfAnEarlierRunAreRestoredAndSent) {
    // Queued but never started: as an earlier run that ended before sending leaves it.
    auto queue = client->send_queue();
    ASSERT_TRUE(queue->queue_event(room_id, "m.room.message",
                                   {{"msgtype", "m.text"}, {"body", "rimasto"}}, "ffff"));
    // Left in the same store but not a text message: no report about it may appear among those
    // gathered up to the Sent of "ffff".
    ASSERT_TRUE(queue->queue_event(room_id, "m.reaction", nlohmann::json::object(), "gggg"));
    // The queue belongs to the client that reopen() is about to shut down, so this hold on it is
    // given up first.
    queue.reset();
    reopen();
    start();
    const auto got = until_settled("ffff");
    EXPECT_EQ(kinds(got), (std::vector<std::string>{"restored", "sent"}));
    ASSERT_FALSE(got.empty());
    // The report brings the text back with it, so the desktop can show a row for a message it did
    // not send in this run.
    EXPECT_EQ(std::get<outbox_report::Change>(got[0]).change,
              EchoChange(echo_change::Restored{"rimasto", false}));
    EXPECT_EQ(held("ffff").size(), 1u);
}

TEST_F(OutboxTaskIt, TheStopEndsTheTaskCleanOnceNothingIsPending) {
    start();
    ASSERT_TRUE(requests.try_send(text("hhhh", "ultimo")));
    // Set straight after the request, before the engine is pumped again, so the task meets the
    // stop with a message still to send.
    stop.set();
    ASSERT_TRUE(engine.pump_until([&] { return task.finished(); }, 20s));
    // The task's result is true when it ended with nothing left pending.
    EXPECT_EQ(engine.run(task.join()).value, true);
    EXPECT_EQ(held("hhhh").size(), 1u) << "queued before the stop, still sent";
    EXPECT_FALSE(requests.try_send(text("iiii", "tardi"))) << "the channel is closed";
}

TEST_F(OutboxTaskIt, ASendTheServerHoldsEndsTheStopCleanThoughTheDesktopIsGone) {
    // The server takes the message and its answer is slow to come back, as on a busy machine;
    // the desktop is gone when the stop comes.
    server.add_fault(
        {.fault = testing::fault::AnswerLate{1500ms}, .method = "PUT", .times = std::nullopt});
    start();
    ASSERT_TRUE(requests.try_send(text("jjjj", "in volo")));
    // Waits for the server to hold the message, not for a report: the answer is still 1.5 s away,
    // so the send is in flight when the stop comes.
    ASSERT_TRUE(engine.pump_until([&] { return !held("jjjj").empty(); }, 20s));
    // Closes the receiving end, so the outcome of this send can no longer be delivered as a
    // report. That must not turn the task's result to false.
    reports.close();
    stop.set();
    ASSERT_TRUE(engine.pump_until([&] { return task.finished(); }, 20s));
    EXPECT_EQ(engine.run(task.join()).value, true) << "nothing was lost: the server holds it";
    EXPECT_EQ(held("jjjj").size(), 1u);
}

// An idle worker must cost nothing: its outbox waits for a request, a send's news or the stop,
// and looks at nothing in between.
TEST_F(OutboxTaskIt, AnIdleOutboxRunsNothingUntilTheStopWakesIt) {
    start();
    engine.io().restart();
    // Runs the work of starting up until none is ready, so that it is not counted below.
    while (engine.io().poll() > 0)
        ;
    // run_for() returns the number of handlers it ran, so a task that looked around on a timer
    // shorter than 150 ms would show up as more than 0.
    EXPECT_EQ(engine.io().run_for(150ms), 0u) << "nothing ran while there was nothing to do";
    // The wait must also end on the stop alone, with no request or report to wake it.
    stop.set();
    ASSERT_TRUE(engine.pump_until([&] { return task.finished(); }, 20s));
    EXPECT_EQ(engine.run(task.join()).value, true);
}

TEST_F(OutboxTaskIt, TheControlSendsAgainCancelsAndEditsOnlyWhatIsHeld) {
    start();
    OutboxControl control(outbox);
    refuse_once("jjjj");
    ASSERT_TRUE(requests.try_send(text("jjjj", "uno")));
    // Stops at the failure. A refusal is not tried again by itself, so the message stays held and
    // the control can act on it.
    EXPECT_EQ(kinds(until_settled("jjjj", 20s, "failed 5")),
              (std::vector<std::string>{"failed 5"}));
    ASSERT_TRUE(control.outbox_retry("jjjj"));
    EXPECT_EQ(kinds(until_settled("jjjj")), (std::vector<std::string>{"resending", "sent"}));
    EXPECT_FALSE(control.outbox_retry("jjjj")) << "sent already";
    EXPECT_EQ(held("jjjj").size(), 1u);

    refuse_once("kkkk");
    ASSERT_TRUE(requests.try_send(text("kkkk", "due")));
    EXPECT_EQ(kinds(until_settled("kkkk", 20s, "failed 5")),
              (std::vector<std::string>{"failed 5"}));
    // A rejected edit leaves the message as it was, which is why the cancel below still finds it.
    EXPECT_FALSE(control.outbox_edit("kkkk", " \n", {})) << "blank";
    EXPECT_FALSE(control.outbox_edit("nothing", "testo", {}));
    ASSERT_TRUE(control.outbox_cancel("kkkk"));
    EXPECT_EQ(kinds(until_settled("kkkk", 20s, "cancelled")),
              (std::vector<std::string>{"cancelled"}));
    EXPECT_FALSE(control.outbox_cancel("kkkk")) << "gone";
    EXPECT_TRUE(held("kkkk").empty()) << "the server refused it, so nothing is held";
}

} // namespace
} // namespace pomeli::engine

namespace pomeli::engine {
namespace {

// What the row of each message shows (the reports about it) and what the server holds, through
// the faults a send meets and what the user does about them.
TEST_F(OutboxTaskIt, EachSendScenarioEndsWithRowsAndServerAgreeing) {
    // True if the message's failure is the first and only report waiting, so a leftover report
    // from an earlier step makes it false.
    const auto failed_refused = [&](const std::string& txn) {
        return kinds(until_settled(txn, 20s, "failed 5")) == std::vector<std::string>{"failed 5"};
    };
    struct Case {
        const char* name;
        std::function<void(OutboxControl&)> run;
    };
    // The cases run in this order against one task, one room and one outbox, so each ends with its
    // message sent or cancelled and its reports read.
    const Case cases[] = {
        {"a refusal, then a recoverable failure of another message",
         [&](OutboxControl& control) {
             refuse_once("ref1");
             ASSERT_TRUE(requests.try_send(text("ref1", "rifiutato")));
             ASSERT_TRUE(failed_refused("ref1"));
             // Longer than the outbox's first pause, so its re-enabling comes first.
             server.add_fault({.fault = fault::RateLimit{3s}, .path = send_path("ref2")});
             ASSERT_TRUE(requests.try_send(text("ref2", "rallentato")));
             auto got = until_settled("ref2", 30s);
             // Takes what is still waiting after the Sent of "ref2", so that a late report about
             // "ref1" would not be missed.
             while (auto more = reports.try_recv())
                 got.push_back(std::move(*more));
             EXPECT_EQ(kinds_of(got, "ref2"),
                       (std::vector<std::string>{"failed 5", "resending", "sent"}));
             EXPECT_EQ(kinds_of(got, "ref1"), std::vector<std::string>{})
                 << "the refusal is not sent again by itself, so it stays failed";
             // "ref1" is still held at this point but has failed, and a failed message does not
             // count as pending.
             EXPECT_EQ(count_pending_sends(outbox), 0u) << "a stop does not wait for it";
             ASSERT_TRUE(control.outbox_cancel("ref1"));
             EXPECT_EQ(kinds(until_settled("ref1", 20s, "cancelled")),
                       (std::vector<std::string>{"cancelled"}));
             EXPECT_TRUE(held("ref1").empty());
             EXPECT_EQ(held("ref2").size(), 1u);
         }},
        {"an answer lost after the server stored it, then cancel",
         [&](OutboxControl& control) {
             server.add_fault(
                 {.fault = fault::DropAfterHandling{}, .path = send_path("lost"), .times = 2});
             ASSERT_TRUE(requests.try_send(text("lost", "perso")));
             const auto failure = until_settled("lost", 20s, "failed 5");
             ASSERT_EQ(kinds(failure), (std::vector<std::string>{"failed 5"}));
             // The second value of Failed says that the server may hold the message. It is true
             // here because the connection was dropped after the server had handled the request.
             EXPECT_EQ(std::get<outbox_report::Outcome>(failure.back()).outcome,
                       SendOutcome(send_outcome::Failed{SendFailureKind::other, true}))
                 << "the row is told the server may hold it";
             // The cancel is accepted, but the outbox cannot know whether the message arrived, so
             // it sends again under the same ID to find out. The server already has that ID and
             // keeps one event, and the row ends as sent.
             EXPECT_TRUE(control.outbox_cancel("lost"));
             EXPECT_EQ(kinds(until_settled("lost", 30s)),
                       (std::vector<std::string>{"resending", "sent"}))
                 << "a cancel the server may already have made void is not reported as one";
             EXPECT_EQ(held("lost").size(), 1u);
         }},
        // Last: the server's wait holds for the room's later messages too.
        {"a 429 asking for a minute",
         [&](OutboxControl& control) {
             server.add_fault({.fault = fault::RateLimit{60s}, .path = send_path("slow")});
             ASSERT_TRUE(requests.try_send(text("slow", "piano")));
             EXPECT_EQ(kinds(until_settled("slow", 20s, "failed 5")),
                       (std::vector<std::string>{"failed 5"}));
             // Gives an attempt that is ready the chance to start, so that the state checked next
             // means something.
             run_ready();
             EXPECT_EQ(client->send_queue()->find_echo(room_id, "slow")->state,
                       mx::SendState::failed)
                 << "no attempt before the server's minute is over";
             // The control accepts the request, yet the state stays failed and the server sees no
             // second PUT until its wait is over.
             ASSERT_TRUE(control.outbox_retry("slow"));
             run_ready();
             EXPECT_EQ(client->send_queue()->find_echo(room_id, "slow")->state,
                       mx::SendState::failed)
                 << "not even one the user asks for";
             EXPECT_EQ(attempts("slow"), 1u);
             // A cancel need not wait out the minute: the server refused the one attempt, so it
             // cannot hold the message.
             ASSERT_TRUE(control.outbox_cancel("slow"));
             EXPECT_EQ(kinds(until_settled("slow", 20s, "cancelled")),
                       (std::vector<std::string>{"cancelled"}));
             EXPECT_TRUE(held("slow").empty());
         }},
    };
    start();
    OutboxControl control(outbox);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An ASSERT inside a case returns from that case's function alone; the loop goes on, and
        // the line below still removes the faults it left.
        c.run(control);
        server.clear_faults();
    }
}

TEST_F(OutboxTaskIt, TextsSentBehindAnUploadAreStoredAtOnceAndSentInOrderAfterAQuit) {
    // Each upload hangs for as long as the fault stands, so the file at the head of the queue
    // cannot finish and the two texts wait behind it.
    server.add_fault(
        {.fault = fault::HangRequest{}, .path = "/_matrix/media/v3/upload", .times = std::nullopt});
    start();
    auto file = text("up1", "");
    file.attachment = OutboxAttachment{"nota.txt", {'o', 'k'}, std::nullopt, 0};
    ASSERT_TRUE(requests.try_send(std::move(file)));
    ASSERT_TRUE(requests.try_send(text("tx1", "uno")));
    ASSERT_TRUE(requests.try_send(text("tx2", "due")));
    // "tx2" was requested last, so once it has an echo in the queue the outbox has got past the
    // file without waiting for its upload.
    const auto queue = client->send_queue();
    EXPECT_TRUE(
        engine.pump_until([&] { return queue->find_echo(room_id, "tx2").has_value(); }, 10s))
        << "in the store while the file is still going up";

    // A quit: the task is cut off when the stop's grace is over, the client goes.
    task.cancel();
    ASSERT_TRUE(engine.pump_until([&] { return task.finished(); }, 10s));
    // The old task has ended; start() sets this again for the new one.
    started = false;
    // Lifted before the restart, or the upload would hang again and hold back the texts behind it.
    server.clear_faults();
    reopen();
    stop = WorkerFlag{};
    start();
    // "tx2" is the last of the three in the queue, so by its Sent the file and "tx1" should be
    // through as well.
    auto got = until_settled("tx2", 30s);
    EXPECT_EQ(kinds_of(got, "tx1"), (std::vector<std::string>{"restored", "sent"}));
    EXPECT_EQ(kinds_of(got, "tx2"), (std::vector<std::string>{"restored", "sent"}));
    std::vector<std::string> order;
    // Events with no transaction ID, such as those that set up the room, are left out. The rest
    // are listed in the order the server stored them, so a repeat or a swap would show.
    server.with_state([&](testing::HomeserverState& state) {
        for (const auto& stored : state.data.rooms.at(room_id).events)
            if (!stored.txn_id.empty())
                order.push_back(stored.txn_id);
    });
    EXPECT_EQ(order, (std::vector<std::string>{"up1", "tx1", "tx2"})) << "each once, in order";
}

// While the server's wait runs nothing is out, so the row stays failed (cancellable, and no
// reason for a stop to wait); it turns pending only when its next attempt starts.
TEST_F(OutboxTaskIt, AMessageTheServerAskedToWaitStaysFailedUntilItsNextAttempt) {
    constexpr auto server_wait = 8s;
    // If the outbox's own pause were close to the server's wait, the time measured below could not
    // tell which of the two held the message back.
    static_assert(server_wait > 2 * first_queue_retry, "longer than the outbox's own pause");
    server.add_fault({.fault = fault::RateLimit{server_wait}, .path = send_path("wait")});
    start();
    ASSERT_TRUE(requests.try_send(text("wait", "aspetta")));
    // Each kind is stored with the moment the test read it, which is what the gap below is
    // measured from.
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> seen;
    engine.pump_until(
        [&] {
            while (auto r = reports.try_recv())
                if (transaction_of(*r) == "wait")
                    seen.emplace_back(kind_of(*r), std::chrono::steady_clock::now());
            return !seen.empty() && seen.back().first == "sent";
        },
        40s);
    std::vector<std::string> got;
    for (const auto& [kind, at] : seen)
        got.push_back(kind);
    // An ASSERT, because the lines below index the first two entries of `seen`. With a wait of 8 s
    // and 2 s of slack, "resending" must come at least 6 s after "failed 5".
    ASSERT_EQ(got, (std::vector<std::string>{"failed 5", "resending", "sent"}));
    // A lower bound only: a busy machine makes the gap longer, never shorter.
    EXPECT_GE(seen[1].second - seen[0].second, server_wait - 2s)
        << "reported as resending while the server's wait still held it back";
    // One attempt that met the 429 and one that was accepted; a try during the wait would make it
    // three.
    EXPECT_EQ(attempts("wait"), 2u);
    EXPECT_EQ(held("wait").size(), 1u);
}

TEST_F(OutboxTaskIt, AMessageWhoseConnectionWasRefusedIsWithdrawnForGood) {
    // This client does not sync and cannot reach the fixture's server; it has just the stores in
    // common with the earlier one.
    reopen(refusing_base_url());
    start();
    ASSERT_TRUE(requests.try_send(text("gone", "mai partito")));
    const auto failure = until_settled("gone", 20s, "failed 5");
    ASSERT_EQ(kinds(failure), (std::vector<std::string>{"failed 5"}));
    // The false says that the server cannot hold the message, as no connection was made. That is
    // why the cancel below is final and reported as such, unlike one after a lost answer.
    EXPECT_EQ(std::get<outbox_report::Outcome>(failure.back()).outcome,
              SendOutcome(send_outcome::Failed{SendFailureKind::other, false}));
    ASSERT_TRUE(OutboxControl(outbox).outbox_cancel("gone"));
    EXPECT_EQ(kinds(until_settled("gone", 20s, "cancelled")),
              (std::vector<std::string>{"cancelled"}));
    stop.set();
    ASSERT_TRUE(engine.pump_until([&] { return task.finished(); }, 20s));
    // The task is done and reopen() replaces its client, so the destructor has nothing left to
    // wait for.
    started = false;

    reopen();
    // Reads back what the store still holds for a new run. An empty list shows that the cancel
    // removed the message from disk, so no later start can send it.
    const auto left = client->send_queue()->restore();
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty()) << "not in the store either";
    EXPECT_TRUE(held("gone").empty());
}

} // namespace
} // namespace pomeli::engine
