// The shell's side of the composer: the member list feeding its mentions and upload limit, its
// send event in the offline demonstration, and the composer following the opened room.
#include "dezazo-rurodir/src/app/shell.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pomeli {
namespace {

namespace res = engine::command_result;

engine::UserEntry entry(std::string user_id, std::optional<std::string> name) {
    return engine::UserEntry{std::move(user_id), std::move(name), std::nullopt};
}

TEST(ShellComposer, TheOpenRoomsMemberListFeedsTheComposer) {
    ShellLaunch launch;
    Shell shell = new_shell(launch, {});
    const RoomKey open = shell.composer.room;
    ASSERT_EQ(open, shell.nav.open_room);

    RoomKey other = open;
    other.room_id = "!altra:offline.pomeli.invalid";
    EXPECT_FALSE(apply_composer_members(
        shell, res::MemberList{1000, other, std::vector{entry("@a:x", "A")}}))
        << "another room's members are not this composer's";
    EXPECT_TRUE(shell.composer.members.empty());
    EXPECT_FALSE(shell.composer.upload_limit);

    EXPECT_TRUE(apply_composer_members(
        shell, res::MemberList{1000, open,
                               std::vector{entry("@anna:x", "Anna"), entry("@bruno:x", ""),
                                           entry("@carla:x", std::nullopt)}}));
    EXPECT_EQ(shell.composer.upload_limit, 1000u);
    ASSERT_EQ(shell.composer.members.size(), 3u);
    EXPECT_EQ(shell.composer.members[1].display_name, "@bruno:x") << "an empty name is the ID";
    EXPECT_EQ(shell.composer.members[2].display_name, "@carla:x");

    // An answer that could not learn the limit, and failed to list the members, keeps both.
    EXPECT_FALSE(apply_composer_members(
        shell,
        res::MemberList{std::nullopt, open, std::unexpected(engine::OperationFailure::other)}));
    EXPECT_EQ(shell.composer.upload_limit, 1000u);
    EXPECT_EQ(shell.composer.members.size(), 3u);
}

TEST(ShellComposer, OfflineASendJoinsTheOpenDemonstrationRoom) {
    ShellLaunch launch;
    Shell shell = new_shell(launch, {});
    ASSERT_TRUE(shell.timeline);
    EXPECT_FALSE(shell.composer.online) << "the demonstration has no account";
    const std::size_t before = shell.timeline->history.rows.size();
    EXPECT_TRUE(on_composer_send(shell, composer_view::ComposerSend{"ciao"}));
    ASSERT_EQ(shell.timeline->history.rows.size(), before + 1);
    EXPECT_EQ(shell.timeline->history.rows.back().text, "ciao");

    // Without an open room the text goes nowhere.
    shell.nav.sidebar.selected_index.reset();
    shell.nav.open_room.room_id = std::string(not_selected_room);
    sync_timeline(shell);
    EXPECT_FALSE(shell.timeline);
    EXPECT_FALSE(on_composer_send(shell, composer_view::ComposerSend{"persa"}));
    EXPECT_EQ(shell.composer.room, shell.nav.open_room) << "the composer follows the room";
}

} // namespace
} // namespace pomeli
