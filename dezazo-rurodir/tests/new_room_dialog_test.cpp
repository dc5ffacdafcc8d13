// The new-chat, new-room and join dialog's model over a shell with real engine channels: the
// texts of each mode, the live user search and its rows, the selection, the focus cycle, what a
// submit sends, its keys, and answers matched to their requests, so that a late answer never
// opens a room for a dialog that was closed or closes the one open now.
#include "dezazo-rurodir/src/app/new_room_actions.hpp"

#include "dezazo-rurodir/src/app/shell_commands.hpp"
#include "dezazo-rurodir/tests/support/linked_shell.hpp"
#include "dezazo-rurodir/tests/support/room_summaries.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pomeli {
namespace {

namespace cmd = engine::command;
namespace res = engine::command_result;
namespace st = engine::user_search_status;
using engine::OperationFailure;
using engine::UserEntry;
using Kind = NewRoomFocus::Kind;

// The harness signs in with this account and key() puts it in each room key, so rooms made by the
// tests match those in the shell's sidebar.
constexpr AccountId account = 3;

// A room is identified by its ID together with its account, so comparing with a key built here
// checks both.
RoomKey key(std::string id) {
    return RoomKey{std::move(id), account};
}

// A signed-in shell with room "!a:x", and the worker's ends of its command channel.
struct Harness : testshell::LinkedShell {
    // The room goes straight into the sidebar's state and not through the channels, so a test
    // starts with one known room and no answer waiting.
    Harness() : LinkedShell(account) {
        apply_room_updated(shell.nav.sidebar, testrooms::joined_room(account, "!a:x", "Alfa"));
    }

    // One pass works in both directions: it sends the waiting command and search to the worker's
    // channel, and applies the answers queued in the results channel. A submit is therefore seen
    // by sent() only after a pass.
    bool pass() { return pump_pass(shell, {}); }

    // The commands the worker received, member lists left out.
    std::vector<engine::Command> sent() {
        // Drains the channel, so each call returns only what arrived since the one before. Member
        // fetches are dropped because the tests check exact command counts.
        std::vector<engine::Command> out;
        while (auto command = commands.try_recv())
            if (!std::holds_alternative<cmd::FetchMembers>(*command))
                out.push_back(std::move(*command));
        return out;
    }

    // The worker answers.
    void answer(engine::CommandResult result) {
        // If the channel does not take the answer, ASSERT_TRUE records the failure and leaves this
        // helper only; the calling test goes on without the pass.
        ASSERT_TRUE(results.try_send(std::move(result)));
        pass();
    }

    // Call this only while a dialog is open, since it dereferences shell.new_room without a check.
    // Opening another dialog replaces the object, so tests ask again instead of holding the
    // reference.
    NewRoomDialog& dialog() { return *shell.new_room; }
    // Replaces the field's whole text, as an edit would. All modes store the text through this
    // call, but only a new chat starts a search from it.
    void type(std::size_t field, std::string text) {
        update_user_lookup(dialog(), field, std::move(text));
    }
};

// With the ID alone the entry has no display name, which is enough for tests that look only at the
// order of rows.
UserEntry user(std::string id, std::optional<std::string> name = std::nullopt) {
    return UserEntry{std::move(id), std::move(name), std::nullopt};
}

// The second argument is the user ID that the typed text itself spells; left out, the search has
// only its found users.
st::Results results(std::vector<UserEntry> users, std::optional<std::string> exact = {}) {
    return st::Results{std::move(users), std::move(exact)};
}

// Turns rows into plain strings so that one comparison covers both their order and the typed flag:
// a row added for the typed ID reads "typed @zed:x", a found one just "@a:x".
std::vector<std::string> ids(const std::vector<HitRow>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows)
        out.push_back(row.typed ? "typed " + row.user.user_id : row.user.user_id);
    return out;
}

TEST(NewRoomDialogModel, EachModeHasItsFieldsTitleAndSubmitLabel) {
    struct Case {
        NewRoomMode mode;
        std::vector<std::string_view> labels;
        std::string_view title;
        std::string_view submit;
    };
    const Case cases[] = {
        {NewRoomMode::chat, {"ID utente"}, "Nuova chat", "Avvia"},
        {NewRoomMode::room, {"Nome", "Argomento"}, "Nuova stanza", "Crea"},
        {NewRoomMode::join, {"Alias o nome"}, "Unisciti", "Vai"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(new_room_field_labels(c.mode), c.labels);
        // Fields and labels are matched by index, so their counts have to agree in each mode: a
        // new room has field 0 for "Nome" and field 1 for "Argomento".
        EXPECT_EQ(new_room_dialog(c.mode, 1).fields.size(), c.labels.size());
        EXPECT_EQ(new_room_title(c.mode), c.title);
        EXPECT_EQ(new_room_submit_label(c.mode), c.submit);
    }
}

TEST(NewRoomDialogModel, EachFailureCodeShowsItsLineInEachMode) {
    struct Case {
        OperationFailure code;
        std::string_view join, chat, room;
    };
    // The texts follow the struct's order: join, chat, room. Creating a room looks nothing up, so
    // not_found has no line of its own there and falls back to the connection text, as other and
    // wrong_account do in all three modes.
    const Case cases[] = {
        {OperationFailure::invalid_input, "Alias non valido", "ID utente non valido",
         "Nome mancante"},
        {OperationFailure::not_found, "Stanza non trovata", "Utente non trovato",
         "Connessione non riuscita"},
        {OperationFailure::forbidden, "Non consentito dal server", "Non consentito dal server",
         "Non consentito dal server"},
        {OperationFailure::other, "Connessione non riuscita", "Connessione non riuscita",
         "Connessione non riuscita"},
        {OperationFailure::wrong_account, "Connessione non riuscita", "Connessione non riuscita",
         "Connessione non riuscita"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.code));
        EXPECT_EQ(new_room_failure_text(NewRoomMode::join, c.code), c.join);
        EXPECT_EQ(new_room_failure_text(NewRoomMode::chat, c.code), c.chat);
        EXPECT_EQ(new_room_failure_text(NewRoomMode::room, c.code), c.room);
    }
}

TEST(NewRoomDialogModel, TypingShowsTheSearchFromTheSecondCharacter) {
    struct Case {
        std::string_view name;
        std::string typed;
        std::string_view status; // shown under the rows
        std::string query;
    };
    // The threshold counts characters after trimming, not bytes: "é" is two bytes but one
    // character and starts nothing, while "éa" is three bytes but two characters and searches.
    const Case cases[] = {
        {"one letter: no status", "a", "", "a"},
        {"two letters: searching at once", "an", "Ricerca in corso", "an"},
        {"white space around does not count", "  a \t", "", "a"},
        {"one character of two bytes", "é", "", "é"},
        {"two characters, one of them two bytes", "éa", "Ricerca in corso", "éa"},
        {"emptied again", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewRoomDialog dialog = new_room_dialog(NewRoomMode::chat, 1);
        if (!c.typed.empty()) {
            EXPECT_TRUE(update_user_lookup(dialog, 0, "x"));
        }
        update_user_lookup(dialog, 0, c.typed);
        EXPECT_EQ(user_lookup_status_text(dialog.lookup), c.status);
        // Only the query is trimmed. For "  a \t" the query is "a" while the field keeps its white
        // space, so the text does not change under the user's cursor; a submit trims on its own.
        EXPECT_EQ(dialog.lookup_text, c.query);
        EXPECT_EQ(dialog.fields[0], c.typed) << "the field keeps what was typed";
    }

    // The same trimmed query changes nothing, so the engine's answer is not overwritten.
    NewRoomDialog dialog = new_room_dialog(NewRoomMode::chat, 1);
    update_user_lookup(dialog, 0, "anna");
    replace_pending_lookup(dialog.lookup, results({user("@anna:x")}), false);
    // False means the query did not change: "anna " trims to the stored "anna". Going back to the
    // searching state here would throw away the row that has already arrived.
    EXPECT_FALSE(update_user_lookup(dialog, 0, "anna "));
    EXPECT_EQ(new_room_hits(dialog.lookup).size(), 1u);

    // Other modes search nothing.
    NewRoomDialog join = new_room_dialog(NewRoomMode::join, 1);
    // False again, but for another reason: this mode has no search. The text is still stored,
    // because a submit reads it from the field.
    EXPECT_FALSE(update_user_lookup(join, 0, "gita"));
    EXPECT_EQ(join.fields[0], "gita");
    EXPECT_TRUE(join.lookup_text.empty());
}

TEST(NewRoomDialogModel, TheTypedUserIdIsAlwaysTheFirstRow) {
    struct Case {
        std::string_view name;
        st::Results state;
        std::vector<std::string> want;
    };
    // Only a row added for the typed ID is flagged as typed. When the ID is among the results, as
    // "@c:x" is in a, b, c, its own row moves up unflagged and the order becomes c, a, b.
    const Case cases[] = {
        {"results only", results({user("@a:x"), user("@b:x")}), {"@a:x", "@b:x"}},
        {"typed ID not among them: added in front",
         results({user("@a:x")}, "@zed:x"),
         {"typed @zed:x", "@a:x"}},
        {"typed ID among them: moved to the front, the rest keep their order",
         results({user("@a:x"), user("@b:x"), user("@c:x")}, "@c:x"),
         {"@c:x", "@a:x", "@b:x"}},
        {"typed ID and no results", results({}, "@zed:x"), {"typed @zed:x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UserLookup lookup;
        lookup.state = c.state;
        EXPECT_EQ(ids(new_room_hits(lookup)), c.want);
    }
    // None of these four states carries users, so there is nothing to move through or select. A
    // submit in such a state falls back to the text of the field.
    for (const engine::UserSearchStatus& state : std::vector<engine::UserSearchStatus>{
             st::Idle{}, st::Searching{}, st::NoResults{}, st::Failed{}}) {
        UserLookup lookup;
        lookup.state = state;
        EXPECT_TRUE(new_room_hits(lookup).empty());
        EXPECT_FALSE(move_new_room_hit(lookup, "down")) << "no rows: the key is not taken";
        EXPECT_FALSE(selected_new_room_hit(lookup));
    }
}

TEST(NewRoomDialogModel, TheSelectionWrapsAndSurvivesARepeatedSnapshot) {
    UserLookup lookup;
    replace_pending_lookup(lookup, results({user("@a:x"), user("@b:x"), user("@c:x")}), false);
    EXPECT_TRUE(move_new_room_hit(lookup, "up"));
    EXPECT_EQ(selected_new_room_hit(lookup), "@c:x") << "up on the first goes to the last";
    EXPECT_TRUE(move_new_room_hit(lookup, "down"));
    EXPECT_EQ(selected_new_room_hit(lookup), "@a:x") << "down on the last goes to the first";
    EXPECT_FALSE(move_new_room_hit(lookup, "left"));
    // Puts the highlight on row 1, so that the next check can tell a kept selection from one that
    // was reset to 0.
    EXPECT_TRUE(move_new_room_hit(lookup, "down"));

    replace_pending_lookup(lookup, results({user("@a:x"), user("@b:x"), user("@c:x")}), false);
    EXPECT_EQ(lookup.selected, 1u) << "the same results keep the highlight";
    // The IDs are the same and only the second user's name is new. Entries are compared whole, so
    // this counts as a change and the highlight returns to the first row.
    replace_pending_lookup(lookup, results({user("@a:x"), user("@b:x", "Bea"), user("@c:x")}),
                           false);
    EXPECT_EQ(lookup.selected, 0u) << "changed results start from the top";

    // With three rows, 9 is pulled back to the last valid index, 2.
    clamp_new_room_hit(lookup, 9);
    EXPECT_EQ(lookup.selected, 2u);
    // Written directly to get around the clamp: reading the selection checks the range itself and
    // returns nothing for index 7 of three rows.
    lookup.selected = 7;
    EXPECT_FALSE(selected_new_room_hit(lookup)) << "beyond the rows nothing is selected";

    lookup.state = st::Searching{};
    // An index of 4 makes no sense without rows, which is the point: an equal state returns before
    // any clamping, so the number survives until the explicit clamp below sets it to 0.
    lookup.selected = 4;
    replace_pending_lookup(lookup, st::Searching{}, false);
    EXPECT_EQ(lookup.selected, 4u) << "a repeated state without data keeps everything";
    clamp_new_room_hit(lookup, 3);
    EXPECT_EQ(lookup.selected, 0u);

    // A withdrawn scope choice goes back to the own server.
    replace_pending_lookup(lookup, st::Idle{}, true);
    lookup.scope = engine::UserSearchScope::all_servers;
    // The state is Idle both times, so only the offer changes. Withdrawing it has to take effect
    // even when the state itself is repeated, or the lookup would keep a scope that the user can
    // no longer see or switch back.
    replace_pending_lookup(lookup, st::Idle{}, false);
    EXPECT_FALSE(lookup.scope_offered);
    EXPECT_EQ(lookup.scope, engine::UserSearchScope::own_server);
}

TEST(NewRoomDialogModel, TabWalksTheFocusCycleOfEachMode) {
    NewRoomDialog room = new_room_dialog(NewRoomMode::room, 1);
    // The order is the same in each mode: the text fields, then what the mode adds, then cancel
    // and submit.
    EXPECT_EQ(new_room_focus_cycle(room), (std::vector<NewRoomFocus>{{Kind::field, 0},
                                                                     {Kind::field, 1},
                                                                     {Kind::public_switch, 0},
                                                                     {Kind::cancel, 0},
                                                                     {Kind::submit, 0}}));
    NewRoomDialog join = new_room_dialog(NewRoomMode::join, 1);
    // Each directory result is a stop of its own, told apart by its index, so the cycle grows with
    // the results: two rows make five stops.
    join.directory =
        std::vector<engine::DirectoryEntry>{{"!g:x", "Gita", {}, 2}, {"!h:x", "Hobby", {}, 1}};
    EXPECT_EQ(new_room_focus_cycle(join), (std::vector<NewRoomFocus>{{Kind::field, 0},
                                                                     {Kind::directory_row, 0},
                                                                     {Kind::directory_row, 1},
                                                                     {Kind::cancel, 0},
                                                                     {Kind::submit, 0}}));
    NewRoomDialog chat = new_room_dialog(NewRoomMode::chat, 1);
    EXPECT_EQ(new_room_focus_cycle(chat).size(), 3u) << "no scope control unless offered";
    chat.lookup.scope_offered = true;
    // Once offered, the scope control sits between the field and cancel, which makes four stops.
    EXPECT_EQ(new_room_focus_cycle(chat)[1], (NewRoomFocus{Kind::scope, 0}));

    // A default focus is in no cycle. It is treated as if the first entry had it: Tab goes on to
    // the second and shift+Tab wraps back to the last.
    const NewRoomFocus nothing{};
    EXPECT_EQ(next_new_room_focus(room, nothing, false), (NewRoomFocus{Kind::field, 1}))
        << "from nowhere, Tab goes to the second entry";
    EXPECT_EQ(next_new_room_focus(room, nothing, true), (NewRoomFocus{Kind::submit, 0}));
    EXPECT_EQ(next_new_room_focus(room, {Kind::submit, 0}, false), (NewRoomFocus{Kind::field, 0}));
    EXPECT_EQ(next_new_room_focus(room, {Kind::field, 0}, true), (NewRoomFocus{Kind::submit, 0}));
}

TEST(NewRoomDialogShell, ASubmitSendsTheRequestOfItsModeOnce) {
    struct Case {
        std::string_view name;
        NewRoomMode mode;
        std::vector<std::string> fields;
        std::optional<engine::UserSearchStatus> lookup;
        bool make_public = false;
        // Empty means that the submit must be refused and leave the dialog as it was.
        std::optional<engine::Command> want;
    };
    // Text is trimmed first. In a join, a leading # or ! makes it an address and anything else a
    // directory search. In a new chat the highlighted row wins over the text, so "bru" opens
    // @bruno:x, and without rows the text itself is sent as the ID.
    const Case cases[] = {
        {"alias joined directly",
         NewRoomMode::join,
         {" #gita:x "},
         {},
         false,
         cmd::JoinByAddress{"#gita:x"}},
        {"room ID joined directly",
         NewRoomMode::join,
         {"!r:x"},
         {},
         false,
         cmd::JoinByAddress{"!r:x"}},
        {"other text searches the directory",
         NewRoomMode::join,
         {"gita"},
         {},
         false,
         cmd::SearchDirectory{"gita"}},
        {"blank join does nothing", NewRoomMode::join, {"  "}, {}, false, std::nullopt},
        {"the highlighted user",
         NewRoomMode::chat,
         {"bru"},
         results({user("@bruno:x", "Bruno")}),
         false,
         cmd::OpenDirectChat{"@bruno:x"}},
        {"a typed user ID",
         NewRoomMode::chat,
         {"@zed:x"},
         results({}, "@zed:x"),
         false,
         cmd::OpenDirectChat{"@zed:x"}},
        {"no rows: the text as the user ID",
         NewRoomMode::chat,
         {"zed"},
         st::NoResults{},
         false,
         cmd::OpenDirectChat{"zed"}},
        {"empty new chat does nothing", NewRoomMode::chat, {""}, {}, false, std::nullopt},
        {"name and topic, public",
         NewRoomMode::room,
         {" Orto ", " Piante "},
         {},
         true,
         cmd::CreateRoom{"Orto", "Piante", 1}},
        {"an empty topic is left out",
         NewRoomMode::room,
         {"Orto", "   "},
         {},
         false,
         cmd::CreateRoom{"Orto", std::nullopt, 0}},
        {"an empty name does nothing", NewRoomMode::room, {" ", "Piante"}, {}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        open_new_room_dialog(h.shell, c.mode);
        for (std::size_t i = 0; i < c.fields.size(); ++i)
            h.type(i, c.fields[i]);
        // Set after typing, because typing "bru" puts the lookup into the searching state and
        // would wipe rows placed earlier.
        if (c.lookup)
            h.dialog().lookup.state = *c.lookup;
        h.dialog().is_public = c.make_public;
        // An old failure is planted so that the check below shows the submit clearing it.
        h.dialog().error = OperationFailure::other;
        const bool sent = submit_new_room_dialog(h.shell);
        ASSERT_EQ(sent, c.want.has_value());
        if (!sent) {
            // A refused submit must not mark the dialog busy or take the command slot; with no
            // request out, no answer would ever come to release it.
            EXPECT_FALSE(h.dialog().busy);
            EXPECT_FALSE(h.shell.active.pending_command);
            continue;
        }
        // The dialog is busy from the submit itself, before any pass. The command only waits in
        // the shell's slot until then, so a quick second Enter is refused already.
        EXPECT_TRUE(h.dialog().busy);
        EXPECT_FALSE(h.dialog().fields_enabled) << "read-only while the request is out";
        EXPECT_FALSE(h.dialog().error) << "the next request clears the failure line";
        EXPECT_FALSE(submit_new_room_dialog(h.shell)) << "busy: a second submit does nothing";
        h.pass();
        auto out = h.sent();
        // In a new chat the typed text also sends a user search in the same pass. It is removed
        // here so that the count covers only the submit's request.
        std::erase_if(out, [](const engine::Command& c) {
            return std::holds_alternative<cmd::SearchUsers>(c);
        });
        ASSERT_EQ(out.size(), 1u);
        // The request goes with the number the dialog waits for.
        engine::Command want = *c.want;
        std::visit(
            [&](auto& w) {
                // Request numbers are given out at submit, so the table cannot hold them. The
                // requires check lets this visitor compile for the command kinds that have no
                // request member.
                if constexpr (requires { w.request; })
                    w.request = *h.dialog().awaiting;
            },
            want);
        // EXPECT_EQ does not stop the test. If the kinds differ, std::get in the visitor below
        // throws and the case fails there too.
        EXPECT_EQ(out[0].index(), want.index());
        std::visit(
            [&](const auto& got) {
                using C = std::decay_t<decltype(got)>;
                const auto& w = std::get<C>(want);
                if constexpr (std::is_same_v<C, cmd::JoinByAddress>) {
                    EXPECT_EQ(got.address, w.address);
                    EXPECT_EQ(got.request, w.request);
                } else if constexpr (std::is_same_v<C, cmd::SearchDirectory>) {
                    EXPECT_EQ(got.query, w.query);
                    EXPECT_EQ(got.request, w.request);
                } else if constexpr (std::is_same_v<C, cmd::OpenDirectChat>) {
                    EXPECT_EQ(got.user_id, w.user_id);
                    EXPECT_EQ(got.request, w.request);
                } else if constexpr (std::is_same_v<C, cmd::CreateRoom>) {
                    EXPECT_EQ(got.name, w.name);
                    EXPECT_EQ(got.topic, w.topic);
                    EXPECT_EQ(got.is_public, w.is_public);
                    EXPECT_EQ(got.request, w.request);
                } else {
                    // Reached by a command kind that has no comparison above. A new case that
                    // expects another kind needs its own branch, or it fails here.
                    ADD_FAILURE() << "unexpected command";
                }
            },
            out[0]);
    }
}

TEST(NewRoomDialogShell, AnOccupiedSlotOrABusyDialogSendsNothing) {
    Harness h;
    open_new_room_dialog(h.shell, NewRoomMode::join);
    h.type(0, "#gita:x");
    // The shell holds one waiting command at a time. Another action's command is in the slot, and
    // the submit must refuse instead of overwriting it. Because the dialog does not become busy,
    // the same submit works after a pass has emptied the slot.
    h.shell.active.pending_command = cmd::LeaveRoom{key("!a:x")};
    EXPECT_FALSE(submit_new_room_dialog(h.shell));
    EXPECT_FALSE(h.dialog().busy);
    h.pass();
    EXPECT_TRUE(submit_new_room_dialog(h.shell)) << "Enter again once the slot is free";
}

TEST(NewRoomDialogShell, DirectoryResultsAreJoinedByAliasElseRoomId) {
    Harness h;
    open_new_room_dialog(h.shell, NewRoomMode::join);
    h.type(0, "gita");
    ASSERT_TRUE(submit_new_room_dialog(h.shell));
    h.pass();
    ASSERT_EQ(h.sent().size(), 1u);
    // The answer has to carry this number to be accepted.
    const std::uint64_t search = *h.dialog().awaiting;
    // The first entry has an alias and the second has none, so choosing them shows both forms:
    // "#gita:x" for row 0 and the room ID "!h:x" for row 1.
    h.answer(res::DirectoryPage{std::vector<engine::DirectoryEntry>{{"!g:x", "Gita", "#gita:x", 3},
                                                                    {"!h:x", "!h:x", {}, 1}},
                                search});
    ASSERT_TRUE(h.dialog().directory);
    EXPECT_EQ(h.dialog().directory->size(), 2u);
    EXPECT_FALSE(h.dialog().busy);
    EXPECT_TRUE(h.dialog().fields_enabled);

    // With two results, 2 is the first index out of range; nothing is sent and the dialog stays
    // free for the next choice.
    EXPECT_FALSE(choose_new_room_hit(h.shell, 2)) << "past the results";
    ASSERT_TRUE(choose_new_room_hit(h.shell, 1));
    EXPECT_TRUE(h.dialog().fields_enabled) << "choosing a row leaves the fields editable";
    // Choosing a row makes the dialog busy just as a submit does, so a second choice is refused
    // until the answer comes, even though the fields stay editable.
    EXPECT_FALSE(choose_new_room_hit(h.shell, 0)) << "busy";
    h.pass();
    auto out = h.sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::get<cmd::JoinByAddress>(out[0]).address, "!h:x");
    h.answer(res::RoomReady{std::unexpected(OperationFailure::forbidden), *h.dialog().awaiting});
    // A failed join keeps the dialog open, frees it and leaves the results in place, which is why
    // another row can be chosen right after.
    EXPECT_EQ(h.dialog().error, OperationFailure::forbidden);

    ASSERT_TRUE(choose_new_room_hit(h.shell, 0));
    h.pass();
    out = h.sent();
    EXPECT_EQ(std::get<cmd::JoinByAddress>(out[0]).address, "#gita:x");

    // A new search forgets the old results; an empty answer shows "nothing found".
    h.answer(res::RoomReady{std::unexpected(OperationFailure::other), *h.dialog().awaiting});
    h.type(0, "orto");
    ASSERT_TRUE(submit_new_room_dialog(h.shell));
    // The old results go at the submit, before the answer. No directory means that no answer is in
    // yet, while an empty list means that the search found nothing; the two must stay distinct.
    EXPECT_FALSE(h.dialog().directory);
    h.answer(res::DirectoryPage{std::vector<engine::DirectoryEntry>{}, *h.dialog().awaiting});
    ASSERT_TRUE(h.dialog().directory);
    EXPECT_TRUE(h.dialog().directory->empty());
}

TEST(NewRoomDialogShell, KeysActByTheFocusedElement) {
    struct Case {
        std::string_view name;
        NewRoomMode mode;
        std::string_view key;
        NewRoomFocus focus;
        bool handled;
        bool closed = false;
        bool toggled_public = false;
        bool submitted = false;
    };
    // Where handled is false, the key goes on to the focused text field, so a space in the name is
    // typed. On the public switch, space flips the value but enter submits and leaves it alone.
    const Case cases[] = {
        {"escape closes", NewRoomMode::room, "escape", {Kind::field, 0}, true, true},
        {"enter on cancel closes", NewRoomMode::room, "enter", {Kind::cancel, 0}, true, true},
        {"space on cancel closes", NewRoomMode::join, "space", {Kind::cancel, 0}, true, true},
        {"space on the switch toggles",
         NewRoomMode::room,
         "space",
         {Kind::public_switch, 0},
         true,
         false,
         true},
        {"enter on the switch submits the room it shows",
         NewRoomMode::room,
         "enter",
         {Kind::public_switch, 0},
         true,
         false,
         false,
         true},
        {"space in the name types a space", NewRoomMode::room, "space", {Kind::field, 0}, false},
        {"enter in the name submits",
         NewRoomMode::room,
         "enter",
         {Kind::field, 0},
         true,
         false,
         false,
         true},
        {"space on submit submits",
         NewRoomMode::room,
         "space",
         {Kind::submit, 0},
         true,
         false,
         false,
         true},
        {"up without rows is not taken", NewRoomMode::chat, "up", {Kind::field, 0}, false},
        {"down outside the new chat is not taken",
         NewRoomMode::join,
         "down",
         {Kind::field, 0},
         false},
        {"a letter is the field's", NewRoomMode::chat, "a", {Kind::field, 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        open_new_room_dialog(h.shell, c.mode);
        // A room without a name submits nothing, so the cases that expect a submit need this text.
        // In a new chat it only starts a search, which has no rows yet, so up has nothing to move.
        h.type(0, "Orto");
        const NewRoomKeyOutcome outcome = new_room_key_down(h.shell, c.key, false, c.focus);
        EXPECT_EQ(outcome.handled, c.handled);
        EXPECT_EQ(outcome.closed, c.closed);
        // The key handler itself removes the dialog, and outcome.closed has to agree with that.
        // Without a dialog, the checks after the continue would dereference nothing.
        EXPECT_EQ(!h.shell.new_room, c.closed);
        if (!h.shell.new_room)
            continue;
        EXPECT_EQ(h.dialog().is_public, c.toggled_public);
        EXPECT_EQ(h.dialog().busy, c.submitted);
    }

    // Tab moves; the scope control flips the scope only while offered, taking the key anyway.
    Harness h;
    open_new_room_dialog(h.shell, NewRoomMode::chat);
    // The focus is on nothing, so Tab goes to the second stop. In a new chat without a scope
    // control that is cancel.
    EXPECT_EQ(new_room_key_down(h.shell, "tab", false, {}).focus, (NewRoomFocus{Kind::cancel, 0}));
    EXPECT_EQ(new_room_key_down(h.shell, "tab", true, {Kind::field, 0}).focus,
              (NewRoomFocus{Kind::submit, 0}));
    EXPECT_TRUE(new_room_key_down(h.shell, "space", false, {Kind::scope, 0}).handled);
    EXPECT_EQ(h.dialog().lookup.scope, engine::UserSearchScope::own_server);
    h.dialog().lookup.scope_offered = true;
    EXPECT_TRUE(new_room_key_down(h.shell, "space", false, {Kind::scope, 0}).handled);
    EXPECT_EQ(h.dialog().lookup.scope, engine::UserSearchScope::all_servers);
    EXPECT_TRUE(new_room_key_down(h.shell, "enter", false, {Kind::scope, 0}).handled);
    EXPECT_EQ(h.dialog().lookup.scope, engine::UserSearchScope::all_servers)
        << "enter leaves the switch as it is";
}

TEST(NewRoomDialogShell, ALateAnswerNeverActsOnAnotherDialog) {
    Harness h;
    // Dialog A asks to create a room, and is closed before the answer.
    open_new_room_dialog(h.shell, NewRoomMode::room);
    h.type(0, "Orto");
    ASSERT_TRUE(submit_new_room_dialog(h.shell));
    // Read before closing, since the number goes away with the dialog.
    const std::uint64_t first = *h.dialog().awaiting;
    h.pass();
    close_new_room_dialog(h.shell);

    // Dialog B, opened meanwhile, joins by address and waits for its own answer.
    open_new_room_dialog(h.shell, NewRoomMode::join);
    h.type(0, "#gita:x");
    ASSERT_TRUE(submit_new_room_dialog(h.shell));
    const std::uint64_t second = *h.dialog().awaiting;
    // Numbers differ across dialogs, also after the first one is gone. Telling a late answer from
    // an awaited one rests on this.
    ASSERT_NE(first, second);
    h.pass();
    // Closing A did not take its request back: the worker still receives both commands, so an
    // answer to the first is to be expected.
    ASSERT_EQ(h.sent().size(), 2u);

    // A's answer arrives: B stays open and waiting, no room is opened.
    apply_room_updated(h.shell.nav.sidebar, testrooms::joined_room(account, "!orto:x", "Orto"));
    // The room is in the sidebar already and could be opened at once, so if this answer were
    // accepted, the checks below would see it.
    h.answer(res::RoomReady{key("!orto:x"), first});
    ASSERT_TRUE(h.shell.new_room);
    EXPECT_TRUE(h.dialog().busy);
    EXPECT_FALSE(h.shell.nav.pending_open_room);
    EXPECT_NE(h.shell.nav.open_room, key("!orto:x"));
    // Nor does a failure for A land on B.
    h.answer(res::RoomReady{std::unexpected(OperationFailure::forbidden), first});
    EXPECT_FALSE(h.dialog().error);
    // An answer of another kind is held to the same rule: it carries A's number, so B gets no
    // results from it.
    h.answer(res::DirectoryPage{std::vector<engine::DirectoryEntry>{}, first});
    EXPECT_FALSE(h.dialog().directory);

    // B's own answer opens its room and closes it.
    h.answer(res::RoomReady{key("!gita:x"), second});
    EXPECT_FALSE(h.shell.new_room);
    // The shell raises this flag when an answer, and not a key, has closed the dialog.
    EXPECT_TRUE(h.shell.dialog_closed);
    // The server's answer can come before the room is in the list. The room is therefore marked to
    // stay visible and kept as pending, and it opens only when an update has added it and
    // open_room_by_key runs.
    EXPECT_TRUE(h.shell.nav.sidebar.kept_visible.contains(key("!gita:x")));
    EXPECT_EQ(h.shell.nav.pending_open_room, key("!gita:x")) << "opened once the list has it";
    apply_room_updated(h.shell.nav.sidebar, testrooms::joined_room(account, "!gita:x", "Gita"));
    EXPECT_TRUE(open_room_by_key(h.shell.nav));
    EXPECT_EQ(h.shell.nav.open_room, key("!gita:x"));

    // An answer after Escape finds no dialog and opens nothing.
    open_new_room_dialog(h.shell, NewRoomMode::chat);
    h.type(0, "@zed:x");
    ASSERT_TRUE(submit_new_room_dialog(h.shell));
    const std::uint64_t third = *h.dialog().awaiting;
    // Escape comes before any pass has sent the request. The answer names "!a:x", a room that the
    // sidebar does have, so an open room that stays "!gita:x" shows that the answer was dropped.
    EXPECT_TRUE(new_room_key_down(h.shell, "escape", false, {}).closed);
    h.answer(res::RoomReady{key("!a:x"), third});
    EXPECT_FALSE(h.shell.new_room);
    EXPECT_EQ(h.shell.nav.open_room, key("!gita:x"));
}

TEST(NewRoomDialogShell, SearchSnapshotsApplyOnlyToTheSearchOfThisDialog) {
    Harness h;
    const res::UserResults found{results({user("@anna:x", "Anna")}), 1};
    open_new_room_dialog(h.shell, NewRoomMode::chat);
    EXPECT_FALSE(h.dialog().lookup.scope_offered);
    h.answer(found);
    // The dialog has sent no query yet, so even a snapshot with users is ignored. The same
    // snapshot is accepted further down, once "an" has gone out.
    EXPECT_TRUE(new_room_hits(h.dialog().lookup).empty())
        << "news of a search this dialog never asked for";

    h.type(0, "an");
    h.pass();
    auto out = h.sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::get<cmd::SearchUsers>(out[0]).query, "an");
    h.answer(found);
    EXPECT_EQ(new_room_hits(h.dialog().lookup).size(), 1u);
    EXPECT_TRUE(h.dialog().lookup.scope_offered);

    // The scope is part of the query: a new scope goes out.
    EXPECT_TRUE(set_new_room_scope(h.shell, engine::UserSearchScope::all_servers));
    h.pass();
    out = h.sent();
    // The text is still "an". A search is skipped as a repeat only when text and scope both match
    // the last one sent.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::get<cmd::SearchUsers>(out[0]).scope, engine::UserSearchScope::all_servers);

    // Busy: snapshots are dropped.
    ASSERT_TRUE(submit_new_room_dialog(h.shell));
    h.answer(res::UserResults{st::Failed{}, 1});
    EXPECT_EQ(user_lookup_status_text(h.dialog().lookup), "");

    // Reopening sends the same query again, so the engine answers the new dialog.
    open_new_room_dialog(h.shell, NewRoomMode::chat);
    // Empties the channel of what the earlier dialog sent, so that the count below covers only the
    // new one.
    h.sent();
    h.type(0, "an");
    h.pass();
    out = h.sent();
    // The text equals the earlier dialog's query, yet it goes out: what was last sent does not
    // carry over to a new dialog. Otherwise the new one would wait for results that never come.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::get<cmd::SearchUsers>(out[0]).query, "an");
}

TEST(NewRoomDialogShell, OpeningClosesTheDrawerAndReplacesTheDialog) {
    Harness h;
    // The drawer has to be open first, or the check after opening the dialog would prove nothing.
    ASSERT_TRUE(set_menu_open(h.shell, true));
    open_new_room_dialog(h.shell, NewRoomMode::room);
    EXPECT_FALSE(h.shell.menu.open);
    h.type(0, "Orto");
    ASSERT_TRUE(submit_new_room_dialog(h.shell));
    // Copied as a number, because the next opening replaces the dialog it comes from.
    const std::uint64_t serial = h.dialog().serial;
    open_new_room_dialog(h.shell, NewRoomMode::room);
    // Both dialogs have the same mode, so the serial is what tells them apart; fields made for the
    // old one must not be reused.
    EXPECT_NE(h.dialog().serial, serial) << "new fields";
    EXPECT_EQ(h.dialog().fields, (std::vector<std::string>{"", ""}));
    EXPECT_FALSE(h.dialog().busy) << "the request in flight is forgotten";
    // With no number awaited, the answer to the first request matches nothing when it arrives and
    // cannot act on this dialog.
    EXPECT_FALSE(h.dialog().awaiting);
}

} // namespace
} // namespace pomeli
