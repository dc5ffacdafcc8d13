// The replies the UI makes itself for a command the gone worker cannot take, and which replies
// the active account applies.
#include "dezazo-rurodir/src/app/command_replies.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace pomeli {
namespace {

namespace cmd = engine::command;
namespace res = engine::command_result;
using domain::RoomKey;

// The room as account 2 sees it. Commands are built from it and the replies are compared with it,
// so a reply has to carry its command's key through unchanged.
const RoomKey room{"!r:example.org", 2};

constexpr auto not_found = engine::OperationFailure::not_found;

// Takes the failure out of an outcome that should not hold a value. If it does hold one, the
// expectation records that and the helper returns done instead of calling error() on a success, so
// the caller's comparison with not_found fails too.
template <class T> engine::OperationFailure code_of(const engine::OrCode<T>& outcome) {
    EXPECT_FALSE(outcome.has_value());
    return outcome.has_value() ? engine::OperationFailure::done : outcome.error();
}

// Feeds one command per table row to local_failure_reply and checks two things: which reply
// alternative comes back, and that it echoes the fields by which the asker recognises its own
// answer.
TEST(LocalFailureReplyTest, EveryCommandGetsItsAnsweringVariantWithNotFound) {
    // Compared later as a shared_ptr, so the reply has to hold this same flag object; another flag
    // that also reads 0 would not compare equal.
    auto flag = std::make_shared<std::atomic<std::uint8_t>>(0);
    // Named, because the reply to a message action carries the complete command back and is
    // compared with this value.
    const cmd::MessageAction action{engine::message_action::Edit{"nuovo"}, room, "op-1", "$t"};

    struct Case {
        engine::Command command;
        // Zero-based position of the expected alternative in engine::CommandResult. Reordering
        // that variant means renumbering the table.
        std::size_t want_variant;
    };
    // Several commands may share one reply type: opening a direct chat, creating a room and
    // joining by address are all answered by alternative 5, and MarkRead and SetNotificationMode
    // by 4.
    const Case cases[] = {
        {cmd::FocusEvent{room, flag, 9, "$e"}, 1},
        {action, 0},
        {cmd::FetchMembers{room}, 2},
        {cmd::FetchProfile{"@u:x"}, 3},
        {cmd::MarkRead{room, 1, 0, 1}, 4},
        {cmd::OpenDirectChat{"@u:x", 31}, 5},
        {cmd::CreateRoom{"Nome", std::nullopt, 0, 31}, 5},
        {cmd::EditRoom{room, "Nome", std::nullopt, std::nullopt, 31}, 6},
        {cmd::JoinByAddress{"#a:x", 31}, 5},
        {cmd::SearchDirectory{"q", 31}, 7},
        {cmd::LeaveRoom{room}, 8},
        {cmd::RespondToInvite{room, 1}, 9},
        {cmd::SearchUsers{"al", engine::UserSearchScope::own_server}, 10},
        {cmd::SetRoomTag{engine::command::room_tag::TagRoom{"m.favourite", room.room_id, 1}}, 11},
        {cmd::SetNotificationMode{room, 1}, 4},
        {cmd::OpenThread{room, "$root", 25, engine::ThreadReceipt::private_receipt}, 12},
        {cmd::ReplyInThread{room, "$root", "ciao", std::nullopt}, 13},
    };
    for (const auto& c : cases) {
        // The command's position in its own variant tells the rows apart in a failure message.
        SCOPED_TRACE(c.command.index());
        const engine::CommandResult reply = local_failure_reply(c.command);
        // A wrong alternative ends the test here, since the field checks below would then describe
        // a different reply.
        ASSERT_EQ(reply.index(), c.want_variant);
        std::visit(
            [&](const auto& r) {
                using R = std::decay_t<decltype(r)>;
                // The lambda is instantiated for every alternative of the reply, and if constexpr
                // drops the branches whose members that type lacks.
                if constexpr (std::is_same_v<R, res::ActionOutcome>) {
                    EXPECT_EQ(r.command, action);
                    EXPECT_EQ(code_of(r.outcome), not_found);
                } else if constexpr (std::is_same_v<R, res::FocusPage>) {
                    EXPECT_EQ(r.room, room);
                    EXPECT_EQ(r.cancel, flag);
                    EXPECT_EQ(r.request, 9u);
                    EXPECT_EQ(r.event_id, "$e");
                    EXPECT_EQ(code_of(r.outcome), not_found);
                } else if constexpr (std::is_same_v<R, res::MemberList>) {
                    // A member list has two parts: the upload limit is simply absent, and the
                    // failure travels in members.
                    EXPECT_FALSE(r.max_upload.has_value());
                    EXPECT_EQ(r.room, room);
                    EXPECT_EQ(code_of(r.members), not_found);
                } else if constexpr (std::is_same_v<R, res::ProfileInfo>) {
                    EXPECT_EQ(r.user_id, "@u:x");
                    EXPECT_EQ(code_of(r.outcome), not_found);
                } else if constexpr (std::is_same_v<R, res::RoomDone> ||
                                     std::is_same_v<R, res::RoomLeft>) {
                    EXPECT_EQ(r.room, room);
                    // The outcome here is a bare OperationFailure with no value beside it, so it
                    // is compared without code_of.
                    EXPECT_EQ(r.outcome, not_found);
                } else if constexpr (std::is_same_v<R, res::InviteAnswered>) {
                    EXPECT_EQ(r.room, room);
                    EXPECT_EQ(r.accept, 1);
                    EXPECT_EQ(r.outcome, not_found);
                } else if constexpr (std::is_same_v<R, res::RoomEdited>) {
                    EXPECT_EQ(r.outcome, not_found);
                    EXPECT_EQ(r.request, 31u) << "the dialog finds its answer by this number";
                } else if constexpr (std::is_same_v<R, res::TagChanged>) {
                    EXPECT_EQ(r.outcome, not_found);
                } else if constexpr (std::is_same_v<R, res::RoomReady> ||
                                     std::is_same_v<R, res::DirectoryPage>) {
                    EXPECT_EQ(code_of(r.outcome), not_found);
                    EXPECT_EQ(r.request, 31u) << "the dialog's request number";
                } else if constexpr (std::is_same_v<R, res::UserResults>) {
                    // User search reports failure through its status and not through an error
                    // code, so not_found does not appear in this reply.
                    EXPECT_TRUE(
                        std::holds_alternative<engine::user_search_status::Failed>(r.status));
                    EXPECT_EQ(r.all_servers_offered, 0);
                } else {
                    // What remains are the two thread replies, alternatives 12 and 13. A new reply
                    // type without a branch of its own lands here and compiles only if it has
                    // these three members.
                    EXPECT_EQ(r.room, room);
                    EXPECT_EQ(r.thread_root, "$root");
                    EXPECT_EQ(code_of(r.outcome), not_found);
                }
            },
            reply);
    }
}

TEST(CommandReplyTest, RoomDoneIsDiscardedAndTheScopeFallsBackToOwnServer) {
    // Both replies name the same room and the same outcome, so the differing answers come from the
    // reply type alone.
    EXPECT_FALSE(applied_by_active_account(res::RoomDone{room, engine::OperationFailure::done}));
    EXPECT_TRUE(applied_by_active_account(res::RoomLeft{room, engine::OperationFailure::done}));

    const res::UserResults not_offered{engine::user_search_status::Idle{}, 0};
    const res::UserResults offered{engine::user_search_status::Idle{}, 1};
    constexpr auto all = engine::UserSearchScope::all_servers;
    // The wanted scope is all_servers both times. With the offer flag at 0 it drops back to
    // own_server, and with 1 it is kept.
    EXPECT_EQ(search_scope_after(not_offered, all), engine::UserSearchScope::own_server);
    EXPECT_EQ(search_scope_after(offered, all), all);
}

} // namespace
} // namespace pomeli
