// The room edit dialog's model: what a save sends for each edit, the failure lines, the image
// button's label, the keys of its focus cycle, and the shell's operations over real engine
// channels, with answers that arrive late for a dialog that has gone or been replaced.
#include "dezazo-rurodir/src/app/shell_room_edit.hpp"

#include "dezazo-rurodir/src/app/shell_commands.hpp"
#include "dezazo-rurodir/src/panels/room_edit.hpp"

#include "dezazo-rurodir/tests/support/linked_shell.hpp"
#include "dezazo-rurodir/tests/support/room_summaries.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pomeli {
namespace {

namespace cmd = engine::command;
namespace res = engine::command_result;
using engine::OperationFailure;

constexpr AccountId account = 4;

RoomKey key(std::string id) {
    return RoomKey{std::move(id), account};
}

// Each field is trimmed and compared with the trimmed value the dialog opened with, and only a
// difference goes into the command. "  Cucina\t" trims to "Cucina", equals the room's name and
// sends nothing, while " Sala " sends "Sala".
TEST(RoomEditCommand, SendsOnlyWhatDiffersFromTheRoomOnceTrimmed) {
    struct Case {
        std::string_view name;
        std::string_view initial_name;
        std::string_view initial_topic;
        std::string_view name_text;
        std::string_view topic_text;
        std::optional<std::string> avatar;
        bool sends;
        // No value means that the command leaves the name alone, and "" means that it clears the
        // name. The two must not be mixed up, or saving a topic would wipe the name; want_topic
        // follows the same rule.
        std::optional<std::string> want_name;
        std::optional<std::string> want_topic;
    };
    const Case cases[] = {
        {"nothing edited", "Cucina", "Pentole", "Cucina", "Pentole", {}, false, {}, {}},
        {"spaces around the current name", "Cucina", "", "  Cucina\t", "", {}, false, {}, {}},
        {"other Unicode spaces around it",
         "Cucina",
         "",
         "\u00A0Cucina\u3000",
         "",
         {},
         false,
         {},
         {}},
        {"a new name, trimmed", "Cucina", "", " Sala ", "", {}, true, "Sala", {}},
        {"the name cleared", "Cucina", "", "", "", {}, true, "", {}},
        {"a room without a name left without one", "", "Pentole", "", "Pentole", {}, false, {}, {}},
        {"the topic cleared", "Cucina", "Pentole", "Cucina", "", {}, true, {}, ""},
        {"a topic where there was none",
         "Cucina",
         "",
         "Cucina",
         "Pentole",
         {},
         true,
         {},
         "Pentole"},
        // A room whose name has spaces at its ends is not renamed by a save of something else.
        {"a padded name left as it was", " Cucina ", "", " Cucina ", "", {}, false, {}, {}},
        {"only the topic of a padded name",
         " Cucina ",
         " vecchio ",
         " Cucina ",
         "nuovo",
         {},
         true,
         {},
         "nuovo"},
        {"a padded topic left as it was",
         "Cucina",
         "\tPentole ",
         "Cucina",
         "Pentole",
         {},
         false,
         {},
         {}},
        {"only an image", "Cucina", "Pentole", "Cucina", "Pentole", "/tmp/foto.png", true, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RoomEditState state;
        state.room = key("!a:x");
        state.initial_name = c.initial_name;
        state.initial_topic = c.initial_topic;
        if (c.avatar)
            state.avatar = *c.avatar;
        const auto command = edit_room_command(state, c.name_text, c.topic_text);
        // Stops the test on a mismatch, because the lines below dereference the command. When both
        // sides are false there is nothing more to compare and the loop moves on.
        ASSERT_EQ(command.has_value(), c.sends);
        if (!command)
            continue;
        EXPECT_EQ(command->room, key("!a:x"));
        EXPECT_EQ(command->name, c.want_name);
        EXPECT_EQ(command->topic, c.want_topic);
        EXPECT_EQ(command->avatar, c.avatar);
    }
}

TEST(RoomEditFailureText, NamesEachFailureByItsCode) {
    struct Case {
        OperationFailure status;
        std::string_view name_text;
        std::string_view initial_name;
        std::string_view want;
    };
    // The code invalid_input covers two causes, told apart by the name. A blank field where the
    // room had a name, "" against "Cucina", means a missing name. If the room's name was blank
    // too, as with "" against "  ", the name was not edited and the image is to blame. Codes other
    // than forbidden and invalid_input share the connection line.
    const Case cases[] = {
        {OperationFailure::forbidden, "Sala", "Cucina", "Non consentito dal server"},
        {OperationFailure::invalid_input, "", "Cucina", "Nome mancante"},
        {OperationFailure::invalid_input, "   ", "Cucina", "Nome mancante"},
        {OperationFailure::invalid_input, "Sala", "Cucina", "Immagine non valida"},
        {OperationFailure::invalid_input, "", "", "Immagine non valida"},
        {OperationFailure::invalid_input, "", "  ", "Immagine non valida"},
        {OperationFailure::not_found, "Sala", "Cucina", "Connessione non riuscita"},
        {OperationFailure::other, "Sala", "Cucina", "Connessione non riuscita"},
        {OperationFailure::wrong_account, "", "Cucina", "Connessione non riuscita"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.want) + " for \"" + std::string(c.name_text) + "\"");
        EXPECT_EQ(room_edit_failure_text(c.status, c.name_text, c.initial_name), c.want);
    }
}

TEST(RoomEditAvatarLabel, ShowsTheChosenFileNameOrImmagine) {
    struct Case {
        std::optional<std::filesystem::path> avatar;
        std::string_view want;
    };
    // A path that ends in a slash has no file name, so it falls back to the word used for no
    // image. File names on Linux are bytes and need not be UTF-8: the stray 0xFF becomes U+FFFD,
    // so that the label is still valid text.
    const Case cases[] = {
        {std::nullopt, "Immagine"},
        {std::filesystem::path("/home/anna/foto.png"), "foto.png"},
        {std::filesystem::path("/home/anna/"), "Immagine"},
        {std::filesystem::path("/home/anna/f\xFF"
                               "to.png"),
         "f\uFFFDto.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.avatar ? c.avatar->string() : "none");
        EXPECT_EQ(room_edit_avatar_label(c.avatar), c.want);
    }
}

TEST(RoomEditKeys, FollowTheFocusCycle) {
    using Stop = RoomEditStop;
    using Action = RoomEditKeyAction;
    struct Case {
        std::string_view name;
        std::optional<Stop> focused;
        std::string_view key;
        bool shift;
        RoomEditKey want;
    };
    // Tab runs name, topic, image, cancel, save and back to the name, and shift reverses it. With
    // nothing focused it behaves as if the name had focus: forward gives the topic, backward gives
    // save. Space in a field is not handled, so that it reaches the field as typing, whereas enter
    // in a field saves.
    const Case cases[] = {
        {"escape in a field", Stop::topic, "escape", false, {Action::cancel}},
        {"escape on nothing", std::nullopt, "escape", false, {Action::cancel}},
        {"enter in the topic saves", Stop::topic, "enter", false, {Action::submit}},
        {"enter on save", Stop::submit, "enter", false, {Action::submit}},
        {"enter on cancel", Stop::cancel, "enter", false, {Action::cancel}},
        {"enter on the image", Stop::avatar, "enter", false, {Action::pick_avatar}},
        {"space in a field types", Stop::topic, "space", false, {Action::not_handled}},
        {"space on nothing", std::nullopt, "space", false, {Action::not_handled}},
        {"space on save", Stop::submit, "space", false, {Action::submit}},
        {"space on cancel", Stop::cancel, "space", false, {Action::cancel}},
        {"space on the image", Stop::avatar, "space", false, {Action::pick_avatar}},
        {"tab from the name", Stop::name, "tab", false, {Action::move_focus, Stop::topic}},
        {"tab from the image", Stop::avatar, "tab", false, {Action::move_focus, Stop::cancel}},
        {"tab from save wraps", Stop::submit, "tab", false, {Action::move_focus, Stop::name}},
        {"shift+tab from the name wraps",
         Stop::name,
         "tab",
         true,
         {Action::move_focus, Stop::submit}},
        {"shift+tab from cancel", Stop::cancel, "tab", true, {Action::move_focus, Stop::avatar}},
        {"tab from nothing", std::nullopt, "tab", false, {Action::move_focus, Stop::topic}},
        {"shift+tab from nothing", std::nullopt, "tab", true, {Action::move_focus, Stop::submit}},
        {"another key", Stop::submit, "a", false, {Action::not_handled}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(room_edit_key(c.focused, c.key, c.shift), c.want);
    }
}

// A signed-in shell with rooms "!a:x" (selected, with a topic), "!b:x" and the invitation
// "!i:x", and the worker's ends of its command channel.
struct Harness : testshell::LinkedShell {
    // Only "!a:x" has a topic, so opening on "!b:x" covers the room without one. The invitation is
    // there to be selected and refused.
    Harness() : LinkedShell(account) {
        auto a = testrooms::joined_room(account, "!a:x", "Cucina");
        a.topic = "Pentole";
        apply_room_updated(shell.nav.sidebar, a);
        apply_room_updated(shell.nav.sidebar, testrooms::joined_room(account, "!b:x", "Sala"));
        auto invite = testrooms::joined_room(account, "!i:x", "Invito");
        invite.is_invite = true;
        apply_room_updated(shell.nav.sidebar, invite);
        select("!a:x");
    }

    // Opens the room as well as selecting it, as a user's click would; the dialog itself goes by
    // the selection.
    void select(const std::string& id) {
        select_room(shell.nav.sidebar, key(id));
        open_selected_room(shell.nav);
    }

    // The edits the pass sent to the worker.
    std::vector<cmd::EditRoom> sent_edits() {
        (void)pump_pass(shell, {});
        // The pass before this line moves the waiting command into the channel. The loop then
        // empties the channel and keeps just the edits, so commands of other kinds are dropped
        // here and cannot turn up in a later call.
        std::vector<cmd::EditRoom> out;
        while (auto command = commands.try_recv())
            if (auto* edit = std::get_if<cmd::EditRoom>(&*command))
                out.push_back(*edit);
        return out;
    }

    // The worker's answer to `edit`, applied by a pass.
    void answer(const cmd::EditRoom& edit, OperationFailure outcome) {
        // The answer carries the number of the edit it belongs to, which is what the shell uses to
        // decide whether the open dialog is the one waiting for it.
        ASSERT_TRUE(results.try_send(res::RoomEdited{outcome, edit.request}));
        (void)pump_pass(shell, {});
    }

    // Valid only while a dialog is open; tests assert that first wherever an answer or a cancel
    // may have ended it.
    RoomEditState& dialog() { return *shell.room_edit.dialog; }
};

TEST(RoomEditShell, OpensOnTheSelectedJoinedRoomOnly) {
    Harness h;
    ASSERT_TRUE(open_room_edit(h.shell));
    EXPECT_EQ(h.dialog().room, key("!a:x"));
    EXPECT_EQ(h.dialog().initial_name, "Cucina");
    EXPECT_EQ(h.dialog().initial_topic, "Pentole");
    EXPECT_FALSE(h.dialog().busy);
    EXPECT_FALSE(h.dialog().status);
    EXPECT_FALSE(h.dialog().avatar);

    // Opening again replaces the dialog with a fresh one for the room now selected.
    const auto first = h.dialog().opening;
    h.dialog().avatar = "/tmp/foto.png";
    h.select("!b:x");
    ASSERT_TRUE(open_room_edit(h.shell));
    EXPECT_EQ(h.dialog().room, key("!b:x"));
    EXPECT_EQ(h.dialog().initial_topic, "") << "a room without a topic opens with an empty one";
    EXPECT_FALSE(h.dialog().avatar);
    // Each opening gets its own number, so work begun for an earlier dialog, such as a file
    // chooser, can be told from work for this one.
    EXPECT_NE(h.dialog().opening, first);

    // A name the field cannot hold opens as an empty field, and the dialog compares with that,
    // so a topic edit does not send the empty field as a new name.
    auto odd = testrooms::joined_room(account, "!c:x", "Riga\nspezzata");
    odd.topic = "Vecchio";
    apply_room_updated(h.shell.nav.sidebar, odd);
    h.select("!c:x");
    ASSERT_TRUE(open_room_edit(h.shell));
    EXPECT_EQ(h.dialog().initial_name, "");
    // Compared with "Riga\nspezzata" the empty field would look like a cleared name. The dialog
    // stored "" instead, so the name is unchanged and only "Nuovo" goes.
    const auto edit = edit_room_command(h.dialog(), "", "Nuovo");
    ASSERT_TRUE(edit);
    EXPECT_FALSE(edit->name);
    h.select("!b:x");
    ASSERT_TRUE(open_room_edit(h.shell));

    // An invitation or no selection leave the open dialog as it is.
    h.select("!i:x");
    // The refusal comes before anything is replaced, so the dialog on "!b:x" keeps its room and
    // its state.
    EXPECT_FALSE(open_room_edit(h.shell));
    EXPECT_EQ(h.dialog().room, key("!b:x"));
    // A second harness is needed because the first one has a dialog open; here the test must show
    // that none is created.
    Harness empty;
    empty.shell.nav.sidebar.selected_index.reset();
    EXPECT_FALSE(open_room_edit(empty.shell));
    EXPECT_FALSE(empty.shell.room_edit.dialog);
}

TEST(RoomEditShell, ASaveSendsOneNumberedCommandAndItsAnswerEndsTheDialog) {
    Harness h;
    ASSERT_TRUE(open_room_edit(h.shell));

    // Nothing changed: nothing goes and the dialog stays as it was.
    EXPECT_FALSE(submit_room_edit(h.shell, "Cucina ", "Pentole"));
    EXPECT_FALSE(h.dialog().busy);
    EXPECT_TRUE(h.sent_edits().empty());

    // Another command waiting for the channel keeps the save from starting.
    h.shell.active.pending_command = cmd::FetchProfile{"@b:x"};
    // The topic does differ this time, so the refusal is due to the taken slot alone. The dialog
    // must not turn busy, as no answer would come for a save that never started.
    EXPECT_FALSE(submit_room_edit(h.shell, "Cucina", "Padelle"));
    EXPECT_FALSE(h.dialog().busy);
    (void)h.sent_edits();

    // The pass just before has sent the waiting command and freed the slot, so the same edit that
    // was refused now goes through.
    ASSERT_TRUE(submit_room_edit(h.shell, "Cucina", "Padelle"));
    EXPECT_TRUE(h.dialog().busy);
    EXPECT_FALSE(h.dialog().fields_enabled);
    // A second click while busy does nothing.
    EXPECT_FALSE(submit_room_edit(h.shell, "Cucina", "Piatti"));
    const auto sent = h.sent_edits();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].room, key("!a:x"));
    EXPECT_FALSE(sent[0].name) << "only the topic was edited";
    EXPECT_EQ(sent[0].topic, "Padelle");
    // The dialog remembers the number of the save it waits for; the command carries the same one
    // so that the answer can bring it back.
    EXPECT_EQ(sent[0].request, h.dialog().request);

    // A failure keeps the dialog with its line and editable fields; a retry compares against
    // the values the dialog opened with and gets a new number.
    h.answer(sent[0], OperationFailure::forbidden);
    ASSERT_TRUE(h.shell.room_edit.dialog);
    EXPECT_FALSE(h.dialog().busy);
    EXPECT_EQ(h.dialog().status, OperationFailure::forbidden);
    EXPECT_TRUE(h.dialog().fields_enabled);
    // The opening values survive a failed save. If they took over the sent topic, "Padelle" would
    // equal "Padelle" on the retry and nothing would be sent.
    EXPECT_EQ(h.dialog().initial_topic, "Pentole");
    ASSERT_TRUE(submit_room_edit(h.shell, "Cucina", "Padelle"));
    EXPECT_FALSE(h.dialog().status) << "a new save clears the old failure";
    const auto retry = h.sent_edits();
    ASSERT_EQ(retry.size(), 1u);
    // With the same number the late answer to the first save could not be told from the answer to
    // the retry, and would close the dialog too soon.
    EXPECT_NE(retry[0].request, sent[0].request);

    // The first request's answer, late, is not the retry's.
    h.answer(sent[0], OperationFailure::done);
    ASSERT_TRUE(h.shell.room_edit.dialog);
    EXPECT_TRUE(h.dialog().busy);
    // Only the answer with the current number, and a successful one, closes the dialog; a failure
    // would have left it open with its status.
    h.answer(retry[0], OperationFailure::done);
    EXPECT_FALSE(h.shell.room_edit.dialog);
}

TEST(RoomEditShell, ALateAnswerNeverEndsAnotherRoomsDialog) {
    Harness h;
    ASSERT_TRUE(open_room_edit(h.shell));
    // Changes the name and leaves the topic as the room has it, so the command carries just the
    // name.
    ASSERT_TRUE(submit_room_edit(h.shell, "Dispensa", "Pentole"));
    const auto first = h.sent_edits();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].name, "Dispensa");

    // Cancelled while busy, then a dialog on another room saves in its turn.
    cancel_room_edit(h.shell);
    // Cancelling does not wait for the worker: the dialog goes at once although its command has
    // already been sent, and the answer will still arrive.
    EXPECT_FALSE(h.shell.room_edit.dialog);
    h.select("!b:x");
    ASSERT_TRUE(open_room_edit(h.shell));
    // "Salotto" replaces "Sala", while the empty topic equals the one the dialog opened with, so
    // the name alone makes this save worth sending.
    ASSERT_TRUE(submit_room_edit(h.shell, "Salotto", ""));
    const auto second = h.sent_edits();
    ASSERT_EQ(second.size(), 1u);

    // The cancelled dialog's answers, success or failure, leave the new dialog waiting.
    for (const auto outcome : {OperationFailure::done, OperationFailure::forbidden}) {
        // Both outcomes are tried because each could do its own harm: a success could close the
        // new dialog, and a failure could show its line there and make the fields editable
        // mid-save.
        h.answer(first[0], outcome);
        ASSERT_TRUE(h.shell.room_edit.dialog);
        EXPECT_EQ(h.dialog().room, key("!b:x"));
        EXPECT_TRUE(h.dialog().busy);
        EXPECT_FALSE(h.dialog().status);
    }
    // The dialog's own answer still works after the two strays: it is matched by number and its
    // failure is shown.
    h.answer(second[0], OperationFailure::invalid_input);
    EXPECT_EQ(h.dialog().status, OperationFailure::invalid_input);
}

TEST(RoomEditShell, AClosedChannelOrNoWorkerEndsTheSaveWithAFailure) {
    {
        SCOPED_TRACE("the worker went");
        Harness h;
        ASSERT_TRUE(open_room_edit(h.shell));
        // Replacing the receiving end closes the channel while the shell still holds its sender.
        h.commands = {};
        // Succeeds because it only queues the command. The closed channel is noticed by the pass
        // that follows, which has to end the save itself, since no worker is left to answer.
        ASSERT_TRUE(submit_room_edit(h.shell, "Sala", "Pentole"));
        (void)pump_pass(h.shell, {});
        ASSERT_TRUE(h.shell.room_edit.dialog);
        EXPECT_FALSE(h.dialog().busy);
        // This code stands for the lost connection here, and the failure text shows it as
        // "Connessione non riuscita".
        EXPECT_EQ(h.dialog().status, OperationFailure::not_found);
        EXPECT_TRUE(h.dialog().fields_enabled);
    }
    {
        SCOPED_TRACE("no worker at all");
        Harness h;
        h.shell.active.link.commands.reset();
        ASSERT_TRUE(open_room_edit(h.shell));
        // Without a sender there is nothing to queue for, so the save starts and fails within this
        // one call. The checks below run without a pass.
        ASSERT_TRUE(submit_room_edit(h.shell, "Sala", "Pentole"));
        EXPECT_FALSE(h.dialog().busy) << "no answer would ever end it";
        EXPECT_EQ(h.dialog().status, OperationFailure::not_found);
    }
}

TEST(RoomEditShell, TheChosenImageReachesOnlyTheDialogThatAskedForIt) {
    Harness h;
    ASSERT_TRUE(open_room_edit(h.shell));
    const auto opening = h.dialog().opening;
    // The chooser answers with a list, but a room has one image: the first path is taken and the
    // rest are ignored. The number passed along must be that of the open dialog.
    ASSERT_TRUE(set_room_edit_avatar(h.shell, opening, {"/tmp/uno.png", "/tmp/due.png"}));
    EXPECT_EQ(h.dialog().avatar, std::filesystem::path("/tmp/uno.png"));
    ASSERT_TRUE(set_room_edit_avatar(h.shell, opening, {}));
    EXPECT_FALSE(h.dialog().avatar) << "an empty choice clears it";

    // An image alone is a change worth sending.
    ASSERT_TRUE(set_room_edit_avatar(h.shell, opening, {"/tmp/uno.png"}));
    // Name and topic are passed as the dialog opened with them, so the image is the only reason
    // for a command to exist.
    ASSERT_TRUE(submit_room_edit(h.shell, "Cucina", "Pentole"));
    const auto sent = h.sent_edits();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].avatar, "/tmp/uno.png");
    EXPECT_FALSE(sent[0].name);
    EXPECT_FALSE(sent[0].topic);

    // A chooser that answers after its dialog closed, or after another opened, changes nothing.
    cancel_room_edit(h.shell);
    EXPECT_FALSE(set_room_edit_avatar(h.shell, opening, {"/tmp/tre.png"}));
    ASSERT_TRUE(open_room_edit(h.shell));
    // The new dialog is on the same room as the cancelled one, so comparing rooms would let the
    // old choice through; only the opening number keeps it out.
    EXPECT_FALSE(set_room_edit_avatar(h.shell, opening, {"/tmp/tre.png"}));
    EXPECT_FALSE(h.dialog().avatar);
}

} // namespace
} // namespace pomeli
