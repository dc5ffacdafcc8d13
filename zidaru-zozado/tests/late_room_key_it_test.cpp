// A room key that arrives after its events, against the fixture homeserver: the sync supervisor
// tells the window of the room as of new activity, and the pages the window then asks for, of the
// room and of an open thread, show the same rows opened.
#include "zidaru-zozado/src/sync/live_history.hpp"
#include "zidaru-zozado/src/sync/sync_supervisor.hpp"
#include "zidaru-zozado/src/sync/thread_timelines.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/crypto/megolm_handles.hpp"
#include "matrix-client/src/crypto/megolm_machine.hpp"
#include "zidaru-zozado/src/worker/session_state.hpp"
#include "zidaru-zozado/src/worker/task.hpp"
#include "zidaru-zozado/src/worker/until_stopped.hpp"
#include "zidaru-zozado/tests/support/signed_in_client.hpp"

#include "testing/homeserver/account_builder.hpp"
#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/homeserver/homeserver_rooms.hpp"
#include "testing/homeserver/homeserver_state.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pomeli::engine {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The session state, the room-sync loop and the key of each request carry this same number, and
// activity_of_room checks events against it.
constexpr domain::AccountId account = 5;
// The text a row shows while its event cannot be decrypted. It is compared whole, so it must match
// the engine's wording to the letter.
constexpr std::string_view undecryptable = "Cifrato · chiavi non disponibili";
// The sender's device as the room key names it; the account never meets it.
constexpr std::string_view sender_curve25519 = "bruno-curve25519";
constexpr std::string_view sender_ed25519 = "bruno-ed25519";

// Holds an encrypted room with three messages whose key the client has not been given. A test
// calls start(), looks at the pages, calls deliver_room_key() and looks again. The test plays the
// window: it reads the supervisor's events and sends page requests to the loop, and
// engine.pump_until or engine.run drives the work meanwhile.
class LateRoomKeyIt : public ::testing::Test {
  protected:
    // The order matters: the session key is taken before the first encryption, the room must exist
    // before anything is sent to it, and the root must be sent first because the reply names its
    // event ID.
    LateRoomKeyIt() {
        client = test::signed_in_client(engine, server, dir.path());
        EXPECT_TRUE(client && client->subscribe_event_cache());
        auto created = mx::OutboundGroupSession::create(mx::system_random);
        EXPECT_TRUE(created);
        session.emplace(std::move(*created));
        // Taken before any message: it opens them all.
        session_key = std::string(session->session_key().view());
        server.with_state([&](testing::HomeserverState& state) {
            testing::AccountBuilder anna(state, me);
            bruno = anna.other_user("bruno", "Bruno");
            room = anna.encrypted_room("Segreti", {bruno});
        });
        root = send_encrypted({{"msgtype", "m.text"}, {"body", "Chi porta il pane?"}});
        const json in_thread = {{"rel_type", "m.thread"}, {"event_id", root}};
        // The relation is given twice: inside the clear content, as a client would write it, and
        // as the second argument, which puts a copy on the outer event.
        reply = send_encrypted({{"msgtype", "m.text"}, {"body", "Io"}, {"m.relates_to", in_thread}},
                               in_thread);
        message = send_encrypted({{"msgtype", "m.text"}, {"body", "Ci vediamo alle otto"}});
    }
    // The supervisor's coroutine works on this object's state, events and stop flag, so it is told
    // to stop and given up to ten seconds to finish before those members go.
    ~LateRoomKeyIt() override {
        stop.set();
        engine.pump_until([&] { return ended; }, 10s);
    }

    // Bruno's message encrypted with the session; a relation travels outside the encryption.
    std::string send_encrypted(const json& clear, std::optional<json> relation = std::nullopt) {
        // A Megolm payload names its room, which lets the receiver tell that the ciphertext
        // belongs to the room it came in.
        const json plain = {{"type", "m.room.message"}, {"room_id", room}, {"content", clear}};
        auto ciphertext = session->encrypt(plain.dump());
        // A function that returns a value cannot use ASSERT_TRUE, so a failure is recorded here
        // and the code goes on with an empty ciphertext.
        EXPECT_TRUE(ciphertext);
        json content = {{"algorithm", "m.megolm.v1.aes-sha2"},
                        {"sender_key", sender_curve25519},
                        {"device_id", "BRUNODEVICE"},
                        {"session_id", session->session_id()},
                        {"ciphertext", ciphertext ? *ciphertext : std::string()}};
        // The server cannot read the ciphertext, so it can only learn of the thread from this
        // outer copy.
        if (relation)
            content["m.relates_to"] = *relation;
        std::string event_id;
        server.with_state([&](testing::HomeserverState& state) {
            // The transaction IDs run t1, t2, t3 for the root, the reply and the message. Each
            // send needs its own, as Matrix uses the ID to recognise a repeated request.
            auto sent = testing::send_event(state, room, bruno, "BRUNODEVICE", "m.room.encrypted",
                                            "t" + std::to_string(++txn), content);
            EXPECT_TRUE(sent);
            event_id = sent ? *sent : std::string();
        });
        return event_id;
    }

    // Hands the key straight to the client's decryptor instead of sending it through the server,
    // so no sync response announces it. True only if the key was stored; any other outcome gives
    // false.
    bool deliver_room_key() {
        const json room_key = {{"algorithm", "m.megolm.v1.aes-sha2"},
                               {"room_id", room},
                               {"session_id", session->session_id()},
                               {"session_key", session_key}};
        return client->room_encryption()->decryptor().receive_room_key(
                   room_key, sender_curve25519, sender_ed25519) == mx::RoomKeyOutcome::stored;
    }

    // The supervisor and the room-sync loop, as the session runs them.
    void start() {
        // The state must be in place, with its client, before the supervisor is spawned, because
        // the coroutine dereferences it.
        state.emplace(new_session_state(AccountSession{}, account));
        state->account.client = client;
        // The fixture comes in as a parameter and not as a capture: a coroutine keeps its
        // parameters in its own frame, while captures live in the lambda object, which is gone
        // once start() returns.
        auto supervise = [](LateRoomKeyIt& self) -> boost::asio::awaitable<void> {
            auto running = until_stopped(
                self.stop, run_sync_supervisor(*self.state, self.events.first, self.stop));
            (void)co_await std::move(running);
            // Set once the awaited run is over. It releases the destructor and also cuts short a
            // wait in event_until.
            self.ended = true;
        };
        supervisor = spawn_task(engine.io().get_executor(), supervise(*this));
        // The fixture keeps the window's ends, the sender of requests and the receiver of updates;
        // the loop gets the opposite ends.
        auto [requests_tx, requests_rx] = make_channel<LiveHistoryRequest>(8);
        auto [updates_tx, updates_rx] = make_channel<LiveHistoryUpdate>(8);
        requests = std::move(requests_tx);
        updates = std::move(updates_rx);
        // The loop shares its timelines with thread_rows, so room pages and thread pages come from
        // one cache. The live history flag is a fresh one, as nothing here reads it back.
        loop = spawn_task(engine.io().get_executor(),
                          room_sync_loop({.client = client,
                                          .timelines = timelines,
                                          .account_id = account,
                                          .live_history = LiveHistoryFlag{},
                                          .requests = std::move(requests_rx),
                                          .updates = std::move(updates_tx)}));
    }

    // Runs the session until an event of the supervisor satisfies `wanted`, at most `bound`.
    bool event_until(const std::function<bool(const SessionEvent&)>& wanted,
                     std::chrono::seconds bound = 30s) {
        bool seen = false;
        engine.pump_until(
            [&] {
                // Empties the queue on each pass. After the first match `wanted` is not called
                // again, and events queued behind the match are dropped: of A, match, C, a later
                // call sees none.
                while (auto event = events.second.try_recv())
                    seen = seen || wanted(*event);
                return seen || ended;
            },
            bound);
        // Returns `seen` and not the pump's result, because the pump also stops when the
        // supervisor ends without the event.
        return seen;
    }
    bool activity_of_room(const SessionEvent& event) const {
        const auto* activity = std::get_if<session_event::RoomActivity>(&event);
        return activity && activity->room_id == room && activity->account_id == account;
    }

    // The room's newest page, as the window's refresh asks for it.
    std::vector<HistoryRow> newest_rows() {
        // No anchor means the newest page. The ticket has a cancel flag at zero, not cancelled,
        // and a number that starts at 1 and rises with each request.
        LiveHistoryRequest request{RequestTicket{{room, account},
                                                 std::make_shared<std::atomic<std::uint8_t>>(0),
                                                 ++number},
                                   std::nullopt, false};
        EXPECT_TRUE(requests.try_send(std::move(request)));
        std::optional<LiveHistoryUpdate> got;
        engine.pump_until(
            [&] {
                // Events are thrown away while waiting so that their channel, which holds 64, does
                // not fill up. A test that needs an event must therefore wait for it before asking
                // for a page.
                while (auto event = events.second.try_recv())
                    (void)event;
                if (auto u = updates.try_recv())
                    got = std::move(*u);
                return got.has_value();
            },
            30s);
        // An answer may come without a page. Both that and no answer fail the test, and the empty
        // list makes later text_of calls give nullopt.
        if (!got || !got->page) {
            ADD_FAILURE() << "no page";
            return {};
        }
        return got->page->rows;
    }

    // Opens the thread under `root` by calling open_thread directly, without the request channel,
    // but on the same timelines as the loop.
    std::vector<HistoryRow> thread_rows() {
        const command::OpenThread command{{room, account}, root, 0, ThreadReceipt::none};
        auto page = engine.run(open_thread(account, *client, *timelines, command));
        if (!page) {
            ADD_FAILURE() << "no thread page";
            return {};
        }
        return page->rows.rows;
    }

    // The shown text of one event's row. A missing row gives nullopt, which equals no text, so a
    // comparison with an expected text also proves that the row is there.
    static std::optional<std::string> text_of(const std::vector<HistoryRow>& rows,
                                              const std::string& event_id) {
        const auto found = std::ranges::find(rows, event_id, &HistoryRow::event_id);
        if (found == rows.end())
            return std::nullopt;
        return found->text;
    }

    // Members are destroyed in reverse order, so the server, the directory and the engine stand
    // first: they outlive the client and the tasks that use them.
    testing::FixtureHomeserver server;
    testing::TempDir dir;
    test::EngineRuntime engine;
    std::shared_ptr<mx::Client> client;
    std::optional<mx::OutboundGroupSession> session;
    std::string session_key;
    const std::string me = "@anna:localhost";
    std::string bruno, room, root, reply, message;
    int txn = 0;

    WorkerFlag stop;
    std::optional<SessionState> state;
    // The supervisor sends into `first`; event_until and newest_rows both read from `second`, and
    // an event goes to whichever reads it first.
    std::pair<ChannelSender<SessionEvent>, ChannelReceiver<SessionEvent>> events =
        make_channel<SessionEvent>(64);
    bool ended = false;
    JoinHandle<void> supervisor;
    std::shared_ptr<TimelineCache> timelines = std::make_shared<TimelineCache>();
    std::uint64_t number = 0;
    ChannelSender<LiveHistoryRequest> requests;
    ChannelReceiver<LiveHistoryUpdate> updates;
    JoinHandle<void> loop;
};

// The pages are read once before the key, so that the undecryptable rows are already in the
// timelines and the second reading shows whether those rows were opened.
TEST_F(LateRoomKeyIt, TheRoomIsNewActivityAndItsPagesShowTheRowsOpenedInPlace) {
    start();
    // The room must have come in with a sync before its pages can be asked for.
    ASSERT_TRUE(event_until([&](const SessionEvent& event) {
        const auto* updated = std::get_if<session_event::RoomUpdated>(&event);
        return updated && updated->summary.room_id == room;
    }));
    const auto before = newest_rows();
    EXPECT_EQ(text_of(before, message), undecryptable);
    EXPECT_EQ(text_of(before, root), undecryptable);
    EXPECT_EQ(text_of(thread_rows(), reply), undecryptable);
    // Whatever the first sync said of the room is taken before the key comes.
    (void)event_until([](const SessionEvent&) { return false; }, 2s);

    ASSERT_TRUE(deliver_room_key());
    // The earlier two-second wait emptied the queue of the first sync's events, so activity seen
    // here comes after the key.
    EXPECT_TRUE(event_until([&](const SessionEvent& event) { return activity_of_room(event); }))
        << "no sync brought anything: only the key can have told the window";
    const auto after = newest_rows();
    EXPECT_EQ(text_of(after, message), "Ci vediamo alle otto");
    EXPECT_EQ(text_of(after, root), "Chi porta il pane?");
    // Opening a row must replace it. Had the decrypted events been appended instead, the page
    // would have grown.
    EXPECT_EQ(after.size(), before.size()) << "the same rows, not new ones";
    EXPECT_EQ(text_of(thread_rows(), reply), "Io");
}

} // namespace
} // namespace pomeli::engine
