// The commands the UI sends to the engine's command loop and the results it answers with.
// Every reply echoes the identifying fields of its command so the UI can tell a stale answer
// from the one it waits for.
#pragma once

#include "matrix-domain/src/room_key.hpp"
#include "zidaru-zozado/src/channel/history_rows.hpp"
#include "zidaru-zozado/src/worker/request_slot.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pomeli::engine {

// One user as the engine reports it.
struct UserEntry {
    std::string user_id;
    std::optional<std::string> display_name;
    std::optional<std::string> avatar_url; // an mxc: URI

    friend bool operator==(const UserEntry&, const UserEntry&) = default;
};

// One room of the public room directory.
struct DirectoryEntry {
    std::string room_id;
    std::string title; // the name, else the canonical alias, else the room ID
    std::optional<std::string> alias;
    std::uint64_t joined_members = 0;

    friend bool operator==(const DirectoryEntry&, const DirectoryEntry&) = default;
};

// The failure codes of the operations; a one-byte outcome uses `done` for success.
enum class OperationFailure : std::uint8_t {
    wrong_account = 0, // or a room ID that does not parse
    invalid_input = 1,
    not_found = 2,
    forbidden = 3,
    other = 4, // any other failure, or a time limit reached
    done = 255,
};

// A success value, or an operation failure code in its place.
template <class T> using OrCode = std::expected<T, OperationFailure>;

// The longest text a message action, thread reply or similar may carry, in bytes.
inline constexpr std::size_t max_command_text_bytes = 32768;

// The kind of a message action; its index is the kind code (0 reply, 1 edit, 2 reaction,
// 3 redaction).
namespace message_action {
struct Reply {
    std::string text;
    friend bool operator==(const Reply&, const Reply&) = default;
};
struct Edit {
    std::string text; // the new text
    friend bool operator==(const Edit&, const Edit&) = default;
};
struct Reaction {
    std::string text; // the reaction key
    friend bool operator==(const Reaction&, const Reaction&) = default;
};
struct Redaction {
    friend bool operator==(const Redaction&, const Redaction&) = default;
};
} // namespace message_action

using MessageActionKind = std::variant<message_action::Reply, message_action::Edit,
                                       message_action::Reaction, message_action::Redaction>;

// The kind code of an action, as the message-action table records it.
enum class MessageActionCode : std::uint8_t { reply = 0, edit = 1, reaction = 2, redaction = 3 };

MessageActionCode message_action_code(const MessageActionKind& action);

// Which servers a user search asks; all servers only while the engine offers them.
enum class UserSearchScope : std::uint8_t { own_server = 0, all_servers = 1 };

// The read receipt sent for a thread as it opens.
enum class ThreadReceipt : std::uint8_t { private_receipt = 0, public_receipt = 1, none = 2 };

// Whether a text may go out in a reply, edit or reaction: not blank, and within
// `max_command_text_bytes`.
bool command_text_acceptable(std::string_view text);

namespace command {
struct FocusEvent {
    domain::RoomKey room;
    CancelFlag cancel; // the issuing UI slot's flag
    std::uint64_t request = 0;
    std::string event_id;
};
struct MessageAction {
    MessageActionKind action;
    domain::RoomKey room;
    std::string operation_id; // kept by the UI so that a retry sends the same one
    std::string target;       // event ID of the message acted on

    friend bool operator==(const MessageAction&, const MessageAction&) = default;
};
struct FetchMembers {
    domain::RoomKey room;
};
struct FetchProfile {
    std::string user_id;
};
struct MarkRead {
    domain::RoomKey room;
    std::uint8_t clear_unread = 1;
    std::uint8_t is_public = 0; // 1 public read receipts, 0 private ones
    std::uint8_t third = 1;
};
// The dialog that opens rooms numbers its requests; the answer carries the number back, so an
// answer that outlived its dialog is told from the one the open dialog waits for.
struct OpenDirectChat {
    std::string user_id;
    std::uint64_t request = 0;
};
struct CreateRoom {
    std::string name;
    std::optional<std::string> topic;
    std::uint8_t is_public = 0; // 0: a private room, created encrypted
    std::uint64_t request = 0;
};
struct EditRoom {
    domain::RoomKey room;
    std::optional<std::string> name;
    std::optional<std::string> topic;
    std::optional<std::string> avatar; // path of a local image file
    // Chosen by the UI and echoed in the answer, so an answer finds the dialog that asked.
    std::uint64_t request = 0;
};
struct JoinByAddress {
    std::string address; // a room ID or alias
    std::uint64_t request = 0;
};
struct SearchDirectory {
    std::string query;
    std::uint64_t request = 0;
};
struct LeaveRoom {
    domain::RoomKey room;
};
struct RespondToInvite {
    domain::RoomKey room;
    std::uint8_t accept = 0;
};
struct SearchUsers {
    std::string query;
    UserSearchScope scope = UserSearchScope::own_server;
};
namespace room_tag {
// Adds or removes one tag of one room.
struct TagRoom {
    std::string tag;
    std::string room; // the room ID
    std::uint8_t add = 0;
};
// Moves every room of a group to its new name, each keeping its order.
struct RenameGroup {
    std::string old_tag;
    std::string new_tag;
};
// Takes the tag off every room that has it.
struct DeleteGroup {
    std::string tag;
};
} // namespace room_tag
struct SetRoomTag {
    std::variant<room_tag::TagRoom, room_tag::RenameGroup, room_tag::DeleteGroup> change;
};
struct SetNotificationMode {
    domain::RoomKey room;
    std::uint8_t mute = 0;
};
struct OpenThread {
    domain::RoomKey room;
    std::string thread_root;
    std::uint64_t limit = 0;
    ThreadReceipt receipt = ThreadReceipt::private_receipt;
};
struct ReplyInThread {
    domain::RoomKey room;
    std::string thread_root;
    std::string text;
    std::optional<std::string> reply_to;
    // Made by the window for the reply and kept for its retries: the server's transaction ID.
    std::string transaction_id{};
};
} // namespace command

using Command =
    std::variant<command::FocusEvent, command::MessageAction, command::FetchMembers,
                 command::FetchProfile, command::MarkRead, command::OpenDirectChat,
                 command::CreateRoom, command::EditRoom, command::JoinByAddress,
                 command::SearchDirectory, command::LeaveRoom, command::RespondToInvite,
                 command::SearchUsers, command::SetRoomTag, command::SetNotificationMode,
                 command::OpenThread, command::ReplyInThread>;

namespace user_search_status {
struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
};
struct Searching {
    friend bool operator==(const Searching&, const Searching&) = default;
};
struct Results {
    std::vector<UserEntry> users;
    std::optional<std::string> exact; // the query itself when it is a valid user ID
    friend bool operator==(const Results&, const Results&) = default;
};
struct NoResults {
    friend bool operator==(const NoResults&, const NoResults&) = default;
};
struct Failed {
    friend bool operator==(const Failed&, const Failed&) = default;
};
} // namespace user_search_status

using UserSearchStatus = std::variant<user_search_status::Idle, user_search_status::Searching,
                                      user_search_status::Results, user_search_status::NoResults,
                                      user_search_status::Failed>;

// A user's profile as `FetchProfile` answers it.
struct ProfileDetails {
    std::string user_id;      // canonical form
    std::string display_name; // the profile's when present and not empty, else the user ID
    std::optional<std::string> avatar_url;

    friend bool operator==(const ProfileDetails&, const ProfileDetails&) = default;
};

namespace command_result {
struct ActionOutcome {
    command::MessageAction command; // as sent
    OrCode<std::string> outcome;    // the event ID of the server's copy
};
// What the account may do with one message, for its action buttons: 1 allowed, 0 not.
struct ActionLookup {
    std::string text; // the message's body
    std::uint8_t reply = 0;
    std::uint8_t edit = 0;
    std::uint8_t redaction = 0;
    std::uint8_t reaction = 0;

    friend bool operator==(const ActionLookup&, const ActionLookup&) = default;
};
struct FocusPage {
    domain::RoomKey room;
    CancelFlag cancel;
    std::uint64_t request = 0;
    std::string event_id;
    OrCode<ActionLookup> outcome;
};
struct MemberList {
    std::optional<std::uint64_t> max_upload; // none when not learned in time
    domain::RoomKey room;
    OrCode<std::vector<UserEntry>> members;
};
struct ProfileInfo {
    std::string user_id; // as sent
    OrCode<ProfileDetails> outcome;
};
// Answers `MarkRead` and `SetNotificationMode`.
struct RoomDone {
    domain::RoomKey room;
    OperationFailure outcome = OperationFailure::done;
};
// Answers `OpenDirectChat`, `CreateRoom` and `JoinByAddress`: the room to open.
struct RoomReady {
    OrCode<domain::RoomKey> outcome;
    std::uint64_t request = 0; // as sent
};
struct RoomEdited {
    OperationFailure outcome = OperationFailure::done;
    std::uint64_t request = 0; // the command's, unchanged
};
struct DirectoryPage {
    OrCode<std::vector<DirectoryEntry>> outcome;
    std::uint64_t request = 0; // as sent
};
struct RoomLeft {
    domain::RoomKey room;
    OperationFailure outcome = OperationFailure::done;
};
struct InviteAnswered {
    domain::RoomKey room;
    std::uint8_t accept = 0;
    OperationFailure outcome = OperationFailure::done;
};
// Sent unasked whenever the user-search status changes.
struct UserResults {
    UserSearchStatus status;
    std::uint8_t all_servers_offered = 0; // never offered: always 0
};
struct TagChanged {
    OperationFailure outcome = OperationFailure::done;
};
struct ThreadOpened {
    domain::RoomKey room;
    std::string thread_root;
    OrCode<ThreadPage> outcome;
};
struct ThreadReplied {
    domain::RoomKey room;
    std::string thread_root;
    OrCode<std::string> outcome;  // the event ID of the server's copy of the reply
    std::string transaction_id{}; // the command's: which reply this answers
};
} // namespace command_result

using CommandResult = std::variant<
    command_result::ActionOutcome, command_result::FocusPage, command_result::MemberList,
    command_result::ProfileInfo, command_result::RoomDone, command_result::RoomReady,
    command_result::RoomEdited, command_result::DirectoryPage, command_result::RoomLeft,
    command_result::InviteAnswered, command_result::UserResults, command_result::TagChanged,
    command_result::ThreadOpened, command_result::ThreadReplied>;

} // namespace pomeli::engine
