// Pages of history through the room-sync loop's loader against the fixture homeserver: a long
// room paged back to its start with every message once, the same room reopened from its stored
// history without asking the server, every kind of row made from the event shapes real clients
// send (a direct chat's creation among them), and senders long gone still named.
#include "zidaru-zozado/src/sync/live_history.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/secret_buffer.hpp"
#include "matrix-client/src/http/http_client.hpp"
#include "matrix-client/src/http/url.hpp"
#include "matrix-client/src/sync/sliding_sync_connection.hpp"
#include "zidaru-zozado/tests/support/signed_in_client.hpp"

#include "testing/homeserver/account_builder.hpp"
#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/homeserver/history_builder.hpp"
#include "testing/homeserver/homeserver_state.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pomeli::engine {
namespace {

using namespace std::chrono_literals;

// History is read the way the engine reads it: a room is built in the fixture homeserver's state,
// one sync round brings it to a signed-in client, and load_history_page is then called again and
// again, each call starting from the anchor the last one returned. The rows go from the client's
// event cache through a TimelineCache into each page. That makes the order fixed: state first,
// then sync, then pages. reopen swaps in a new client on the same stores and an empty
// TimelineCache, after which the same calls show what was kept on disk.
constexpr domain::AccountId account = 6;

// Each test gets its own server, store directory and signed-in client, so no history is carried
// from one test to the next.
class HistoryPagesIt : public ::testing::Test {
  protected:
    HistoryPagesIt() {
        client = test::signed_in_client(engine, server, dir.path());
        // Subscribed before any sync, so that the events of the first round already reach the
        // cache; reopen does the same for its new client.
        EXPECT_TRUE(client->subscribe_event_cache());
    }

    // One round is enough for these tests. Both rooms have to be subscribed before it runs, or the
    // second would not be part of it.
    void sync(const std::string& room, std::optional<std::string> also = std::nullopt) {
        auto connection = mx::SlidingSyncConnection::open(client, 0ms, 5s);
        ASSERT_TRUE(connection);
        (*connection)->subscribe(room);
        if (also)
            (*connection)->subscribe(*also);
        auto round = engine.run((*connection)->sync_once());
        ASSERT_TRUE(round.has_value());
    }

    PageResult page(const std::string& room, std::optional<std::string> anchor) {
        RequestTicket ticket{{room, account}, std::make_shared<std::atomic<std::uint8_t>>(0), 1};
        // Once reopen has run, pages must come from the new cache, because the old one may still
        // hold timelines of the client that was shut down.
        auto& cache = timelines_after_restart ? *timelines_after_restart : timelines;
        return engine.run(load_history_page(ticket, std::move(anchor), *client, cache, account));
    }

    // Every row of the room, oldest first, asking page after page until there is no anchor.
    std::vector<HistoryRow> all_rows(const std::string& room) {
        std::vector<HistoryRow> rows;
        std::optional<std::string> anchor;
        // The bound turns an anchor that never ends into a test failure instead of an endless
        // loop.
        for (int pages = 0; pages < 100; ++pages) {
            auto got = page(room, anchor);
            // An EXPECT followed by a return, since gtest's fatal assertions cannot be used in a
            // function that returns a value.
            EXPECT_TRUE(got.has_value());
            if (!got)
                return rows;
            EXPECT_LE(got->rows.size(), history_page_rows);
            // Rows within a page run from oldest to newest and each further page is older, so it
            // goes in front of what has been collected.
            rows.insert(rows.begin(), got->rows.begin(), got->rows.end());
            if (!got->next_anchor)
                return rows;
            // The next anchor is the oldest row of this page. The next page ends just before it,
            // so no row is repeated and none is skipped.
            EXPECT_EQ(got->next_anchor, got->rows.front().event_id);
            anchor = got->next_anchor;
        }
        ADD_FAILURE() << "the pages never reached the start";
        return rows;
    }

    // A new client on the same stores, as after a restart: its session and rooms read back,
    // nothing of the event cache in memory, no timeline open.
    void reopen() {
        // The old client is shut down before another one opens the same stores.
        client->shut_down();
        auto http = mx::HttpClientBuilder().trust_root_pem(server.ca_pem()).build();
        ASSERT_TRUE(http);
        mx::ClientBuilder builder;
        builder.homeserver(*mx::parse_url(server.base_url() + "/"))
            .http_client(*http)
            .sqlite_stores(dir.path(), mx::SecretBuffer::copy_of("a store passphrase"))
            .blocking_executor(engine.runtime().blocking_executor());
        auto built = engine.run(builder.build());
        ASSERT_TRUE(built) << built.error().detail;
        client = *built;
        // No login is made here: a session can only have come from the store.
        ASSERT_TRUE(client->session());
        ASSERT_TRUE(client->subscribe_event_cache());
        // From here on page uses this empty cache.
        timelines_after_restart.emplace();
    }

    // Counts the requests whose path ends in /messages, the Matrix endpoint that pages back
    // through a room's history.
    std::size_t messages_requests() const {
        const auto requests = server.requests();
        return static_cast<std::size_t>(std::ranges::count_if(
            requests, [](const auto& request) { return request.path.ends_with("/messages"); }));
    }

    // The order matters at the end of a test. Members are destroyed in reverse, so the timeline
    // caches go before the client, and the client before the runtime, the store directory and the
    // server it uses.
    testing::FixtureHomeserver server;
    testing::TempDir dir;
    test::EngineRuntime engine;
    std::shared_ptr<mx::Client> client;
    TimelineCache timelines;
    std::optional<TimelineCache> timelines_after_restart;
    const std::string me = "@anna:localhost";
};

TEST_F(HistoryPagesIt, PagesGoBackToTheRoomsStartWithEveryMessageOnceInOrder) {
    std::string room;
    server.with_state([&](testing::HomeserverState& state) {
        testing::AccountBuilder anna(state, me);
        testing::set_profile(state, me, "Anna", std::nullopt);
        room = anna.named_room("Lunga", {}, 70);
    });
    sync(room);
    const auto first = page(room, std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->rows.size(), history_page_rows);
    // Without an anchor the page is the newest one, and its last row is the latest message.
    EXPECT_EQ(first->rows.back().text, "Messaggio 70");

    // Starts again from the newest page although one was loaded already, so a timeline that is
    // already open must give the same rows again.
    const auto rows = all_rows(room);
    std::vector<std::string> messages;
    for (const auto& row : rows)
        if (!row.is_state)
            messages.push_back(row.text);
    // Together with the comparison below, the count proves that each message appears once and in
    // order: a duplicate would make it 71 or shift the numbers.
    ASSERT_EQ(messages.size(), 70u);
    for (std::size_t i = 0; i < messages.size(); ++i)
        EXPECT_EQ(messages[i], "Messaggio " + std::to_string(i + 1));
    ASSERT_FALSE(rows.empty());
    // The creation row is the oldest of all, which shows that paging really reached the start.
    EXPECT_EQ(rows.front().text, "Anna ha creato questa stanza.");
}

TEST_F(HistoryPagesIt, AReopenedRoomPagesBackThroughItsStoredHistoryWithoutTheServer) {
    constexpr int messages = 400;
    std::string room;
    server.with_state([&](testing::HomeserverState& state) {
        testing::AccountBuilder anna(state, me);
        room = anna.named_room("Lunga", {}, messages);
    });
    sync(room);
    const auto cached = all_rows(room);
    // At least, not exactly: rows for state events come on top of the 400 messages.
    ASSERT_GE(cached.size(), static_cast<std::size_t>(messages));

    reopen();
    // The first reading may have asked the server for pages, so the count is compared with this
    // starting point and not with zero.
    const auto asked = messages_requests();
    const auto first = page(room, std::nullopt);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->rows.size(), history_page_rows);
    EXPECT_EQ(first->rows.back().text, "Messaggio " + std::to_string(messages));
    const auto rows = all_rows(room);
    EXPECT_EQ(messages_requests(), asked) << "the stored history was asked of the server";
    // The rows from the store must match the earlier ones in number, order, event ID and text, so
    // a gap left by the restart would show.
    ASSERT_EQ(rows.size(), cached.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].event_id, cached[i].event_id) << i;
        EXPECT_EQ(rows[i].text, cached[i].text) << i;
    }
}

TEST_F(HistoryPagesIt, EveryKindOfRowFromTheEventsRealClientsSend) {
    std::string room;
    std::string direct;
    std::string bruno;
    // Keyed by event ID because several rows share a text: Carlo is invited by Anna more than
    // once.
    std::map<std::string, std::string> want; // event ID to the row's text
    // Further checks for rows whose text does not show everything, such as an attachment's size or
    // a thumbnail.
    std::map<std::string, std::function<void(const HistoryRow&)>> checks;
    // Events that change another row or are not shown at all, and so must give no row of their
    // own.
    std::vector<std::string> no_row;
    server.with_state([&](testing::HomeserverState& state) {
        testing::AccountBuilder anna(state, me);
        testing::set_profile(state, me, "Anna", std::nullopt);
        bruno = anna.other_user("bruno", "Bruno");
        const std::string carlo = anna.other_user("carlo", "Carlo");
        const std::string dario = anna.other_user("dario", "Dario");
        const std::string elena = anna.other_user("elena", "Elena");
        room = anna.named_room("Tutto", {bruno}, 0);
        // A chat the account's m.direct lists is created as a direct one.
        direct = anna.direct_room(bruno, 0);
        // The create event is found through the room's state, under its type and an empty state
        // key, because the builder that made the room does not return its ID.
        const auto create_of = [&](const std::string& id) {
            const auto& r = state.data.rooms.at(id);
            return r.events.at(r.state.at({"m.room.create", ""}))
                .event.at("event_id")
                .get<std::string>();
        };
        want[create_of(room)] = "Anna ha creato questa stanza.";
        want[create_of(direct)] = "Anna ha avviato questa conversazione diretta.";
        testing::HistoryBuilder h(state, room);
        want[h.text(bruno, "Ciao a tutti")] = "Ciao a tutti";
        want[h.notice(bruno, "Avviso")] = "Avviso";
        want[h.emote(bruno, "saluta")] = "* saluta";
        const auto image = h.image(bruno, "mare.jpg");
        // U+FFFC, the object replacement character, stands before the label of an image row.
        want[image] = "\uFFFCImmagine";
        checks[image] = [](const HistoryRow& r) {
            EXPECT_EQ(r.attachment_name, "mare.jpg");
            EXPECT_EQ(r.attachment_size, 31037u);
        };
        want[h.file(bruno, "relazione.pdf")] = "File · relazione.pdf · 45 KB";
        const auto audio = h.audio(bruno, "canzone.mp3");
        // The length is 214078 milliseconds, which is 214 whole seconds: three minutes and 34
        // seconds.
        want[audio] = "Audio · 3:34";
        checks[audio] = [](const HistoryRow& r) {
            EXPECT_EQ(r.media, (MediaDetails{214078, 1563685, std::nullopt}));
        };
        want[h.voice(bruno)] = "Nota vocale · 0:07";
        const auto video = h.video(bruno, "gita.mp4");
        want[video] = "Video · 35:40 · 1.5 MB";
        checks[video] = [](const HistoryRow& r) {
            ASSERT_TRUE(r.media);
            EXPECT_TRUE(r.media->thumbnail);
        };
        want[h.location(bruno, "Qui", "geo:45.46,9.19")] = "Posizione";
        want[h.sticker(bruno, "Gatto")] = "Sticker";
        want[h.poll(bruno, "Pizza?", {"Sì", "No"})] = "Sondaggio";
        want[h.encrypted(bruno)] = "Cifrato · chiavi non disponibili";
        // The deleted message keeps its row and its ID but shows a placeholder. The redaction is
        // found in that row and not in one of its own.
        const auto deleted = h.text(bruno, "Da cancellare");
        no_row.push_back(h.redact(bruno, deleted));
        want[deleted] = "[Messaggio eliminato]";
        checks[deleted] = [](const HistoryRow& r) { EXPECT_TRUE(r.is_redacted); };
        // An edit works the same way: the new text appears under the original event's ID.
        const auto edited = h.text(bruno, "Primo testo");
        no_row.push_back(h.edit(bruno, edited, "Testo corretto"));
        want[edited] = "Testo corretto";
        no_row.push_back(h.react(me, edited, "👍"));
        // Carlo goes through every change and ends joined under his name.
        want[h.invite(bruno, carlo)] = "Bruno ha invitato Carlo";
        want[h.join(carlo)] = "Carlo è entrato/a nella stanza";
        want[h.kick(me, carlo)] = "Anna ha rimosso Carlo dalla stanza";
        want[h.ban(me, carlo)] = "Anna ha bandito Carlo";
        want[h.unban(me, carlo)] = "Anna ha revocato il ban a Carlo";
        want[h.invite(me, carlo)] = "Anna ha invitato Carlo";
        want[h.reject_invite(carlo)] = "Carlo ha rifiutato l'invito";
        want[h.invite(me, carlo)] = "Anna ha invitato Carlo";
        want[h.revoke_invite(me, carlo)] = "Anna ha revocato l'invito a Carlo";
        // These last two changes are not checked. They leave Carlo joined, so the room knows his
        // current name when the earlier rows are made.
        h.invite(me, carlo);
        h.join(carlo);
        // Dario's old and new names come from the event; his avatar row names him as he is now.
        h.join(dario);
        // The rename row names him as he was before the change, while the avatar row after it uses
        // his new name.
        want[h.rename(dario, "Dario R.")] = "Dario ha cambiato il nome in Dario R.";
        want[h.change_avatar(dario, "mxc://localhost/dario")] = "Dario R. ha cambiato l'avatar";
        // Elena has left: the room knows her by the name her own events carry.
        want[h.join(elena)] = "Elena è entrato/a nella stanza";
        want[h.leave(elena)] = "Elena è uscito/a dalla stanza";
        want[h.set_name(me, "Tutto e niente")] =
            "Anna ha cambiato il nome della stanza in «Tutto e niente»";
        want[h.set_topic(me, "Prove")] = "Anna ha cambiato l'argomento della stanza in «Prove»";
        want[h.set_avatar(me, "mxc://localhost/stanza")] = "Anna ha cambiato l'avatar della stanza";
        no_row.push_back(h.set_join_rule(me, "invite"));
    });
    sync(room, direct);
    auto rows = all_rows(room);
    const auto direct_rows = all_rows(direct);
    // Joined before the index is built, since the index keeps pointers into this vector and
    // growing it could move the rows.
    rows.insert(rows.end(), direct_rows.begin(), direct_rows.end());
    std::map<std::string, const HistoryRow*> by_id;
    for (const auto& row : rows)
        by_id[row.event_id] = &row;
    for (const auto& [event_id, text] : want) {
        SCOPED_TRACE(text);
        const auto found = by_id.find(event_id);
        ASSERT_NE(found, by_id.end());
        EXPECT_EQ(found->second->text, text);
        if (const auto check = checks.find(event_id); check != checks.end())
            check->second(*found->second);
    }
    // The search covers both rooms, so a stray row would be found in either of them.
    for (const auto& event_id : no_row)
        EXPECT_FALSE(by_id.contains(event_id)) << event_id;
}

// Carla is no longer a member when the client first syncs, so her name has to come from the events
// she left in the history.
TEST_F(HistoryPagesIt, ASenderWhoLeftBeforeTheSyncIsNamedOnThePagesBack) {
    std::string room;
    std::string said;
    server.with_state([&](testing::HomeserverState& state) {
        testing::AccountBuilder anna(state, me);
        const auto carla = anna.other_user("carla", "Carla");
        room = anna.named_room("Vecchia", {}, 0);
        testing::HistoryBuilder h(state, room);
        h.join(carla);
        said = h.text(carla, "Sono passata di qui");
        h.leave(carla);
        // Forty later messages put hers well behind the newest ones.
        for (int i = 0; i < 40; ++i)
            h.text(me, "Dopo " + std::to_string(i));
    });
    sync(room);
    const auto rows = all_rows(room);
    const auto found =
        std::ranges::find_if(rows, [&](const HistoryRow& row) { return row.event_id == said; });
    ASSERT_NE(found, rows.end());
    // Her name must be shown, not left out because she has gone.
    EXPECT_EQ(found->sender.display_name, "Carla");
}

} // namespace
} // namespace pomeli::engine
