// The groups editor's model: names typed in the field, creating, renaming and deleting groups
// with and without rooms that carry them, the one-command rule, the answers, and the chips and
// rows its dialog lists.
#include "dezazo-rurodir/src/room_list/groups_editor.hpp"

#include "dezazo-rurodir/tests/support/room_summaries.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pomeli {
namespace {

namespace tag_change = engine::command::room_tag;
using Tags = std::vector<std::string>;

constexpr AccountId account = 4;

// Starts from the joined room that testrooms builds and overrides just the two things these tests
// vary: its tags and whether it is a space.
RoomSummary room(std::string id, std::string name, Tags tags, bool space = false) {
    RoomSummary summary = testrooms::joined_room(account, std::move(id), std::move(name));
    summary.tags = std::move(tags);
    summary.is_space = space;
    return summary;
}

// Cucina and Giardino are in "u.Casa"; Cantina is in no group.
Sidebar house() {
    // Two rooms share "u.Casa" so that renaming or deleting it concerns more than one room, and
    // Cucina also has a standard tag beside it. Cantina gives the toggle test a room that is not
    // yet in the group.
    Sidebar sidebar = new_sidebar(account);
    apply_room_updated(sidebar, room("!c:x", "Cucina", {"m.lowpriority", "u.Casa"}));
    apply_room_updated(sidebar, room("!g:x", "Giardino", {"u.Casa"}));
    apply_room_updated(sidebar, room("!v:x", "Cantina", {}));
    return sidebar;
}

// Leaves busy and failed at their defaults. The tests compare whole editors with ==, so a flag
// that an action sets or clears by mistake fails the comparison even where no line names it.
GroupsEditor editing(std::string group, Tags new_groups = {}) {
    GroupsEditor editor;
    editor.group = std::move(group);
    editor.new_groups = std::move(new_groups);
    return editor;
}

// Null both when nothing waits and when the waiting command is of another kind. The pointer looks
// into the optional itself, so it must not be used after pending is reset or filled again.
const engine::command::SetRoomTag* tag_command(const std::optional<engine::Command>& pending) {
    return pending ? std::get_if<engine::command::SetRoomTag>(&*pending) : nullptr;
}

TEST(GroupsEditor, TheNameFieldNamesAUserGroup) {
    struct Case {
        std::string_view name;
        std::string_view typed;
        std::optional<std::string> want;
    };
    // The name is trimmed at both ends and then gets "u." in front: "  Viaggi Estivi\t" becomes
    // "Viaggi Estivi" and then "u.Viaggi Estivi". The prefix is added even to "m.favourite", so no
    // typed name can turn into a standard tag. U+3000 and U+00A0 take several bytes in UTF-8, so a
    // trim that looks at single bytes would miss them.
    const Case cases[] = {
        {"plain name", "Lavoro", "u.Lavoro"},
        {"surrounding white space goes, case stays", "  Viaggi Estivi\t", "u.Viaggi Estivi"},
        {"Unicode white space counts too", "\u3000Casa\u00A0", "u.Casa"},
        {"inner runs of spaces are kept", "due  parole", "u.due  parole"},
        {"empty", "", std::nullopt},
        {"white space only", " \t\u2003 ", std::nullopt},
        {"a name that looks like a tag is still a name", "m.favourite", "u.m.favourite"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(group_name_tag(c.typed), c.want);
    }
}

TEST(GroupsEditor, CreatingPicksTheGroupAndListsItOnceWithoutSendingAnything) {
    GroupsEditor editor;
    EXPECT_EQ(editor.group, "m.favourite");
    // A blank name is refused before anything is touched, so the editor still equals a fresh one.
    EXPECT_FALSE(create_group(editor, "   "));
    EXPECT_EQ(editor, GroupsEditor{});

    EXPECT_TRUE(create_group(editor, " Lavoro "));
    EXPECT_TRUE(create_group(editor, "Viaggi"));
    // "u.Lavoro" is already listed, so this call picks it again and adds no second entry. The list
    // keeps the order of creation: Lavoro, then Viaggi.
    EXPECT_TRUE(create_group(editor, "Lavoro"));
    EXPECT_EQ(editor.group, "u.Lavoro");
    EXPECT_EQ(editor.new_groups, (Tags{"u.Lavoro", "u.Viaggi"}));
    EXPECT_FALSE(editor.busy);
}

TEST(GroupsEditor, Renaming) {
    struct Case {
        std::string_view name;
        GroupsEditor before;
        std::string_view typed;
        bool renamed;
        std::optional<tag_change::RenameGroup> sent;
        GroupsEditor after;
    };
    // Whether a rename stays local depends on the rooms in the sidebar. No room of house() carries
    // "u.Nuovo", so its entry is replaced where it stands, second after "u.Altro", and no command
    // is made. "u.Casa" is carried by Cucina and Giardino, so it needs a RenameGroup.
    const Case cases[] = {
        {"a group only made here is renamed locally", editing("u.Nuovo", {"u.Altro", "u.Nuovo"}),
         "Nuovissimo", true, std::nullopt, editing("u.Nuovissimo", {"u.Altro", "u.Nuovissimo"})},
        {"a group rooms carry is renamed on the server", editing("u.Casa"), " Dimora ", true,
         tag_change::RenameGroup{"u.Casa", "u.Dimora"},
         [] {
             // The editor moves to the new tag before the server answers. "u.Dimora" also enters
             // new_groups, because no room carries it yet and the chips would otherwise lack the
             // picked group until the rooms catch up.
             GroupsEditor e = editing("u.Dimora", {"u.Dimora"});
             e.busy = true;
             return e;
         }()},
        {"made here but carried by rooms meanwhile: the server renames it",
         editing("u.Casa", {"u.Casa"}), "Dimora", true,
         tag_change::RenameGroup{"u.Casa", "u.Dimora"},
         [] {
             // Being in new_groups does not make a group local once rooms carry it. The old entry
             // is replaced, so "u.Casa" does not linger as a group made here.
             GroupsEditor e = editing("u.Dimora", {"u.Dimora"});
             e.busy = true;
             return e;
         }()},
        {"a standard tag keeps its name", editing("m.favourite"), "Preferiti", false, std::nullopt,
         editing("m.favourite")},
        {"the same name changes nothing", editing("u.Casa"), "Casa", false, std::nullopt,
         editing("u.Casa")},
        {"without a name nothing happens", editing("u.Casa"), "  ", false, std::nullopt,
         editing("u.Casa")},
    };
    // Const and shared by all cases: a rename leaves the rooms' tags alone here, so each case sees
    // the same rooms.
    const Sidebar sidebar = house();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GroupsEditor editor = c.before;
        std::optional<engine::Command> pending;
        EXPECT_EQ(rename_group(editor, c.typed, sidebar, pending), c.renamed);
        EXPECT_EQ(editor, c.after);
        const auto* sent = tag_command(pending);
        // Has to be fatal: the lines below read c.sent, which holds a value only if this check
        // passed.
        ASSERT_EQ(sent != nullptr, c.sent.has_value());
        if (sent) {
            const auto* rename = std::get_if<tag_change::RenameGroup>(&sent->change);
            ASSERT_NE(rename, nullptr);
            EXPECT_EQ(rename->old_tag, c.sent->old_tag);
            EXPECT_EQ(rename->new_tag, c.sent->new_tag);
        }
    }
}

TEST(GroupsEditor, Deleting) {
    struct Case {
        std::string_view name;
        GroupsEditor before;
        bool deleted;
        std::optional<std::string> sent;
        GroupsEditor after;
    };
    // After a deletion the pick falls back to "m.favourite", the group of a fresh editor. A
    // refused deletion keeps the pick as it was, even an empty one.
    const Case cases[] = {
        {"a group no room carries is only forgotten", editing("u.Vuoto", {"u.Vuoto"}), true,
         std::nullopt, editing("m.favourite")},
        {"a group rooms carry is taken off them on the server", editing("u.Casa"), true, "u.Casa",
         [] {
             // Busy is the one difference from a fresh editor: the deleted group is dropped from
             // the pick at once, while the rooms lose the tag later.
             GroupsEditor e;
             e.busy = true;
             return e;
         }()},
        {"favourites stay", editing("m.favourite"), false, std::nullopt, editing("m.favourite")},
        {"low priority stays", editing("m.lowpriority"), false, std::nullopt,
         editing("m.lowpriority")},
        {"no group picked", editing(""), false, std::nullopt, editing("")},
    };
    const Sidebar sidebar = house();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GroupsEditor editor = c.before;
        std::optional<engine::Command> pending;
        EXPECT_EQ(delete_group(editor, sidebar, pending), c.deleted);
        EXPECT_EQ(editor, c.after);
        const auto* sent = tag_command(pending);
        ASSERT_EQ(sent != nullptr, c.sent.has_value());
        if (sent) {
            const auto* removal = std::get_if<tag_change::DeleteGroup>(&sent->change);
            ASSERT_NE(removal, nullptr);
            EXPECT_EQ(removal->tag, *c.sent);
        }
    }
}

TEST(GroupsEditor, RoomTogglesSendOneTagCommandForThePickedGroup) {
    GroupsEditor editor = editing("u.Casa");
    std::optional<engine::Command> pending;
    // The caller says whether the room joins or leaves. The function gets no sidebar, so it cannot
    // look up the room's present tags itself.
    ASSERT_TRUE(toggle_group_room(editor, "!v:x", true, pending));
    const auto* sent = tag_command(pending);
    ASSERT_NE(sent, nullptr);
    const auto* change = std::get_if<tag_change::TagRoom>(&sent->change);
    ASSERT_NE(change, nullptr);
    EXPECT_EQ(change->tag, "u.Casa");
    EXPECT_EQ(change->room, "!v:x");
    EXPECT_EQ(change->add, 1);
    EXPECT_TRUE(editor.busy);

    // apply_tag_result does not get the slot, so the test empties it by hand. With the first
    // command still in it, the second toggle would be refused.
    pending.reset();
    // Set beforehand so that the success below has an old failure to clear.
    editor.failed = true;
    apply_tag_result(editor, engine::OperationFailure::done);
    EXPECT_FALSE(editor.busy);
    EXPECT_FALSE(editor.failed);
    ASSERT_TRUE(toggle_group_room(editor, "!c:x", false, pending));
    EXPECT_EQ(std::get<tag_change::TagRoom>(tag_command(pending)->change).add, 0);
    // A refusal ends the wait just as a success does, so the user can try again, but it leaves the
    // failure showing.
    apply_tag_result(editor, engine::OperationFailure::forbidden);
    EXPECT_FALSE(editor.busy);
    EXPECT_TRUE(editor.failed);
}

// While a command of the editor is on its way, or another command of the window waits, the
// actions that need one do nothing at all: no local change either.
TEST(GroupsEditor, ActionsThatNeedACommandWaitForTheSlot) {
    const Sidebar sidebar = house();
    const engine::Command other = engine::command::FetchProfile{"@bruno:x"};
    // Each round blocks the actions by one cause alone: first a busy editor with an empty slot,
    // then an idle editor with a filled slot. Either must be enough.
    for (const bool busy : {true, false}) {
        SCOPED_TRACE(busy ? "editor busy" : "another command waits");
        GroupsEditor editor = editing("u.Casa");
        editor.busy = busy;
        // An action that cleared the old failure before noticing it could not run would differ
        // from the copy taken next.
        editor.failed = true;
        const GroupsEditor before = editor;
        std::optional<engine::Command> pending;
        if (!busy)
            pending = other;
        EXPECT_FALSE(toggle_group_room(editor, "!v:x", true, pending));
        EXPECT_FALSE(rename_group(editor, "Dimora", sidebar, pending));
        EXPECT_FALSE(delete_group(editor, sidebar, pending));
        EXPECT_EQ(editor, before);
        // The slot stays as it was: empty in the busy round, and in the other round still holding
        // the profile request, not overwritten.
        EXPECT_EQ(pending.has_value(), !busy);
        if (pending) {
            EXPECT_TRUE(std::holds_alternative<engine::command::FetchProfile>(*pending));
        }
        // Creating needs no command.
        EXPECT_TRUE(create_group(editor, "Orto"));
    }
}

TEST(GroupsEditor, TheChipsStartWithTheStandardTagsAndListEachUserGroupOnce) {
    Sidebar sidebar = house();
    // A space's user group counts too, so "u.Zona" gets a chip, while "m.server_notice" is neither
    // a user group nor one of the two standard chips and is left out.
    apply_room_updated(sidebar, room("!s:x", "Quartiere", {"u.Zona", "m.server_notice"}, true));
    // "u.Casa" now comes from three rooms and from new_groups, yet must appear once. The bare "u."
    // counts as a user group with an empty name and sorts before the longer tags that begin with
    // it.
    apply_room_updated(sidebar, room("!o:x", "Orto", {"u.Casa", "u.Aperto", "u."}));
    GroupsEditor editor = editing("m.favourite", {"u.Casa", "u.Bozza"});
    EXPECT_EQ(
        groups_dialog_tags(sidebar, editor),
        (Tags{"m.favourite", "m.lowpriority", "u.", "u.Aperto", "u.Bozza", "u.Casa", "u.Zona"}));
    EXPECT_EQ(groups_dialog_tags(new_sidebar(account), GroupsEditor{}),
              (Tags{"m.favourite", "m.lowpriority"}));
}

// Lower-casing decides the first two places: by raw bytes "Cantina" would come before "bagno",
// since capitals sort before small letters. Albero would lead the list if spaces were not dropped.
TEST(GroupsEditor, TheRowsAreTheRoomsThatAreNotSpacesByLowerCasedName) {
    Sidebar sidebar = house();
    apply_room_updated(sidebar, room("!s:x", "Albero", {}, true));
    apply_room_updated(sidebar, room("!e:x", "èlite", {}));
    apply_room_updated(sidebar, room("!b:x", "bagno", {}));
    std::vector<std::string> names;
    for (const RoomEntry* entry : groups_dialog_rooms(sidebar))
        names.push_back(entry->summary.name);
    // Byte order of the lower-cased names: "è" sorts after every ASCII letter.
    EXPECT_EQ(names, (Tags{"bagno", "Cantina", "Cucina", "Giardino", "èlite"}));
    // Relies on the first entry being Cucina or Giardino, the two tagged rooms that house() adds
    // before the others. The tag is compared with its case, so "u.casa" is another group.
    EXPECT_TRUE(room_in_group(sidebar.rooms[0], "u.Casa"));
    EXPECT_FALSE(room_in_group(sidebar.rooms[0], "u.casa"));
}

} // namespace
} // namespace pomeli
