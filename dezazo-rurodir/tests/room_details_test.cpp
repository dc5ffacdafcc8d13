// The room details panel's model: its texts, the room information of the selection, the member
// list's answers and the panel and profile switches.
#include "dezazo-rurodir/src/app/room_details_actions.hpp"

#include "dezazo-rurodir/src/app/settings_actions.hpp"
#include "dezazo-rurodir/src/app/shell_commands.hpp"

#include "dezazo-rurodir/tests/support/room_summaries.hpp"

#include <gtest/gtest.h>

namespace pomeli {
namespace {

namespace res = engine::command_result;
using engine::OperationFailure;

// Shared by the shell's launch, the room summaries and the keys below, so that a key made here
// equals the key of a room added to the sidebar.
constexpr AccountId account = 3;

RoomKey key(std::string id) {
    return RoomKey{std::move(id), account};
}

// A signed-in shell with the joined rooms "!a:x" (opened) and "!b:x" and the invitation "!i:x".
Shell signed_in_shell() {
    ShellLaunch launch;
    launch.has_account = true;
    launch.account_id = account;
    Shell shell = new_shell(launch, {});
    for (const char* id : {"!a:x", "!b:x"})
        apply_room_updated(shell.nav.sidebar, testrooms::joined_room(account, id, id));
    RoomSummary invite = testrooms::joined_room(account, "!i:x", "Invito");
    invite.is_invite = true;
    apply_room_updated(shell.nav.sidebar, invite);
    // Selecting and opening are separate steps: this moves the sidebar's selection, and
    // open_selected_room then makes it the chat column's room. Tests that call only select_room
    // leave "!a:x" open while another room is selected.
    select_room(shell.nav.sidebar, key("!a:x"));
    open_selected_room(shell.nav);
    // Settles the shell on "!a:x", so that a later sync_timeline with the same room open is no
    // change of room; the panel tests depend on that starting point.
    sync_timeline(shell);
    return shell;
}

// Starts from a fresh summary on each call, so changes do not add up: a field set by one call is
// back at joined_room's value in the next unless that call sets it again. The summary keeps the ID
// "!a:x", so the update lands on the existing room and the selection stays valid.
void update_room(Shell& shell, const std::function<void(RoomSummary&)>& change) {
    RoomSummary summary = testrooms::joined_room(account, "!a:x", "!a:x");
    change(summary);
    apply_room_updated(shell.nav.sidebar, summary);
}

// The state is a small number, not a flag: 0 is off, 1 is on, and any other value must read as
// unconfirmed. The cases 3 and 255 pin that fallback, so an unknown state is never shown as
// encrypted or as plain.
TEST(RoomDetailsTexts, EncryptionReadsActiveOnlyForTheEncryptedState) {
    struct Case {
        std::uint8_t state;
        std::string_view want;
    };
    constexpr Case cases[] = {
        {0, "Cifratura E2EE non attiva"},
        {1, "Cifratura E2EE attiva"},
        {2, "Cifratura non confermata dallo stato SDK"},
        {3, "Cifratura non confermata dallo stato SDK"},
        {255, "Cifratura non confermata dallo stato SDK"},
    };
    for (const auto& c : cases) {
        // Without the cast the trace would print the uint8_t as a character, which is unreadable
        // for values such as 0 or 1.
        SCOPED_TRACE(static_cast<int>(c.state));
        EXPECT_EQ(encryption_text(c.state), c.want);
    }
    RoomSummary summary;
    // A summary starts with no encryption answer at all, and that absence maps to 2. Treating it
    // as false would tell the user that encryption is off before it is known.
    EXPECT_EQ(encryption_state(summary), 2) << "not settled yet";
    summary.encrypted = true;
    EXPECT_EQ(encryption_state(summary), 1);
    summary.encrypted = false;
    EXPECT_EQ(encryption_state(summary), 0);
}

TEST(RoomDetailsTexts, MemberCountTakesTheSingularOnlyForOne) {
    EXPECT_EQ(member_count_text(0), "0 membri");
    EXPECT_EQ(member_count_text(1), "1 membro");
    EXPECT_EQ(member_count_text(2), "2 membri");
    // The largest 64-bit count catches a narrowing or a signed conversion on the way to the text;
    // read as a signed number it would come out as -1.
    EXPECT_EQ(member_count_text(18446744073709551615ull), "18446744073709551615 membri");
}

TEST(RoomDetailsTexts, NamesCollapseEveryRunOfWhiteSpace) {
    struct Case {
        std::string_view name;
        std::string_view input;
        std::string_view want;
    };
    // The no-break and ideographic spaces take two and three bytes in UTF-8, so the text has to be
    // read by code point: a test of single bytes for ASCII spaces would leave them in. The last
    // case checks that other multi-byte letters pass through whole.
    constexpr Case cases[] = {
        {"tab and line break", "Gita\tal\nlago", "Gita al lago"},
        {"double spaces and ends", "  Gita  al   lago \r\n", "Gita al lago"},
        {"spaces only", " \t\n ", ""},
        {"empty", "", ""},
        {"no-break and ideographic spaces", "Gita\u00A0al\u3000lago", "Gita al lago"},
        {"other letters kept", "Caff\u00E8 \u00B7 bar", "Caff\u00E8 \u00B7 bar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(normalise_name(c.input), c.want);
    }
}

TEST(RoomDetailsTexts, AvatarInitialSkipsAtSignsAndUpperCasesFully) {
    struct Case {
        std::string_view name;
        std::string_view input;
        std::string_view want;
    };
    // The initial is not always one character or one byte: a sharp s upper-cases to the two
    // letters "SS", and the emoji is a single code point of four UTF-8 bytes that must not be cut.
    // A name of at signs alone leaves nothing after skipping, hence the empty string.
    constexpr Case cases[] = {
        {"user ID", "@alice:example.org", "A"},
        {"sharp s", "\u00DFanne", "SS"},
        {"accented", "\u00E9lodie", "\u00C9"},
        {"two at signs", "@@", ""},
        {"empty", "", ""},
        {"digit", "42", "4"},
        {"outside the basic plane", "\U0001F600 ciao", "\U0001F600"},
        {"already upper", "Bruno", "B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(avatar_initial(c.input), c.want);
    }
}

TEST(RoomDetailsInfoTest, DescribesTheSelectedRoomAndNothingForAnInvitationOrNoSelection) {
    Shell shell = signed_in_shell();
    update_room(shell, [](RoomSummary& s) {
        s.name = "Gita\n al  lago";
        s.joined_members = 1;
        s.topic = "Domenica";
        s.encrypted = true;
    });
    auto info = room_details_info(shell);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->room, key("!a:x"));
    EXPECT_EQ(info->name, "Gita al lago");
    EXPECT_EQ(info->count_text, "1 membro");
    EXPECT_EQ(info->topic, "Domenica");
    EXPECT_EQ(info->encryption_text, "Cifratura E2EE attiva");

    // The fresh summary also puts the name, the count and the encryption back, so from here on
    // only the topic is looked at. The topic is optional: "" and no value have to stay apart all
    // the way to the panel.
    update_room(shell, [](RoomSummary& s) { s.topic = ""; });
    EXPECT_EQ(room_details_info(shell)->topic, "") << "an empty topic is not a missing one";
    update_room(shell, [](RoomSummary& s) { s.topic.reset(); });
    EXPECT_EQ(room_details_info(shell)->topic, std::nullopt);

    // Only the selection moves here; "!a:x" is still the open room. An empty result therefore
    // shows that the information follows the selection.
    select_room(shell.nav.sidebar, key("!i:x"));
    EXPECT_FALSE(room_details_info(shell));
    EXPECT_FALSE(room_id_to_copy(shell)) << "an invitation's ID is not copied";
    shell.nav.sidebar.selected_index.reset();
    EXPECT_FALSE(room_details_info(shell));
    EXPECT_FALSE(room_id_to_copy(shell));
    select_room(shell.nav.sidebar, key("!b:x"));
    EXPECT_EQ(room_id_to_copy(shell), "!b:x") << "the selection's, not the chat column's";
}

TEST(RoomDetailsInfoTest, TheDeletedMessagesButtonFollowsTheRoomOnceItHasItsOwnChoice) {
    Shell shell = signed_in_shell();
    shell.settings.hide_deleted = true;
    EXPECT_EQ(room_details_info(shell)->redacted_button, "Mostra messaggi eliminati");
    // With no choice of its own the room follows the setting, so deleted messages are hidden and
    // the button offers to show them. The toggle stores the opposite of what is in effect, shown,
    // and the label turns to hiding.
    toggle_room_hide_deleted(shell);
    EXPECT_EQ(room_details_info(shell)->redacted_button, "Nascondi messaggi eliminati");
    // Both values of the setting are tried because one of them would agree with the room's choice
    // by chance; an unchanged label under both proves that the choice wins.
    for (const bool setting : {false, true}) {
        shell.settings.hide_deleted = setting;
        EXPECT_EQ(room_details_info(shell)->redacted_button, "Nascondi messaggi eliminati");
    }

    EXPECT_EQ(room_details_info(shell)->status_button, "Nascondi messaggi di stato");
    toggle_room_hide_status(shell);
    EXPECT_EQ(room_details_info(shell)->status_button, "Mostra messaggi di stato");
}

// Builds the worker's answer from either a list or a failure code, so the same helper serves the
// loaded and the failed cases.
res::MemberList member_list(std::string room, engine::OrCode<std::vector<engine::UserEntry>> m) {
    return res::MemberList{std::nullopt, key(std::move(room)), std::move(m)};
}

TEST(RoomDetailsMembers, AnAnswerReplacesTheOpenRoomsListAndAnotherRoomsIsDropped) {
    Shell shell = signed_in_shell();
    EXPECT_TRUE(open_room_members(shell).empty());
    const std::vector<engine::UserEntry> two = {
        {"@anna:x", "Anna", "mxc://x/a"},
        {"@bruno:x", std::nullopt, std::nullopt},
    };
    EXPECT_TRUE(apply_member_list(shell, member_list("!a:x", two)));
    ASSERT_EQ(open_room_members(shell).size(), 2u);
    EXPECT_EQ(open_room_members(shell)[0], (RoomMember{"@anna:x", "Anna", "mxc://x/a"}));
    EXPECT_EQ(open_room_members(shell)[1].display_name, "@bruno:x") << "named by its user ID";

    EXPECT_FALSE(apply_member_list(shell, member_list("!b:x", {{{"@carla:x", "Carla", {}}}})))
        << "a late answer for a room no longer open";
    EXPECT_EQ(open_room_members(shell).size(), 2u);

    // The return value tells whether the answer was taken for the open room, not whether the load
    // succeeded, so a failure also returns true.
    EXPECT_TRUE(
        apply_member_list(shell, member_list("!a:x", std::unexpected(OperationFailure::other))));
    EXPECT_TRUE(open_room_members(shell).empty()) << "a failed load empties the list";

    // The list belongs to its room: once another room is open it is not shown for it.
    EXPECT_TRUE(apply_member_list(shell, member_list("!a:x", two)));
    select_room(shell.nav.sidebar, key("!b:x"));
    // This call gets only the navigation state and cannot clear the stored members, so the empty
    // result has to come from open_room_members comparing the list's room with the open one.
    open_selected_room(shell.nav);
    EXPECT_TRUE(open_room_members(shell).empty());
}

TEST(RoomDetailsPanel, TheKeyOpensOnlyOnAJoinedRoomAndOnlyWithoutOtherPanels) {
    Shell shell = signed_in_shell();
    // A profile left over from before must not greet the user when the panel opens; the toggle
    // resets it so that the panel starts on the room and its members.
    shell.member_profile = MemberProfile{MemberProfile::Kind::failed, "@anna:x", std::nullopt};
    EXPECT_TRUE(toggle_details_key(shell));
    EXPECT_TRUE(shell.nav.details_open);
    EXPECT_EQ(shell.member_profile.kind, MemberProfile::Kind::none);
    EXPECT_TRUE(toggle_details_key(shell));
    EXPECT_FALSE(shell.nav.details_open);

    select_room(shell.nav.sidebar, key("!i:x"));
    EXPECT_TRUE(toggle_details_key(shell)) << "the key is the panel's even when it opens nothing";
    EXPECT_FALSE(shell.nav.details_open);

    select_room(shell.nav.sidebar, key("!a:x"));
    // The return value says whether the key was consumed. Each blocking condition is set alone and
    // undone before the next, so each refusal has a single cause; with any of them the key is left
    // for others.
    shell.nav.notifications_open = true;
    EXPECT_FALSE(toggle_details_key(shell));
    shell.nav.notifications_open = false;
    shell.nav.devices_open = true;
    EXPECT_FALSE(toggle_details_key(shell));
    shell.nav.devices_open = false;
    shell.nav.has_account = false;
    EXPECT_FALSE(toggle_details_key(shell));
    EXPECT_FALSE(shell.nav.details_open);
}

TEST(RoomDetailsPanel, OpeningAnotherRoomClosesThePanel) {
    Shell shell = signed_in_shell();
    set_details_open(shell, true);
    sync_timeline(shell);
    EXPECT_TRUE(shell.nav.details_open) << "the same room keeps it open";
    select_room(shell.nav.sidebar, key("!b:x"));
    open_selected_room(shell.nav);
    sync_timeline(shell);
    EXPECT_FALSE(shell.nav.details_open);
}

TEST(RoomDetailsPanel, AProfileLeftWhileLoadingIgnoresItsLateAnswer) {
    Shell shell = signed_in_shell();
    // The request waits in the single pending_command slot, and a second one is refused while that
    // slot is taken. This is why the test empties it by hand before asking for the other member.
    ASSERT_TRUE(request_profile(shell, "@anna:x"));
    close_member_profile(shell);
    shell.active.pending_command.reset(); // the first request went to the worker
    ASSERT_TRUE(request_profile(shell, "@bruno:x"));
    // Answers are matched by user ID against the profile being waited for: "@anna:x" arrives while
    // "@bruno:x" is loading, so it is dropped and the state does not move.
    EXPECT_FALSE(apply_profile_result(
        shell, res::ProfileInfo{"@anna:x", engine::ProfileDetails{"@anna:x", "Anna", {}}}));
    EXPECT_EQ(shell.member_profile.kind, MemberProfile::Kind::loading);
    EXPECT_EQ(shell.member_profile.user_id, "@bruno:x");
    close_member_profile(shell);
    // The ID now matches the last request, but closing has set the kind to none, and an answer is
    // taken only while a profile is awaited.
    EXPECT_FALSE(apply_profile_result(
        shell, res::ProfileInfo{"@bruno:x", engine::ProfileDetails{"@bruno:x", "Bruno", {}}}))
        << "no profile waits any more";
    EXPECT_EQ(shell.member_profile.kind, MemberProfile::Kind::none);
}

} // namespace
} // namespace pomeli
