// Local failure replies for commands, and which replies the active account applies.
#include "dezazo-rurodir/src/app/command_replies.hpp"

#include <type_traits>

namespace pomeli {
namespace {

namespace cmd = engine::command;
namespace res = engine::command_result;
// Builds, without any worker, the reply a command would have got, with a not_found failure as its
// outcome. local_failure_reply visits the command and LocalReply picks the matching result type.
// The two functions after it judge replies: whether the active account applies one, and which
// search scope follows from user results. All of them depend on their arguments alone.
constexpr engine::OperationFailure gone = engine::OperationFailure::not_found;
// One value serves replies with different success types, because std::unexpected converts to any
// std::expected whose error type accepts it.
const auto no_result = std::unexpected(gone);

// One overload per command and no catch-all: std::visit needs a match for each alternative, so a
// command type added to the variant without one stops the build here. Echoed fields such as room
// and request let the receiver match the reply to what it asked.
struct LocalReply {
    engine::CommandResult operator()(const cmd::FocusEvent& c) const {
        return res::FocusPage{c.room, c.cancel, c.request, c.event_id, no_result};
    }
    engine::CommandResult operator()(const cmd::MessageAction& c) const {
        return res::ActionOutcome{c, no_result};
    }
    engine::CommandResult operator()(const cmd::FetchMembers& c) const {
        return res::MemberList{std::nullopt, c.room, no_result};
    }
    engine::CommandResult operator()(const cmd::FetchProfile& c) const {
        return res::ProfileInfo{c.user_id, no_result};
    }
    engine::CommandResult operator()(const cmd::MarkRead& c) const {
        return res::RoomDone{c.room, gone};
    }
    engine::CommandResult operator()(const cmd::OpenDirectChat& c) const {
        // CreateRoom and JoinByAddress are answered by the same RoomReady type, so the request
        // value is what tells their replies apart.
        return res::RoomReady{no_result, c.request};
    }
    engine::CommandResult operator()(const cmd::CreateRoom& c) const {
        return res::RoomReady{no_result, c.request};
    }
    engine::CommandResult operator()(const cmd::EditRoom& c) const {
        return res::RoomEdited{gone, c.request};
    }
    engine::CommandResult operator()(const cmd::JoinByAddress& c) const {
        return res::RoomReady{no_result, c.request};
    }
    engine::CommandResult operator()(const cmd::SearchDirectory& c) const {
        return res::DirectoryPage{no_result, c.request};
    }
    engine::CommandResult operator()(const cmd::LeaveRoom& c) const {
        return res::RoomLeft{c.room, gone};
    }
    engine::CommandResult operator()(const cmd::RespondToInvite& c) const {
        return res::InviteAnswered{c.room, c.accept, gone};
    }
    engine::CommandResult operator()(const cmd::SearchUsers&) const {
        return res::UserResults{engine::user_search_status::Failed{}, 0};
    }
    engine::CommandResult operator()(const cmd::SetRoomTag&) const { return res::TagChanged{gone}; }
    engine::CommandResult operator()(const cmd::SetNotificationMode& c) const {
        return res::RoomDone{c.room, gone};
    }
    engine::CommandResult operator()(const cmd::OpenThread& c) const {
        return res::ThreadOpened{c.room, c.thread_root, no_result};
    }
    engine::CommandResult operator()(const cmd::ReplyInThread& c) const {
        return res::ThreadReplied{c.room, c.thread_root, no_result, c.transaction_id};
    }
};

} // namespace

engine::CommandResult local_failure_reply(const engine::Command& command) {
    return std::visit(LocalReply{}, command);
}

// RoomDone is what LocalReply gives for MarkRead and SetNotificationMode, so a local failure of
// either one changes nothing in the account.
bool applied_by_active_account(const engine::CommandResult& result) {
    return !std::holds_alternative<res::RoomDone>(result);
}

engine::UserSearchScope search_scope_after(const res::UserResults& results,
                                           engine::UserSearchScope scope) {
    // This can only narrow the scope: a nonzero all_servers_offered keeps the current choice and
    // never switches own_server to a wider one.
    return results.all_servers_offered == 0 ? engine::UserSearchScope::own_server : scope;
}

} // namespace pomeli
