// The chat column's event actions as the chat state decides them: which note wins, which
// buttons may act, and when the deletion question replaces the buttons.
#include "dezazo-rurodir/src/timeline/event_actions.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace pomeli {
namespace {

namespace res = engine::command_result;
namespace act = engine::message_action;

// Puts a chat state into each situation by hand, asks event_actions_view for the panel, and
// compares its note, its buttons and its target with fixed expectations. The helpers build on each
// other: select opens the actions on a message, allow fills in the permissions, and queue_reply
// then leaves a command waiting. A setup that stops early or writes a status itself gives the
// states in between. The deletion question lives outside the chat state, as a separate identity
// handed to the view.
constexpr domain::AccountId account = 3;

RowIdentity event_row(std::string id) {
    return RowIdentity{RowKind::event, std::move(id), "!r:example.org", account};
}

// "id+" for a button that may act, "id-" for one that may not, in the panel's order.
std::string buttons(const EventActionsView& view) {
    std::string out;
    for (const PanelRowEntry& entry : view.entries) {
        // The space goes between entries, so the result can be compared whole, order included,
        // with no blank at either end.
        if (!out.empty())
            out += ' ';
        out += entry.id;
        out += entry.enabled ? '+' : '-';
    }
    return out;
}

// A failed ASSERT in a helper leaves the helper, not the test, so the calling case carries on and
// its own checks fail as well.
void select(ChatState& chat, std::string id = "$m") {
    ASSERT_TRUE(open_event_actions(chat, event_row(std::move(id))));
}

// Four permissions follow the text but five buttons need one: the thread has none of its own. With
// {1, 0, 0, 1} edit and redact close while reply, thread and react stay open.
void allow(ChatState& chat, res::ActionLookup lookup = {"testo", 1, 1, 1, 1}) {
    chat.lookup = std::move(lookup);
}

// Nothing in these tests answers the command, so it stays waiting until a case sets message_status
// by hand. The cases call this after select and allow.
void queue_reply(ChatState& chat) {
    ASSERT_TRUE(queue_message_command(chat, act::Reply{"risposta"}, "op"));
}

// Close stays enabled even when everything else is closed, so the panel can still be dismissed.
constexpr std::string_view seven_closed = "reply- thread- edit- redact- react- retry- close+";

TEST(EventActions, TheNoteAndTheButtonsFollowTheChatState) {
    struct Case {
        std::string_view name;
        // The second parameter is the message the deletion question was asked for; a case that
        // leaves it unset gets the ordinary buttons.
        std::function<void(ChatState&, std::optional<RowIdentity>&)> setup;
        std::string_view note;
        std::string_view buttons;
    };
    const Case cases[] = {
        {"a message selected, its permissions not known yet",
         [](ChatState& c, auto&) { select(c); }, "Verifica permessi\u2026", seven_closed},
        {"every action allowed",
         [](ChatState& c, auto&) {
             select(c);
             allow(c);
         },
         "", "reply+ thread+ edit+ redact+ react+ retry- close+"},
        {"another user's message: the thread follows the reply",
         [](ChatState& c, auto&) {
             select(c);
             allow(c, {"testo", 1, 0, 0, 1});
         },
         "", "reply+ thread+ edit- redact- react+ retry- close+"},
        {"nothing allowed",
         [](ChatState& c, auto&) {
             select(c);
             // Zeros are a known answer, so the note is empty here, although the buttons are the
             // same as while the permissions are still unknown.
             allow(c, {"testo", 0, 0, 0, 0});
         },
         "", seven_closed},
        {"the lookup failed",
         [](ChatState& c, auto&) {
             select(c);
             // The failure is stored as its number with no lookup beside it, and its note takes
             // the place of the one about checking permissions.
             c.actions_status = std::to_underlying(engine::OperationFailure::not_found);
         },
         "Azioni non disponibili per questo evento", seven_closed},
        {"an action waits for the server",
         [](ChatState& c, auto&) {
             select(c);
             allow(c);
             // All permissions are granted, so it is the waiting command alone that closes the
             // buttons.
             queue_reply(c);
         },
         "Operazione in attesa \u00B7 nessuna conferma server", seven_closed},
        {"an action not confirmed in time",
         [](ChatState& c, auto&) {
             select(c);
             allow(c);
             queue_reply(c);
             // The queued reply is still there to send again, so retry opens and the other actions
             // stay closed behind it.
             c.message_status = std::to_underlying(engine::OperationFailure::other);
         },
         "Operazione non confermata \u00B7 Riprova usa lo stesso ID (anche cambiando stanza)",
         "reply- thread- edit- redact- react- retry+ close+"},
        {"an action refused: the others may go again",
         [](ChatState& c, auto&) {
             select(c);
             allow(c);
             // No command is queued in this case, so retry has nothing to repeat and the permitted
             // actions open again.
             c.message_status = std::to_underlying(engine::OperationFailure::forbidden);
         },
         "Operazione rifiutata o non disponibile",
         "reply+ thread+ edit+ redact+ react+ retry- close+"},
        {"a refusal stays after the actions closed",
         [](ChatState& c, auto&) {
             // There is no selection here: a reported status is enough to bring up the panel.
             c.message_status = std::to_underlying(engine::OperationFailure::invalid_input);
         },
         "Operazione rifiutata o non disponibile", seven_closed},
        {"a waiting action stays after the actions closed",
         [](ChatState& c, auto&) {
             select(c);
             allow(c);
             queue_reply(c);
             // Clearing the room state leaves the queued command in place, so its note still
             // shows.
             clear_pending_room_state(c);
         },
         "Operazione in attesa \u00B7 nessuna conferma server", seven_closed},
        {"the deletion question, its permission known",
         [](ChatState& c, std::optional<RowIdentity>& confirmation) {
             select(c);
             allow(c);
             confirmation = event_row("$m");
         },
         "Eliminare il messaggio selezionato? Questa azione non si annulla.",
         "confirm-redact+ cancel-redact+"},
        {"the deletion question while its permission is looked up again",
         [](ChatState& c, std::optional<RowIdentity>& confirmation) {
             select(c);
             // Without a lookup the confirmation is closed, but cancelling needs no permission.
             confirmation = event_row("$m");
         },
         "Verifica permessi\u2026", "confirm-redact- cancel-redact+"},
        {"a question for another message asks nothing",
         [](ChatState& c, std::optional<RowIdentity>& confirmation) {
             select(c, "$other");
             allow(c);
             // The identities differ, $m against $other, so the view falls back to the ordinary
             // buttons of the selected message.
             confirmation = event_row("$m");
         },
         "", "reply+ thread+ edit+ redact+ react+ retry- close+"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChatState chat;
        std::optional<RowIdentity> confirmation;
        c.setup(chat, confirmation);
        const auto view = event_actions_view(chat, confirmation);
        // Guards the dereferences below; a missing view ends the whole test, not just this case.
        ASSERT_TRUE(view);
        EXPECT_EQ(view->note, c.note);
        EXPECT_EQ(buttons(*view), c.buttons);
        EXPECT_EQ(view->target, chat.action_target);
    }
}

TEST(EventActions, NoPanelWhileNothingIsSelectedPendingOrReported) {
    ChatState chat;
    EXPECT_FALSE(event_actions_view(chat, std::nullopt));
    EXPECT_FALSE(event_actions_view(chat, event_row("$m"))) << "a question without a selection";
}

TEST(EventActions, TheLabelsOfBothTables) {
    ChatState chat;
    select(chat);
    allow(chat);
    const auto labels = [&](const std::optional<RowIdentity>& confirmation) {
        const auto view = event_actions_view(chat, confirmation);
        std::string out;
        // Labels are collected whether or not the button may act, which is why retry is listed
        // here though it is closed.
        for (const auto& entry : view->entries)
            out += std::string(entry.label) + "|";
        return out;
    };
    EXPECT_EQ(labels(std::nullopt),
              "Rispondi|Rispondi nel thread|Modifica|Elimina|+1 / togli|Riprova|Chiudi|");
    EXPECT_EQ(labels(event_row("$m")), "Conferma elimina|Annulla|");
}

} // namespace
} // namespace pomeli
