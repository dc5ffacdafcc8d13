// Message actions against the fixture homeserver: each action is done only once the server holds
// its result, each refusal has its code, and a command repeated under the same operation ID never
// makes a second event, not even after the server's answer to the first was lost.
#include "zidaru-zozado/src/operations/message_actions.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/http/url.hpp"
#include "matrix-client/src/send/send_queue.hpp"
#include "matrix-client/src/sync/sliding_sync_connection.hpp"
#include "zidaru-zozado/tests/support/signed_in_client.hpp"

#include "testing/homeserver/account_builder.hpp"
#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/homeserver/history_builder.hpp"
#include "testing/homeserver/homeserver_state.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli::engine {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fault = testing::fault;

// The account that all actions here run for. Tests use account + 1 when they need a room key
// belonging to someone else.
constexpr domain::AccountId account = 3;

// Gives engine.run a value to return where process_crypto itself has none. The connection is taken
// by value, so the coroutine's own copy keeps it alive until the work is done.
boost::asio::awaitable<bool> process_crypto(std::shared_ptr<mx::SlidingSyncConnection> connection) {
    co_await connection->process_crypto();
    co_return true;
}

class MessageActionsIt : public ::testing::Test {
  protected:
    // The order counts: the event cache is subscribed and the server's rooms are filled before the
    // first sync, so that sync already brings the messages the tests aim at. Crypto is processed
    // after it, as the encrypted room needs what the sync delivered, and the send queue is
    // restored last.
    MessageActionsIt() {
        client = test::signed_in_client(engine, server, dir.path());
        EXPECT_TRUE(client->subscribe_event_cache());
        // Automatic retries wait long, so a lost answer stays lost until the user repeats.
        queue = client->send_queue(mx::SendQueueOptions{.first_retry = 60s, .longest_retry = 60s});
        server.with_state([&](testing::HomeserverState& state) {
            testing::AccountBuilder anna(state, me);
            const std::string bruno = anna.other_user("bruno", "Bruno");
            room = anna.named_room("Azioni", {bruno}, 0);
            testing::HistoryBuilder h(state, room);
            theirs = h.text(bruno, "Ciao a tutti");
            mine = h.text(me, "Il mio messaggio");
            my_notice = h.notice(me, "Un avviso");
            my_reaction = h.react(me, theirs, "👀");
            restricted = anna.named_room("Ristretta", {bruno}, 0);
            testing::HistoryBuilder r(state, restricted);
            restricted_theirs = r.text(bruno, "Non toccare");
            // Lowers the user's own power level in this room to 0, so redacting Bruno's message
            // there is beyond it. The rooms used by the other tests keep their levels.
            r.set_power_level(me, me, 0);
            secret = anna.encrypted_room("Segreta", {bruno});
            secret_theirs = anna.message(secret, bruno, "Sottovoce");
        });
        connection = *mx::SlidingSyncConnection::open(client, 0ms, 5s);
        // All three rooms are subscribed before the single sync below; one added later would be
        // missing from it.
        connection->subscribe(room);
        connection->subscribe(restricted);
        connection->subscribe(secret);
        EXPECT_TRUE(engine.run(connection->sync_once()).has_value());
        engine.run(process_crypto(connection));
        EXPECT_TRUE(queue->restore());
    }

    // An empty room_id means the main room. Every call in a test shares the same table and
    // timelines, so a second call with the same operation ID meets the record left by the first;
    // the repeat tests rely on that.
    OrCode<std::string> act(MessageActionKind action, std::string operation_id, std::string target,
                            std::string room_id = {}) {
        command::MessageAction command{std::move(action),
                                       {room_id.empty() ? room : room_id, account},
                                       std::move(operation_id),
                                       std::move(target)};
        return engine.run(
            run_message_action(account, table, *client, timelines, std::move(command)));
    }

    // Reads the server's own store instead of the client's view. It returns all events sent under
    // the transaction ID, so a size of 1 proves both that the event arrived and that it was not
    // duplicated. An unknown room makes at() throw.
    std::vector<json> held_under(const std::string& txn, std::string room_id = {}) {
        std::vector<json> held;
        server.with_state([&](testing::HomeserverState& state) {
            for (const auto& stored : state.data.rooms.at(room_id.empty() ? room : room_id).events)
                if (stored.txn_id == txn)
                    held.push_back(stored.event);
        });
        return held;
    }

    // Searches only the main room and gives a null json if the event is not there. Redactions are
    // read through it, as they leave their mark on the target event.
    json held_event(const std::string& event_id) {
        json event;
        server.with_state([&](testing::HomeserverState& state) {
            for (const auto& stored : state.data.rooms.at(room).events)
                if (stored.event.value("event_id", "") == event_id)
                    event = stored.event;
        });
        return event;
    }

    // Messages, reactions and redactions all go out as PUT, so this counts attempts to change
    // something while reads of events or members stay out of it.
    std::size_t writes() {
        std::size_t count = 0;
        for (const auto& request : server.requests())
            count += request.method == "PUT" ? 1 : 0;
        return count;
    }

    // The path of one particular send, ending in its transaction ID, so a fault set on it hits
    // that action and no other. The room ID is encoded as the client encodes it; type and
    // transaction ID go in as they are and must not need encoding.
    std::string send_path(const std::string& type, const std::string& txn) {
        return "/_matrix/client/v3/rooms/" + mx::percent_encode_component(room) + "/send/" + type +
               "/" + txn;
    }

    // Destroyed from the bottom up: the connection, queue and client go before the engine,
    // directory and server they work with. Keep this order when adding a member.
    testing::FixtureHomeserver server;
    testing::TempDir dir;
    test::EngineRuntime engine;
    std::shared_ptr<mx::Client> client;
    std::shared_ptr<mx::SendQueue> queue;
    std::shared_ptr<mx::SlidingSyncConnection> connection;
    // Timelines and table start empty for each test, as gtest builds a new fixture every time, so
    // operation IDs need to be unique only within one test.
    TimelineCache timelines;
    MessageActionTable table;
    const std::string me = "@anna:localhost";
    std::string room, theirs, mine, my_notice, my_reaction, restricted, restricted_theirs;
    std::string secret, secret_theirs;
};

TEST_F(MessageActionsIt, EachActionIsConfirmedByTheEventTheServerHolds) {
    const auto reply = act(message_action::Reply{"Rispondo"}, "op-reply", theirs);
    ASSERT_TRUE(reply);
    const auto replies = held_under("op-reply");
    ASSERT_EQ(replies.size(), 1u);
    // The returned ID must be that of the event stored under the operation ID, which ties together
    // the answer, the transaction and what the server holds.
    EXPECT_EQ(replies[0]["event_id"], *reply);
    EXPECT_EQ(replies[0]["content"]["m.relates_to"]["m.in_reply_to"]["event_id"], theirs);
    EXPECT_EQ(replies[0]["content"]["body"], "Rispondo");

    const auto edit = act(message_action::Edit{"Corretto"}, "op-edit", mine);
    ASSERT_TRUE(edit);
    const auto edits = held_under("op-edit");
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits[0]["event_id"], *edit);
    // An edit is an event of its own that points at the original. The new text is in
    // m.new_content, while body holds it with "* " in front for clients that do not know edits.
    EXPECT_EQ(edits[0]["content"]["m.relates_to"]["rel_type"], "m.replace");
    EXPECT_EQ(edits[0]["content"]["m.relates_to"]["event_id"], mine);
    EXPECT_EQ(edits[0]["content"]["m.new_content"]["body"], "Corretto");
    EXPECT_EQ(edits[0]["content"]["body"], "* Corretto");

    const auto reaction = act(message_action::Reaction{"❤️"}, "op-react", theirs);
    ASSERT_TRUE(reaction);
    const auto reactions = held_under("op-react");
    ASSERT_EQ(reactions.size(), 1u);
    EXPECT_EQ(reactions[0]["type"], "m.reaction");
    // The whole relation is compared, so a missing key and an extra one would both fail.
    EXPECT_EQ(reactions[0]["content"]["m.relates_to"],
              (json{{"rel_type", "m.annotation"}, {"event_id", theirs}, {"key", "❤️"}}));

    const auto redaction = act(message_action::Redaction{}, "op-redact", mine);
    ASSERT_TRUE(redaction);
    // The redaction is confirmed from its target: the server notes under redacted_because which
    // event redacted the message.
    EXPECT_EQ(held_event(mine)["unsigned"]["redacted_because"]["event_id"], *redaction);
    EXPECT_EQ(held_under("op-redact").size(), 1u) << "the redaction went out under the ID";
}

TEST_F(MessageActionsIt, RefusalsCarryTheirCodes) {
    struct Case {
        std::string_view name;
        MessageActionKind action;
        std::string operation_id;
        std::string target;
        std::string room_id;
        OperationFailure want;
    };
    // Each row has its own operation ID, or none, so no refusal can come from a clash with an
    // earlier row. The notice is the account's own event, so its edit fails as not_found for its
    // kind, while editing Bruno's text fails as forbidden for its sender. The 👀 reaction is
    // refused because the constructor already made it on the same message.
    const Case cases[] = {
        {"target is no event ID",
         message_action::Reply{"x"},
         "c1",
         "evento",
         {},
         OperationFailure::invalid_input},
        {"no operation ID",
         message_action::Reply{"x"},
         "",
         theirs,
         {},
         OperationFailure::invalid_input},
        {"blank reply",
         message_action::Reply{" \t "},
         "c2",
         theirs,
         {},
         OperationFailure::invalid_input},
        {"reply over the size limit",
         message_action::Reply{std::string(max_command_text_bytes + 1, 'a')},
         "c3",
         theirs,
         {},
         OperationFailure::invalid_input},
        {"blank reaction key",
         message_action::Reaction{"   "},
         "c4",
         theirs,
         {},
         OperationFailure::invalid_input},
        {"a reaction the account already made",
         message_action::Reaction{"👀"},
         "c5",
         theirs,
         {},
         OperationFailure::invalid_input},
        {"reply to an event nowhere",
         message_action::Reply{"x"},
         "c6",
         "$assente:localhost",
         {},
         OperationFailure::not_found},
        {"edit of a notice",
         message_action::Edit{"x"},
         "c7",
         my_notice,
         {},
         OperationFailure::not_found},
        {"room not joined", message_action::Reply{"x"}, "c8", theirs, "!altrove:localhost",
         OperationFailure::not_found},
        {"edit of another's message",
         message_action::Edit{"x"},
         "c9",
         theirs,
         {},
         OperationFailure::forbidden},
        {"redaction beyond the power level", message_action::Redaction{}, "c10", restricted_theirs,
         restricted, OperationFailure::forbidden},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The constructor and earlier rows also talk to the server, so the log is emptied to let
        // the count of writes cover this row alone.
        server.clear_requests();
        const auto outcome = act(c.action, c.operation_id, c.target, c.room_id);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.want);
        EXPECT_EQ(writes(), 0u) << "nothing was sent";
    }
    // Called directly because act always builds the room key with the fixture's account. Here the
    // key names account + 1 while the action runs for account, and every other field is valid.
    const auto foreign = engine.run(
        run_message_action(account, table, *client, timelines,
                           {message_action::Reply{"x"}, {room, account + 1}, "c11", theirs}));
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), OperationFailure::wrong_account);
}

TEST_F(MessageActionsIt, AServerThatNeverAnswersFailsTheActionWithFour) {
    // Only the PUT of this one transaction hangs; other requests are still answered, so the action
    // gets as far as sending.
    server.add_fault({.fault = fault::HangRequest{},
                      .path = send_path("m.room.message", "op-hang"),
                      .method = "PUT"});
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = act(message_action::Reply{"Nel vuoto"}, "op-hang", theirs);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), OperationFailure::other);
    // Nine seconds is far below the queue's 60 s before a retry, so the end has to come from the
    // action's own limit and not from a second attempt.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 9s) << "bounded by its own wait";
}

// The window repeats an unconfirmed action with the same operation ID; the server's answer to
// the first attempt was lost after it stored the event, so a second event would be a duplicate.
TEST_F(MessageActionsIt, ARepeatAfterALostAnswerFindsTheFirstEventInsteadOfPostingAgain) {
    struct Case {
        std::string_view name;
        MessageActionKind action;
        std::string type;
        std::string operation_id;
    };
    const Case cases[] = {
        {"reply", message_action::Reply{"Ci sono"}, "m.room.message", "op-lost-reply"},
        {"edit", message_action::Edit{"Rivisto"}, "m.room.message", "op-lost-edit"},
        {"reaction", message_action::Reaction{"🎉"}, "m.reaction", "op-lost-react"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An edit needs one of the account's own messages, while the reply and the reaction aim at
        // Bruno's.
        const std::string target =
            std::holds_alternative<message_action::Edit>(c.action) ? mine : theirs;
        // Twice: a transfer on a reused connection that died may go out again at once.
        server.add_fault({.fault = fault::DropAfterHandling{},
                          .path = send_path(c.type, c.operation_id),
                          .method = "PUT",
                          .times = 2});
        const auto first = act(c.action, c.operation_id, target);
        ASSERT_FALSE(first);
        // The event exists, but the action could not confirm it, so it answers other and not
        // success.
        EXPECT_EQ(first.error(), OperationFailure::other);
        // Checks the premise of the test: the fault drops the connection after the event is
        // stored. If nothing were held here, the repeat below would just be a first send.
        ASSERT_EQ(held_under(c.operation_id).size(), 1u) << "the server stored it all the same";

        // The same ID, action and target as before. The repeat has to find the event already
        // stored and return its ID; one held event afterwards shows that nothing was added.
        const auto again = act(c.action, c.operation_id, target);
        ASSERT_TRUE(again);
        const auto held = held_under(c.operation_id);
        ASSERT_EQ(held.size(), 1u);
        EXPECT_EQ(held[0]["event_id"], *again);

        server.clear_requests();
        // The third call differs from the second: the action is now confirmed, so the same event
        // ID comes back without a single PUT.
        const auto settled = act(c.action, c.operation_id, target);
        EXPECT_EQ(settled, again) << "a confirmed action answers from the table";
        EXPECT_EQ(writes(), 0u);
    }
}

TEST_F(MessageActionsIt, AnOperationIDIsNeverTakenForAnotherAction) {
    // This settled record is what the rows below collide with.
    const auto first = act(message_action::Reply{"Primo"}, "op-same", theirs);
    ASSERT_TRUE(first);
    struct Case {
        std::string_view name;
        MessageActionKind action;
        std::string target;
    };
    // Each row changes one part of the command and keeps the operation ID. The last uses the same
    // word as reaction key that the reply had as text, so only the kind tells them apart.
    const Case cases[] = {
        {"another target", message_action::Reply{"Primo"}, mine},
        {"another text", message_action::Reply{"Secondo"}, theirs},
        {"another kind", message_action::Reaction{"Primo"}, theirs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = act(c.action, "op-same", c.target);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), OperationFailure::invalid_input);
    }
    // The exact first command still returns its first event ID, so the refused attempts neither
    // replaced nor removed its record.
    EXPECT_EQ(act(message_action::Reply{"Primo"}, "op-same", theirs), first)
        << "the first record is left as it was";
    EXPECT_EQ(held_under("op-same").size(), 1u);
}

// A reaction shows on its target, never as an item of its own: taking it back redacts it
// directly, under the operation ID, and a repeat only checks that redaction.
TEST_F(MessageActionsIt, TakingAReactionBackRedactsItUnderTheOperationID) {
    // The target is the 👀 reaction made in the constructor, an event of the account's own that was
    // there before the sync.
    const auto redaction = act(message_action::Redaction{}, "op-unreact", my_reaction);
    ASSERT_TRUE(redaction);
    const auto reaction = held_event(my_reaction);
    EXPECT_EQ(reaction["unsigned"]["redacted_because"]["event_id"], *redaction);
    EXPECT_EQ(held_under("op-unreact").size(), 1u);
}

TEST_F(MessageActionsIt, ARedactionWhoseAnswerWasLostIsConfirmedByItsTarget) {
    // The redact path names the target as well as the transaction ID, so it is built here instead
    // of with send_path.
    const std::string path = "/_matrix/client/v3/rooms/" + mx::percent_encode_component(room) +
                             "/redact/" + mx::percent_encode_component(mine) + "/op-lost-redact";
    server.add_fault(
        {.fault = fault::DropAfterHandling{}, .path = path, .method = "PUT", .times = 2});
    const auto first = act(message_action::Redaction{}, "op-lost-redact", mine);
    // Unlike a lost answer to a reply, edit or reaction, this one succeeds at the first attempt:
    // the target itself shows the redaction, so the missing answer does not matter.
    ASSERT_TRUE(first) << "the redaction is read off its target, whatever the answer";
    EXPECT_EQ(held_event(mine)["unsigned"]["redacted_because"]["event_id"], *first);
    EXPECT_EQ(held_under("op-lost-redact").size(), 1u);
}

TEST_F(MessageActionsIt, AFullTableMakesRoomForRepliesOrEditsOnlyByDroppingTheOldestSettled) {
    // Writes a full table directly, named old-0 upwards from oldest to newest. Settled records
    // hold an event ID and unsettled ones hold none, and that is the difference which decides
    // whether a record may be dropped.
    const auto fill = [&](bool settled) {
        table.records.clear();
        for (std::size_t i = 0; i < MessageActionTable::capacity; ++i)
            table.records.push_back(
                {message_action::Reply{"vecchia"},
                 {room, account},
                 "old-" + std::to_string(i),
                 theirs,
                 settled ? std::optional<std::string>("$fatto:localhost") : std::nullopt,
                 std::nullopt});
    };
    fill(true);
    // Reactions and redactions are refused on a full table even though every record in it is
    // settled and could be dropped.
    for (const auto& action : {MessageActionKind{message_action::Reaction{"🙂"}},
                               MessageActionKind{message_action::Redaction{}}}) {
        // The variant index gives the two actions different operation IDs. Neither ID is in the
        // table, so the refusal comes from the lack of room and not from a clash.
        const auto outcome = act(action, "new-" + std::to_string(action.index()), mine);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), OperationFailure::not_found);
    }
    ASSERT_TRUE(act(message_action::Reply{"Nuova"}, "new-reply", theirs));
    // One record went and one came, so the size stays at capacity: old-0 left the front, old-1
    // moved up, and the reply stands at the back.
    ASSERT_EQ(table.records.size(), MessageActionTable::capacity);
    EXPECT_EQ(table.records.front().operation_id, "old-1") << "the oldest settled one went";
    EXPECT_EQ(table.records.back().operation_id, "new-reply");

    // Now no record is settled. An unconfirmed action may still be repeated and needs its record
    // to be recognised, so none is dropped and the new reply is refused.
    fill(false);
    const auto outcome = act(message_action::Reply{"Nessun posto"}, "no-room", theirs);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), OperationFailure::not_found);
    // The refusal comes before sending; otherwise an event would exist on the server with no
    // record to recognise its repeat by.
    EXPECT_TRUE(held_under("no-room").empty());
}

// The redaction's answer comes after the action's wait: the repeat is confirmed only by the
// redaction that went out under its own transaction ID, and the server holds one.
TEST_F(MessageActionsIt, ARedactionRepeatedAfterATimeOutIsConfirmedByItsOwnTransaction) {
    const std::string path = "/_matrix/client/v3/rooms/" + mx::percent_encode_component(room) +
                             "/redact/" + mx::percent_encode_component(mine) + "/op-slow";
    // Seven seconds outlast the action's own wait but still end, so the redaction is carried out
    // after the first call has given up.
    server.add_fault({.fault = fault::Delay{7s}, .path = path, .method = "PUT"});
    const auto first = act(message_action::Redaction{}, "op-slow", mine);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), OperationFailure::other);
    // The failed action leaves its record in the table with the transaction ID of the redaction it
    // sent. The repeat needs that ID to know the redaction on the target as its own.
    ASSERT_EQ(table.records.back().redaction_transaction_id, "op-slow");

    const auto again = act(message_action::Redaction{}, "op-slow", mine);
    ASSERT_TRUE(again);
    EXPECT_EQ(held_event(mine)["unsigned"]["redacted_because"]["event_id"], *again);
    // Whether the late answer or the repeat came first, the shared transaction ID must leave a
    // single redaction on the server.
    EXPECT_EQ(held_under("op-slow").size(), 1u);
}

// The server holds only ciphertext, so the action is recognised by the relation that travels in
// the clear and, for a reaction, by its type once the account's own key opened it.
TEST_F(MessageActionsIt, ActionsInAnEncryptedRoomAreConfirmedThroughTheirCiphertext) {
    struct Case {
        std::string_view name;
        MessageActionKind action;
        std::string operation_id;
        json relation;
    };
    // The relation is written out in full for each row because it is what the server can see of
    // the action. The reaction's key is part of it, so the emoji stays readable even in an
    // encrypted room.
    const Case cases[] = {
        {"reply",
         message_action::Reply{"In segreto"},
         "enc-reply",
         {{"m.in_reply_to", {{"event_id", secret_theirs}}}}},
        {"reaction",
         message_action::Reaction{"🤫"},
         "enc-react",
         {{"rel_type", "m.annotation"}, {"event_id", secret_theirs}, {"key", "🤫"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = act(c.action, c.operation_id, secret_theirs, secret);
        ASSERT_TRUE(outcome);
        const auto held = held_under(c.operation_id, secret);
        ASSERT_EQ(held.size(), 1u);
        EXPECT_EQ(held[0]["event_id"], *outcome);
        // The stored type is m.room.encrypted for the reply and the reaction alike, so the
        // server's copy does not show which of the two it is by type.
        EXPECT_EQ(held[0]["type"], "m.room.encrypted");
        EXPECT_EQ(held[0]["content"]["m.relates_to"], c.relation);
        // Together with the relation check this marks the line between the two: the relation
        // travels in the clear, the text must not.
        EXPECT_FALSE(held[0]["content"].contains("body"));
    }
}

} // namespace
} // namespace pomeli::engine
