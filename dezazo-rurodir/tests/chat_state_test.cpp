// The chat column's message actions: opening a row's actions and the lookup's answer, the
// checks every action passes before it is queued, the engine's answers, and the rows rebuilt
// from the confirmed outcomes.
#include "dezazo-rurodir/src/timeline/chat_state.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pomeli {
namespace {

namespace cmd = engine::command;
namespace res = engine::command_result;
namespace act = engine::message_action;
using domain::RoomKey;
using engine::OperationFailure;

// The account is part of the room key and of each row identity below, so `room` and the rows from
// `event_row` must be built from this same pair to match each other.
constexpr domain::AccountId account = 3;
const std::string room_id = "!r:example.org";
const RoomKey room{room_id, account};

// Rows made here share kind, room and account, so within a test the event ID alone tells them
// apart. The kind is the one `open_event_actions` accepts.
RowIdentity event_row(std::string id) {
    return RowIdentity{RowKind::event, std::move(id), room_id, account};
}

// Reactions, the deleted mark and the text ranges stay at their defaults. A test that needs them
// sets them on the row after it is in the history.
TimelineRow message_row(std::string id, std::string text, std::string meta = {}) {
    TimelineRow row;
    row.identity = event_row(std::move(id));
    row.text = std::move(text);
    row.meta_line = std::move(meta);
    return row;
}

// All four permissions are granted, so a test that wants a refusal clears just one of them and
// knows that this one caused it.
res::ActionLookup lookup_all(std::string text = "ciao") {
    return res::ActionLookup{std::move(text), 1, 1, 1, 1};
}

// The lookup answer the engine gives to the actions just opened.
res::FocusPage answer_lookup(const ChatState& state, engine::OrCode<res::ActionLookup> outcome) {
    // Needs open actions: both the request copy and the target are dereferenced unchecked. The
    // returned page shares its cancel flag with the request, so a page built early can later show
    // that its request was cancelled.
    const auto& ticket = *state.actions_request_copy;
    return res::FocusPage{ticket.key, ticket.cancel, ticket.number, state.action_target->id,
                          std::move(outcome)};
}

// Actions open on `event` with the engine's lookup applied.
ChatState opened(std::string event = "$target", res::ActionLookup lookup = lookup_all()) {
    // The opening has to come first, because the answer is built from the ticket and target it
    // stores. The checks here are EXPECT and not ASSERT, since a fatal assertion needs a function
    // returning void.
    ChatState state;
    EXPECT_TRUE(open_event_actions(state, event_row(std::move(event))));
    EXPECT_TRUE(apply_command_result(state, answer_lookup(state, lookup)));
    (void)take_chat_command(state);
    // The lookup command queued by the opening has been taken off by now, so the next
    // `take_chat_command` gives a test the command that the test itself queued.
    return state;
}

// The answer carries the whole command back, because `apply_command_result` compares it with the
// pending one. The event ID is that of the event the action created, such as the reaction or the
// redaction, not of its target.
res::ActionOutcome confirm(const cmd::MessageAction& command, std::string event_id) {
    return res::ActionOutcome{command, std::move(event_id)};
}

// Echoes the command as `confirm` does, with a code in place of the event ID, so the state can
// match a failure to its action in the same way.
res::ActionOutcome fail(const cmd::MessageAction& command, OperationFailure code) {
    return res::ActionOutcome{command, std::unexpected(code)};
}

TEST(ChatStateTest, OpeningActionsQueuesTheLookupAndOnlyForServerEvents) {
    ChatState state;
    // A row known only by a local ID has no server event to look up, and a default identity names
    // no row. Both are refused before a target is set or a command queued.
    EXPECT_FALSE(open_event_actions(state, RowIdentity{RowKind::local, "txn", room_id, account}));
    EXPECT_FALSE(open_event_actions(state, RowIdentity{}));
    EXPECT_FALSE(state.action_target);
    EXPECT_FALSE(take_chat_command(state));

    ASSERT_TRUE(open_event_actions(state, event_row("$a")));
    EXPECT_EQ(state.actions_status, chat_status_none);
    auto command = take_chat_command(state);
    ASSERT_TRUE(command);
    // `get_if` gives null when the queued command is of another kind, so the assertion after it
    // must stay ahead of the field checks.
    const auto* focus = std::get_if<cmd::FocusEvent>(&*command);
    ASSERT_TRUE(focus);
    EXPECT_EQ(focus->room, room);
    EXPECT_EQ(focus->event_id, "$a");
    // The command and the state hold the same flag, not two flags of equal value. That is how a
    // later close reaches a request already handed out.
    EXPECT_EQ(focus->cancel, state.actions_request_copy->cancel);
    // Taking a command removes it, so one opening leads to one lookup.
    EXPECT_FALSE(take_chat_command(state));
}

TEST(ChatStateTest, ExhaustedRequestNumbersRefuseForGood) {
    ChatState state;
    // An empty next number stands for a counter that has run out. Without a number an answer could
    // not be told from an older one, so the opening is refused and leaves neither target nor
    // command.
    state.actions_request.set_next_number_for_test(std::nullopt);
    EXPECT_FALSE(open_event_actions(state, event_row("$a")));
    EXPECT_FALSE(state.action_target);
    EXPECT_FALSE(take_chat_command(state));
}

TEST(ChatStateTest, LookupAnswersApplyOnlyToTheActionsStillOpen) {
    // A late answer for the row opened before, one whose flag a close set, and one for the
    // right request but another event are all dropped.
    ChatState state;
    ASSERT_TRUE(open_event_actions(state, event_row("$first")));
    // Built while `$first` is still open, since the next opening replaces the ticket that
    // `answer_lookup` reads.
    const res::FocusPage first = answer_lookup(state, lookup_all());
    ASSERT_TRUE(open_event_actions(state, event_row("$second")));
    // Opening another row sets the previous request's flag; a nonzero value means cancelled.
    EXPECT_NE(first.cancel->load(), 0);
    EXPECT_FALSE(apply_command_result(state, first));
    EXPECT_FALSE(state.lookup);

    // Key, flag and number all belong to the open request and just the event ID is wrong, so it is
    // the event comparison alone that refuses this page.
    res::FocusPage other_event = answer_lookup(state, lookup_all());
    other_event.event_id = "$first";
    EXPECT_FALSE(apply_command_result(state, other_event));

    // The page is built before the clear, because clearing removes the target that `answer_lookup`
    // dereferences.
    const res::FocusPage current = answer_lookup(state, lookup_all("secondo"));
    clear_pending_room_state(state);
    EXPECT_NE(current.cancel->load(), 0);
    EXPECT_FALSE(apply_command_result(state, current));
    EXPECT_FALSE(state.lookup);
    // None of the lookups queued so far in this test was taken, yet nothing comes out: closing the
    // actions also withdraws a lookup that is still waiting.
    EXPECT_FALSE(take_chat_command(state));

    ASSERT_TRUE(open_event_actions(state, event_row("$third")));
    EXPECT_TRUE(apply_command_result(state, answer_lookup(state, lookup_all("terzo"))));
    ASSERT_TRUE(state.lookup);
    EXPECT_EQ(state.lookup->text, "terzo");

    ASSERT_TRUE(open_event_actions(state, event_row("$fourth")));
    // A failure is still the awaited answer, so applying it returns true. It sets the status and
    // leaves no lookup, not even the "terzo" one from the row opened before.
    EXPECT_TRUE(apply_command_result(
        state, answer_lookup(state, std::unexpected(OperationFailure::not_found))));
    EXPECT_FALSE(state.lookup);
    EXPECT_EQ(state.actions_status, 2);
}

TEST(ChatStateTest, QueueMessageCommandRefusals) {
    // The limit counts bytes, not characters. One 'a' is one byte, so this text is exactly as long
    // as allowed and one more letter passes the limit.
    const std::string at_limit(engine::max_command_text_bytes, 'a');
    struct Case {
        const char* name;
        // Runs on a state where every action is allowed, so each case changes only what it is
        // about.
        std::function<void(ChatState&)> setup;
        engine::MessageActionKind action;
        std::string operation_id;
        bool queued;
    };
    const auto nothing = [](ChatState&) {};
    // The blank text mixes ASCII spacing with a no-break space and an em space, so a check for
    // ASCII blanks alone would let it through. The pair with editing switched off shows that
    // permissions are read per action: the edit is refused while the reply still goes. In the last
    // case the setup queues "first", and "second" must then be refused without replacing it.
    const Case cases[] = {
        {"reply", nothing, act::Reply{"ok"}, "op", true},
        {"redaction needs no text", nothing, act::Redaction{}, "op", true},
        {"text at the limit", nothing, act::Reply{at_limit}, "op", true},
        {"text one byte over", nothing, act::Reply{at_limit + "a"}, "op", false},
        {"spaces and line breaks", nothing, act::Reply{" \n\t \u00a0\u2003"}, "op", false},
        {"empty reaction key", nothing, act::Reaction{""}, "op", false},
        {"no operation ID", nothing, act::Reply{"ok"}, "", false},
        {"no target", [](ChatState& s) { s.action_target.reset(); }, act::Redaction{}, "op", false},
        {"local target", [](ChatState& s) { s.action_target->kind = RowKind::local; },
         act::Reply{"ok"}, "op", false},
        {"no lookup", [](ChatState& s) { s.lookup.reset(); }, act::Reply{"ok"}, "op", false},
        {"edit not allowed", [](ChatState& s) { s.lookup->edit = 0; }, act::Edit{"x"}, "op", false},
        {"reply allowed while edit is not", [](ChatState& s) { s.lookup->edit = 0; },
         act::Reply{"x"}, "op", true},
        {"reaction not allowed", [](ChatState& s) { s.lookup->reaction = 0; }, act::Reaction{"+1"},
         "op", false},
        {"redaction not allowed", [](ChatState& s) { s.lookup->redaction = 0; }, act::Redaction{},
         "op", false},
        {"reply not allowed", [](ChatState& s) { s.lookup->reply = 0; }, act::Reply{"x"}, "op",
         false},
        {"another action pending",
         [](ChatState& s) { ASSERT_TRUE(queue_message_command(s, act::Reply{"a"}, "first")); },
         act::Reply{"b"}, "second", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChatState state = opened();
        c.setup(state);
        // Copied after the setup, so the case with another action pending compares against the
        // "first" command and not against an empty state.
        const auto before_pending = state.pending_message;
        const auto before_send = state.message_send;
        const bool queued = queue_message_command(state, c.action, c.operation_id);
        EXPECT_EQ(queued, c.queued);
        if (!queued) {
            // A refusal must change nothing: an earlier action that is still waiting keeps both
            // its content and its send state.
            EXPECT_EQ(state.pending_message, before_pending);
            EXPECT_EQ(state.message_send, before_send);
            continue;
        }
        // The caller passes just the action and the operation ID. Room and target come from the
        // row whose actions are open.
        const cmd::MessageAction want{c.action, room, c.operation_id, "$target"};
        EXPECT_EQ(state.pending_message, want);
        // The pending copy stays in the state after the command is taken, which lets the engine's
        // answer be matched later.
        auto command = take_chat_command(state);
        ASSERT_TRUE(command);
        EXPECT_EQ(std::get<cmd::MessageAction>(*command), want);
        EXPECT_EQ(state.message_status, chat_status_none);
    }
}

TEST(ChatStateTest, DraftLeavesTheComposerOnlyWhenQueued) {
    struct Case {
        const char* name;
        std::string draft;
        bool locked;
        engine::MessageActionCode kind;
        bool queued;
    };
    // The first reply keeps its leading spaces and its line break: blank text is refused, but text
    // with content is not trimmed. The limit is written out as 32768 here, so a change of the
    // accepted size fails this table, while the table of the previous test follows the engine's
    // constant. A reaction has no draft text, so that kind is refused even with a good text in the
    // composer.
    const Case cases[] = {
        {"reply as typed", "  ciao\n", false, engine::MessageActionCode::reply, true},
        {"edit", "nuovo", false, engine::MessageActionCode::edit, true},
        {"blank draft stays", " \n \n", false, engine::MessageActionCode::reply, false},
        {"locked composer", "ciao", true, engine::MessageActionCode::reply, false},
        {"exactly 32768 bytes", std::string(32768, 'x'), false, engine::MessageActionCode::reply,
         true},
        {"32769 bytes stays", std::string(32769, 'x'), false, engine::MessageActionCode::reply,
         false},
        {"not a draft kind", "ciao", false, engine::MessageActionCode::reaction, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChatState state = opened();
        ComposerBuffer composer;
        composer.text = c.draft;
        composer.locked = c.locked;
        EXPECT_EQ(send_draft_command(state, c.kind, "op", composer), c.queued);
        // The composer is emptied only once the command is queued. On a refusal the user's text
        // must stay exactly as typed, or it would be lost.
        EXPECT_EQ(composer.text, c.queued ? std::string() : c.draft);
        if (c.queued) {
            // Both branches are wrapped in the variant because a reply and an edit have no common
            // type for the conditional. Edit can be the fallback, as no other kind is queued by
            // the table.
            const engine::MessageActionKind want =
                c.kind == engine::MessageActionCode::reply
                    ? engine::MessageActionKind{act::Reply{c.draft}}
                    : engine::MessageActionKind{act::Edit{c.draft}};
            EXPECT_EQ(state.pending_message->action, want);
        } else {
            EXPECT_FALSE(state.pending_message);
        }
    }
}

TEST(ChatStateTest, AnswersToTheMessageAction) {
    // Code 4 keeps the action for a retry with the same operation ID; any other failure drops
    // it and a retry does nothing.
    struct Case {
        OperationFailure code;
        bool kept;
    };
    for (const Case c :
         {Case{OperationFailure::other, true}, Case{OperationFailure::forbidden, false},
          Case{OperationFailure::not_found, false}, Case{OperationFailure::invalid_input, false}}) {
        SCOPED_TRACE(static_cast<int>(c.code));
        ChatState state = opened();
        ASSERT_TRUE(queue_message_command(state, act::Reply{"ciao"}, "op-1"));
        // This copy plays the engine's part: the answers below echo it, and the retry is compared
        // with it.
        const cmd::MessageAction sent = std::get<cmd::MessageAction>(*take_chat_command(state));
        // With the action sent but not answered yet there is nothing to retry. Allowing it would
        // send the same action twice.
        EXPECT_FALSE(retry_pending_command(state));

        // Differs from the sent command in its operation ID alone, which is enough for the answer
        // to be ignored. It is tried first, while the real action is still awaited.
        cmd::MessageAction stranger = sent;
        stranger.operation_id = "op-2";
        EXPECT_FALSE(apply_command_result(state, fail(stranger, c.code)));
        EXPECT_TRUE(apply_command_result(state, fail(sent, c.code)));
        EXPECT_EQ(state.message_status, std::to_underlying(c.code));
        EXPECT_EQ(state.pending_message.has_value(), c.kept);
        // This call does the work as well as checking it: for a kept action it queues the command
        // again, and the steps below take that command.
        EXPECT_EQ(retry_pending_command(state), c.kept);
        if (!c.kept) {
            EXPECT_FALSE(take_chat_command(state));
            continue;
        }
        // The retry clears the failure's status, so the old error does not stand beside an action
        // that is on its way again.
        EXPECT_EQ(state.message_status, chat_status_none);
        // The repeated command equals the first in every field, operation ID included.
        EXPECT_EQ(std::get<cmd::MessageAction>(*take_chat_command(state)), sent);
        EXPECT_TRUE(apply_command_result(state, confirm(sent, "$reply")));
        EXPECT_FALSE(state.pending_message);
        // A confirmation moves the action from pending to the outcomes, the list from which
        // `apply_operation_outcomes` later rebuilds the rows.
        ASSERT_EQ(state.outcomes.size(), 1u);
        EXPECT_EQ(*state.outcomes[0].outcome, "$reply");
        // The same confirmation again is no longer awaited.
        EXPECT_FALSE(apply_command_result(state, confirm(sent, "$reply")));
        // A second entry here would make the same action count twice when the rows are rebuilt.
        EXPECT_EQ(state.outcomes.size(), 1u);
    }
}

TEST(ChatStateTest, ClosingTheActionsKeepsThePendingAction) {
    ChatState state = opened();
    ASSERT_TRUE(queue_message_command(state, act::Reply{"ciao"}, "op"));
    // Closing ends the lookup side only. The action may already be with the engine, so its record
    // has to survive for the answer to find it.
    clear_pending_room_state(state);
    EXPECT_FALSE(state.action_target);
    EXPECT_FALSE(state.lookup);
    EXPECT_TRUE(state.pending_message);
    EXPECT_TRUE(state.message_send);
    // Refused on two grounds, as there is neither an open target nor room for a second action
    // beside the pending one.
    EXPECT_FALSE(queue_message_command(state, act::Reply{"altro"}, "op-2"));
    EXPECT_FALSE(toggle_reaction_command(state, "+1", "op-3", {}));
}

TEST(ChatStateTest, PlusOneTogglesAddTakeBackAndAddAgain) {
    ChatState state = opened();
    RoomHistory history;
    history.room = room;
    history.rows.push_back(message_row("$target", "ciao"));

    // The last argument is the row's reactions as the server gave them. It is empty throughout
    // this test, so the confirmed outcomes are the toggle's only source for the account's own
    // reaction.
    ASSERT_TRUE(toggle_reaction_command(state, "+1", "op-1", {}));
    auto first = std::get<cmd::MessageAction>(*take_chat_command(state));
    EXPECT_EQ(first.action, engine::MessageActionKind{act::Reaction{"+1"}});
    ASSERT_TRUE(apply_command_result(state, confirm(first, "$reaction-1")));
    apply_operation_outcomes(history, state.outcomes);
    // The count is left out when it is one, and "tu" marks the account's own reaction.
    EXPECT_EQ(history.rows[0].reactions_line, "+1 · tu");

    // `$reaction-1` is confirmed and not taken back, so the second press queues a redaction of
    // that reaction event. Its target is therefore not the message whose actions are open.
    ASSERT_TRUE(toggle_reaction_command(state, "+1", "op-2", {}));
    auto second = std::get<cmd::MessageAction>(*take_chat_command(state));
    EXPECT_EQ(second.action, engine::MessageActionKind{act::Redaction{}});
    EXPECT_EQ(second.target, "$reaction-1");
    EXPECT_EQ(second.room, room);
    ASSERT_TRUE(apply_command_result(state, confirm(second, "$redaction")));
    apply_operation_outcomes(history, state.outcomes);
    EXPECT_EQ(history.rows[0].reactions_line, "");
    // The redaction hit the reaction, not the message, so the line empties while the row itself
    // must not be marked as deleted.
    EXPECT_FALSE(history.rows[0].redacted);

    // The redaction now in the outcomes cancels `$reaction-1`, so a third press adds a new
    // reaction on the message again.
    ASSERT_TRUE(toggle_reaction_command(state, "+1", "op-3", {}));
    auto third = std::get<cmd::MessageAction>(*take_chat_command(state));
    EXPECT_EQ(third.action, engine::MessageActionKind{act::Reaction{"+1"}});
    EXPECT_EQ(third.target, "$target");
    ASSERT_TRUE(apply_command_result(state, confirm(third, "$reaction-2")));

    // Another key on the same row is a reaction of its own.
    ASSERT_TRUE(toggle_reaction_command(state, "❤", "op-4", {}));
    ASSERT_TRUE(apply_command_result(
        state, confirm(std::get<cmd::MessageAction>(*take_chat_command(state)), "$reaction-3")));
    apply_operation_outcomes(history, state.outcomes);
    // Both keys keep their own segment and their own mark. "+1" counts once although two reactions
    // with that key were confirmed, because the first was taken back.
    EXPECT_EQ(history.rows[0].reactions_line, "+1 · tu · ❤ · tu");
}

TEST(ChatStateTest, TheActionsCloseWhenTheirTargetIsDeleted) {
    RoomHistory history;
    history.room = room;
    history.rows.push_back(message_row("$target", "ciao"));
    history.rows.push_back(message_row("$other", "altro"));
    ChatState state = opened();
    EXPECT_FALSE(close_actions_of_deleted_target(state, history)) << "still there";

    // Deleted here: the confirmed deletion marks the row.
    ASSERT_TRUE(queue_message_command(state, act::Redaction{}, "op"));
    ASSERT_TRUE(apply_command_result(
        state, confirm(std::get<cmd::MessageAction>(*take_chat_command(state)), "$redaction")));
    // The confirmation alone only adds an outcome. This step puts the deleted mark on the row,
    // which the close check then finds.
    apply_operation_outcomes(history, state.outcomes);
    EXPECT_TRUE(close_actions_of_deleted_target(state, history));
    EXPECT_FALSE(state.action_target);

    // By someone else, with deleted rows hidden: the row is among the hidden ones.
    ChatState other = opened("$other");
    history.rows[1].redacted = true;
    // The row is copied to the hidden ones before it is removed from the visible ones, giving the
    // history it has when deleted rows are hidden. A search of the visible rows alone would miss
    // the deletion.
    history.hidden_rows.push_back(history.rows[1]);
    history.rows.pop_back();
    EXPECT_TRUE(close_actions_of_deleted_target(other, history));
    EXPECT_FALSE(other.action_target);
}

TEST(ChatStateTest, ARefusedReplyOrEditGivesItsTextBackToTheDraft) {
    struct Case {
        const char* name;
        engine::MessageActionKind action;
        engine::OperationFailure code;
        std::string draft_before;
        std::optional<std::string> draft_after; // nothing: no text comes back
    };
    // Refused text goes after what is already typed, on a new line: "altro" and "nuovo" become
    // "altro\nnuovo". An empty draft gets the text without a leading break. After an unconfirmed
    // send the text is held back, since the action stays pending for a retry and returning it
    // could lead to a second copy.
    const Case cases[] = {
        {"refused reply", act::Reply{"risposta"}, engine::OperationFailure::forbidden, "",
         "risposta"},
        {"edit of a message gone", act::Edit{"nuovo"}, engine::OperationFailure::not_found, "altro",
         "altro\nnuovo"},
        {"not confirmed: the server may have it", act::Reply{"forse"},
         engine::OperationFailure::other, "", std::nullopt},
        {"a refused reaction has no text to give back", act::Reaction{"+1"},
         engine::OperationFailure::invalid_input, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChatState state = opened();
        ASSERT_TRUE(queue_message_command(state, c.action, "op"));
        const auto sent = std::get<cmd::MessageAction>(*take_chat_command(state));
        ASSERT_TRUE(apply_command_result(state, fail(sent, c.code)));
        ComposerBuffer draft;
        draft.text = c.draft_before;
        EXPECT_EQ(give_back_refused_draft(state, draft), c.draft_after.has_value());
        // When no text comes back, the draft must equal what it was before.
        EXPECT_EQ(draft.text, c.draft_after.value_or(c.draft_before));
        // The text is handed over a single time; a second call that added it again would double it
        // in the draft.
        EXPECT_FALSE(give_back_refused_draft(state, draft)) << "once";
    }
}

TEST(ChatStateTest, PlusOneTakesBackTheOwnReactionTheRowShowsFromAnEarlierSession) {
    ChatState state = opened();
    RoomHistory history;
    history.room = room;
    history.rows.push_back(message_row("$target", "ciao"));
    // Two users reacted with "+1" and one of them is this account, whose reaction event is
    // `$earlier`.
    history.rows[0].reactions = {engine::ReactionCount{"+1", 2, "$earlier"}};
    apply_operation_outcomes(history, state.outcomes);
    EXPECT_EQ(history.rows[0].reactions_line, "+1 2 · tu");

    // There are no outcomes yet, so the row's own data is what tells the toggle to take back
    // `$earlier` instead of adding a reaction.
    ASSERT_TRUE(toggle_reaction_command(state, "+1", "op-1", history.rows[0].reactions));
    const auto back = std::get<cmd::MessageAction>(*take_chat_command(state));
    EXPECT_EQ(back.action, engine::MessageActionKind{act::Redaction{}});
    EXPECT_EQ(back.target, "$earlier");
    ASSERT_TRUE(apply_command_result(state, confirm(back, "$redaction")));
    apply_operation_outcomes(history, state.outcomes);
    // Of the two reactions one is taken off, and a count of one is shown without its number or the
    // "tu" mark.
    EXPECT_EQ(history.rows[0].reactions_line, "+1") << "the other user's stays";

    // The server may still show it until its redaction arrives: the next press adds one.
    ASSERT_TRUE(toggle_reaction_command(state, "+1", "op-2", history.rows[0].reactions));
    const auto again = std::get<cmd::MessageAction>(*take_chat_command(state));
    // The confirmed redaction outweighs the row's `$earlier`; otherwise this press would redact
    // the same event again.
    EXPECT_EQ(again.action, engine::MessageActionKind{act::Reaction{"+1"}});
    EXPECT_EQ(again.target, "$target");
}

TEST(ChatStateTest, OutcomesRebuildTheRowsIdempotently) {
    RoomHistory history;
    history.room = room;
    history.rows.push_back(message_row("$a", "vecchio", "12:00"));
    history.rows.push_back(message_row("$b", "da togliere"));

    // The range points into the old text, so it has to go when the deletion replaces that text.
    history.rows[1].text_ranges = {engine::TextRange{0, 2}};
    // The list is in order of confirmation, and order matters: of the two edits of `$a` the later
    // one must win.
    const std::vector<ActionOutcome> outcomes = {
        confirm({act::Reply{"risposta"}, room, "1", "$a"}, "$reply"),
        confirm({act::Edit{"nuovo"}, room, "2", "$a"}, "$edit-1"),
        confirm({act::Edit{"nuovissimo"}, room, "3", "$a"}, "$edit-2"),
        confirm({act::Reaction{"+1"}, room, "4", "$b"}, "$reaction"),
        confirm({act::Redaction{}, room, "5", "$b"}, "$redaction"),
        // Another room's, and a target not loaded yet.
        confirm({act::Reply{"altrove"}, RoomKey{"!other:x", account}, "6", "$a"}, "$elsewhere"),
        confirm({act::Edit{"poi"}, room, "7", "$later"}, "$edit-3"),
    };
    // The second pass runs on rows the first has already changed, so a step that merely appended
    // would add a second reply row or a second edited mark.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        apply_operation_outcomes(history, outcomes);
        // The two loaded rows plus the reply. The reply from another room and the edit of an
        // unloaded row add none.
        ASSERT_EQ(history.rows.size(), 3u);
        EXPECT_EQ(history.rows[0].text, "nuovissimo");
        EXPECT_EQ(history.rows[0].meta_line, "12:00 · modificato");
        EXPECT_EQ(history.rows[1].text, "[Messaggio eliminato]");
        EXPECT_TRUE(history.rows[1].redacted);
        EXPECT_TRUE(history.rows[1].text_ranges.empty());
        EXPECT_EQ(history.rows[1].reactions_line, "");

        const TimelineRow& reply = history.rows[2];
        EXPECT_EQ(reply.identity, event_row("$reply"));
        EXPECT_EQ(reply.text, "risposta");
        EXPECT_EQ(reply.meta_line, "ACK server · Risposta");
        EXPECT_TRUE(reply.confirmed);
        EXPECT_TRUE(reply.own_message);
        // The confirmation brings just the command and the event ID, so the row built from it has
        // no sender and a time of zero.
        EXPECT_FALSE(reply.sender);
        EXPECT_EQ(reply.server_time, 0u);
        EXPECT_EQ(reply.delivery_state, DeliveryState::on_server);
    }

    // The server's copy of the reply, coming with the next page, stays drawn as a reply, also
    // once edited elsewhere.
    const std::pair<const char*, const char*> copies[] = {
        {"12:05", "ACK server · Risposta"},
        {"12:05 · modificato", "ACK server · Risposta · modificato"},
    };
    for (const auto& [server_meta, want] : copies) {
        SCOPED_TRACE(server_meta);
        // Overwrites the built reply with a plain server row, so the reply label must come back
        // from the outcomes. It takes the place of the time, and an edited mark after the time is
        // kept.
        history.rows[2] = message_row("$reply", "risposta", server_meta);
        apply_operation_outcomes(history, outcomes);
        EXPECT_EQ(history.rows[2].meta_line, want);
    }

    // The edit's row arrives later and takes the edit on the next run.
    history.rows.push_back(message_row("$later", "prima", "13:00"));
    apply_operation_outcomes(history, outcomes);
    // The edit had no row in the earlier runs but was not used up, so it applies as soon as its
    // target is there.
    EXPECT_EQ(find_row(history.rows, "$later")->text, "poi");

    // With deleted messages hidden, the redacted row leaves the visible rows.
    history.hide_deleted = true;
    // `$b` was already marked as deleted while visible. The flag takes effect on this run, which
    // moves such rows out.
    apply_operation_outcomes(history, outcomes);
    EXPECT_FALSE(find_row(history.rows, "$b"));
}

// The server's reactions and edited mark on a row as pages of it arrive, with the account's
// confirmed outcomes laid over them after every page, as each pump pass does.
TEST(ChatStateTest, RowsShowTheServersReactionsAndEditsWithTheOutcomesCountedOnce) {
    using Reactions = std::vector<engine::ReactionCount>;
    struct Page {
        // What the server says on this page: key, count and, if the account itself reacted, the ID
        // of its reaction event.
        Reactions reactions;
        bool edited = false;
        std::string_view want_line;
    };
    struct Case {
        std::string_view name;
        std::vector<ActionOutcome> outcomes;
        std::vector<Page> pages;
    };
    // The operation ID is derived from the event ID, so different reactions get different
    // operations.
    const auto react = [](std::string key, std::string event_id) {
        return confirm({act::Reaction{std::move(key)}, room, "op-" + event_id, "$target"},
                       event_id);
    };
    // The target is the reaction's event ID, which links this outcome to the reaction it takes
    // back.
    const auto redact = [](std::string reaction) {
        return confirm({act::Redaction{}, room, "op-undo", std::move(reaction)}, "$redaction");
    };
    // With `$mine` confirmed here, a page counting 1 without it gives 1 + 1 = 2; the next page
    // counts 2 and names `$mine`, so nothing is added and the line stays at 2. Taking it back
    // works the other way: 2 less `$mine` leaves 1, and a page that already counts 1 without it is
    // not lowered again.
    const Case cases[] = {
        {"the server's reactions show with their counts",
         {},
         {{{{"👍", 3, std::nullopt}, {"🎉", 1, std::nullopt}}, false, "👍 3 · 🎉"}}},
        {"a later page with another count updates the line",
         {},
         {{{{"👍", 1, std::nullopt}}, false, "👍"},
          {{{"👍", 2, std::nullopt}, {"❤", 1, std::nullopt}}, false, "👍 2 · ❤"},
          {{}, false, ""}}},
        {"the account's own reaction on the server is marked",
         {},
         {{{{"👍", 2, "$mine"}}, false, "👍 2 · tu"}}},
        {"an own reaction confirmed here counts once when the server's copy comes",
         {react("👍", "$mine")},
         {{{{"👍", 1, std::nullopt}}, false, "👍 2 · tu"}, {{{"👍", 2, "$mine"}}, false, "👍 2 · tu"}}},
        {"a first reaction confirmed here is the same line before and after the server's copy",
         {react("+1", "$mine")},
         {{{}, false, "+1 · tu"}, {{{"+1", 1, "$mine"}}, false, "+1 · tu"}}},
        {"an own reaction taken back here leaves a page that still shows it",
         {react("👍", "$mine"), redact("$mine")},
         {{{{"👍", 2, "$mine"}}, false, "👍"}, {{{"👍", 1, std::nullopt}}, false, "👍"}}},
        {"an edit on the server shows the mark once",
         {},
         {{{}, false, ""}, {{}, true, ""}, {{}, true, ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One history serves all pages of a case, so a later page meets the row as the earlier
        // ones left it.
        RoomHistory history;
        history.room = room;
        for (std::size_t i = 0; i < c.pages.size(); ++i) {
            SCOPED_TRACE(i);
            const Page& page = c.pages[i];
            engine::HistoryRow item;
            item.event_id = "$target";
            item.text = page.edited ? "corretto" : "ciao";
            item.timestamp_ms = 1'700'000'000'000;
            item.reactions = page.reactions;
            item.is_edited = page.edited;
            // The server's page goes in first and the outcomes over it. In the reverse order the
            // page would be drawn without the account's latest actions.
            apply_live_rows(history, {item});
            apply_operation_outcomes(history, c.outcomes);
            // Pages with the same event ID update one row instead of adding another.
            ASSERT_EQ(history.rows.size(), 1u);
            EXPECT_EQ(history.rows[0].reactions_line, page.want_line);
            const std::string& meta = history.rows[0].meta_line;
            // The marks are counted, because a plain search would pass just as well with the mark
            // written twice.
            std::size_t marks = 0;
            for (auto at = meta.find(meta_edited_suffix); at != std::string::npos;
                 at = meta.find(meta_edited_suffix, at + 1))
                ++marks;
            EXPECT_EQ(marks, page.edited ? 1u : 0u) << meta;
        }
    }
}

} // namespace
} // namespace pomeli
