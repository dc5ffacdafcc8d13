// Room and membership operations of the command loop, over the client library's requests.
#include "zidaru-zozado/src/operations/room_operations.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/blocking.hpp"
#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/core/utf8.hpp"
#include "matrix-client/src/rooms/room_operations.hpp"
#include "zidaru-zozado/src/operations/operation_support.hpp"

#include <QMimeDatabase>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <utility>

// GCC 12 takes the coroutine frames of Asio's awaitables here for memory freed by the wrong
// operator delete; they are allocated and freed by the same frame class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::engine {

namespace asio = boost::asio;

namespace {

// A room avatar read while the server's own upload limit is not known.
constexpr std::uint64_t avatar_bytes_without_limit = 50ull * 1024 * 1024;

// Fits a join to outcome_within, which takes requests without a value. The room ID is thrown away,
// while the error passes through whole so that it can still be classified.
asio::awaitable<std::expected<void, mx::Error>>
dropping_room(asio::awaitable<std::expected<mx::RoomId, mx::Error>> request) {
    auto answer = co_await std::move(request);
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    co_return std::expected<void, mx::Error>{};
}

// Does the same for requests that answer with an event ID, here the state events that edit_room
// and set_room_avatar send.
asio::awaitable<std::expected<void, mx::Error>>
dropping_event_id(asio::awaitable<std::expected<std::string, mx::Error>> request) {
    auto answer = co_await std::move(request);
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    co_return std::expected<void, mx::Error>{};
}

// The profile is asked first so that a user who does not exist gets no room made for them;
// any other answer of the profile request leaves the creation to decide.
asio::awaitable<std::expected<mx::RoomId, mx::Error>> create_direct_chat(mx::Client& client,
                                                                         mx::UserId user) {
    auto asking = client.profile(user);
    auto profile = co_await std::move(asking);
    // The profile's own error is handed on, so await_room classifies it a second time and reaches
    // the same not_found. An M_FORBIDDEN or a failed connection does not stop here and goes on to
    // the creation.
    if (!profile && classify_operation_error(profile.error()) == OperationFailure::not_found)
        co_return std::unexpected(std::move(profile.error()));
    // The Megolm state goes in with the creation itself, as for the private rooms of create_room,
    // so no later request is needed to add it.
    mx::CreateRoomOptions options{.preset = "trusted_private_chat",
                                  .invite = {std::move(user)},
                                  .is_direct = true,
                                  .initial_state = {mx::megolm_initial_state()}};
    auto creating = mx::create_room(client, std::move(options));
    co_return co_await std::move(creating);
}

// What a room avatar needs of its file: an image by its name, a regular file, no larger than
// the limit. invalid_input (1) otherwise, or when it cannot be read.
struct AvatarFile {
    std::string mime;
    // The last component of the path only, so the local directories are not sent along with the
    // upload.
    std::string file_name;
    std::vector<std::uint8_t> bytes;
};
OrCode<AvatarFile> read_avatar_file(const std::string& path, std::uint64_t limit) {
    static const QMimeDatabase database;
    const QString name = QString::fromStdString(path);
    // MatchExtension judges by the name alone and does not open the file, so this test can run
    // before any access to the disk.
    const std::string mime =
        database.mimeTypeForFile(name, QMimeDatabase::MatchExtension).name().toStdString();
    if (!mime.starts_with("image/"))
        return std::unexpected(OperationFailure::invalid_input);
    std::error_code error;
    const std::filesystem::path file(path);
    // The overloads with an error code report a missing or unreadable path through it instead of
    // throwing, which turns such a path into invalid_input here.
    if (!std::filesystem::is_regular_file(file, error) || error)
        return std::unexpected(OperationFailure::invalid_input);
    const auto size = std::filesystem::file_size(file, error);
    if (error || size > limit)
        return std::unexpected(OperationFailure::invalid_input);
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::unexpected(OperationFailure::invalid_input);
    // One byte past the limit is asked for, so a file that grew since it was measured is
    // refused rather than cut.
    AvatarFile avatar{mime, file.filename().string(), std::vector<std::uint8_t>(size + 1)};
    // The buffer has one byte more than the measured size, so a normal read ends early and sets
    // the stream's eof and fail bits. That is why only bad() is tested below: testing the stream
    // as a whole would refuse every file that kept its size.
    in.read(reinterpret_cast<char*>(avatar.bytes.data()),
            static_cast<std::streamsize>(avatar.bytes.size()));
    if (in.bad())
        return std::unexpected(OperationFailure::invalid_input);
    const auto got = static_cast<std::uint64_t>(in.gcount());
    if (got > limit)
        return std::unexpected(OperationFailure::invalid_input);
    // Cuts the buffer to what was read. A file of 1000 bytes is read into 1001, gcount gives 1000,
    // and the spare byte must not be uploaded.
    avatar.bytes.resize(got);
    return avatar;
}

// Four steps in order: ask for the limit, read the file, upload it, point the room at the upload.
// The room changes only with the last one, so a failure before it leaves the old avatar in place.
// Each request has its own bound; the file read has none. `path` is a reference and must stay
// valid until the read is set up.
asio::awaitable<OperationFailure> set_room_avatar(mx::Client& client, const mx::RoomId& room,
                                                  const std::string& path) {
    std::uint64_t limit = avatar_bytes_without_limit;
    // A timeout, an error or an answer without a limit all keep the 50 MiB default. A limit the
    // server does name replaces it in either direction: 10 MiB lowers it, 100 MiB raises it.
    auto asking = with_timeout(edit_step_timeout, client.media_config());
    if (auto config = co_await std::move(asking); config && *config && (*config)->upload_size)
        limit = *(*config)->upload_size;
    // Disk access can block, so it runs on the client's blocking executor instead of holding up
    // the coroutine's own. The path and the limit are captured by value, so the work there does
    // not depend on this frame's variables.
    auto reading = mx::run_blocking_on(client.blocking_executor(),
                                       [path, limit] { return read_avatar_file(path, limit); });
    auto file = co_await std::move(reading);
    if (!file)
        co_return file.error();
    // `file` stays in this coroutine's frame until the end, so its bytes outlast the upload.
    auto uploading = with_timeout(edit_step_timeout,
                                  client.upload_media(file->bytes, file->mime, file->file_name));
    auto uploaded = co_await std::move(uploading);
    if (!uploaded)
        co_return OperationFailure::other;
    if (!*uploaded)
        co_return classify_operation_error(uploaded->error());
    auto setting = outcome_within(
        edit_step_timeout, dropping_event_id(mx::send_state_event(client, room, "m.room.avatar", "",
                                                                  {{"url", (*uploaded)->str()}})));
    co_return co_await std::move(setting);
}

} // namespace

// Only the leave decides the outcome. A room that is not in the joined membership, such as an open
// invitation, gives not_found; those are declined through join_invited_room.
asio::awaitable<OperationFailure> leave_room(mx::Client& client, domain::AccountId account_id,
                                             const domain::RoomKey& key) {
    auto room = resolve_room_key(client, account_id, key, mx::Membership::joined);
    if (!room)
        co_return room.error();
    const auto id = *mx::RoomId::parse(room->room_id());
    // The leave has to succeed before the forget is sent, because a Matrix server refuses to
    // forget a room the user is still in.
    auto leaving = outcome_within(leave_timeout, mx::leave_room(client, id));
    const OperationFailure left = co_await std::move(leaving);
    if (left != OperationFailure::done)
        co_return left;
    // The room is left whatever the forget does; it only tidies the server's list.
    auto forgetting = outcome_within(forget_timeout, mx::forget_room(client, id));
    (void)co_await std::move(forgetting);
    co_return OperationFailure::done;
}

// Needs the room to be in the invited membership, so a repeated answer gets not_found once the
// store shows the room as joined or left. Both answers share one bound and one way of reporting
// failures.
asio::awaitable<OperationFailure> join_invited_room(mx::Client& client,
                                                    domain::AccountId account_id,
                                                    const domain::RoomKey& key, bool accept) {
    auto room = resolve_room_key(client, account_id, key, mx::Membership::invited);
    if (!room)
        co_return room.error();
    const auto id = *mx::RoomId::parse(room->room_id());
    if (accept) {
        auto joining = outcome_within(invite_answer_timeout,
                                      dropping_room(mx::join_room(client, id.str(), {})));
        co_return co_await std::move(joining);
    }
    // Matrix has no separate request for declining: leaving a room one is invited to rejects the
    // invitation.
    auto declining = outcome_within(invite_answer_timeout, mx::leave_room(client, id));
    co_return co_await std::move(declining);
}

// Asio's awaitables start suspended, so the views are first read when the coroutine is awaited,
// and the caller must keep their text alive until then. The options hold copies, and the views are
// not read after the request is built.
asio::awaitable<OrCode<domain::RoomKey>>
create_room(mx::Client& client, domain::AccountId account_id, std::string_view name,
            std::optional<std::string_view> topic, bool is_public) {
    const std::string_view trimmed = mx::trim_white_space(name);
    if (trimmed.empty())
        co_return std::unexpected(OperationFailure::invalid_input);
    mx::CreateRoomOptions options{.name = std::string(trimmed)};
    // A topic of white space only is left out of the request, unlike in edit_room, where it is
    // sent empty to clear the existing one.
    if (topic)
        if (const auto text = mx::trim_white_space(*topic); !text.empty())
            options.topic = std::string(text);
    // Public rooms are listed in the directory and start without the Megolm state; private ones
    // are unlisted and start with it.
    if (is_public) {
        options.preset = "public_chat";
        options.publish = true;
    } else {
        options.preset = "private_chat";
        options.initial_state.push_back(mx::megolm_initial_state());
    }
    auto creating = await_room(account_id, mx::create_room(client, std::move(options)));
    co_return co_await std::move(creating);
}

// Looks for a usable chat among the rooms already known and creates one only when there is none,
// so opening the same user again normally costs no request.
asio::awaitable<OrCode<domain::RoomKey>>
open_direct_chat(mx::Client& client, domain::AccountId account_id, std::string_view user_id) {
    auto user = mx::UserId::parse(mx::trim_white_space(user_id));
    if (!user)
        co_return std::unexpected(OperationFailure::invalid_input);
    if (const auto rooms = client.rooms()) {
        for (const auto& room : mx::direct_chats_with(*rooms, *user)) {
            // A chat the other one left or was banned from cannot reach them any more.
            const auto member = room.member(user->str());
            // A member who is joined or merely invited will do, and so will a room that has no
            // record of them. With a first chat they left and a second they are invited to, the
            // second one's key is returned.
            if (member && (member->membership == mx::Membership::left ||
                           member->membership == mx::Membership::banned))
                continue;
            co_return domain::RoomKey{room.room_id(), account_id};
        }
    }
    // The user is moved from only here, after the loop has finished comparing against it. The
    // bound of await_room covers the profile request and the creation together.
    auto creating = await_room(account_id, create_direct_chat(client, std::move(*user)));
    co_return co_await std::move(creating);
}

// Takes a room ID or an alias. An ID is checked only for its "!" and for zero bytes, while
// anything else has to parse as an alias or is refused before a request is made.
asio::awaitable<OrCode<domain::RoomKey>>
join_room_by_address(mx::Client& client, domain::AccountId account_id, std::string_view address) {
    const std::string_view text = mx::trim_white_space(address);
    std::vector<mx::ServerName> via;
    if (!text.empty() && text.front() == '!' && text.find('\0') == std::string_view::npos) {
        // The first colon ends the local part, so a port stays with the server: "!abc:host:8448"
        // gives "host:8448". An ID without a colon, or with a server name that does not parse, is
        // still tried, only without a server to join through.
        if (const auto colon = text.find(':'); colon != std::string_view::npos)
            if (auto server = mx::ServerName::parse(text.substr(colon + 1)))
                via.push_back(std::move(*server));
    } else if (!mx::RoomAlias::parse(text)) {
        co_return std::unexpected(OperationFailure::invalid_input);
    }
    // An alias goes out with an empty `via`, since the server finds the servers to join through
    // when it resolves the alias.
    auto joining = await_room(account_id, mx::join_room(client, std::string(text), std::move(via)));
    co_return co_await std::move(joining);
}

// Returns a single batch of at most what one request yields; no further page is asked for. A blank
// search sends no filter, which lists the directory unfiltered.
asio::awaitable<OrCode<std::vector<DirectoryEntry>>>
search_room_directory(mx::Client& client, std::string_view search) {
    const std::string_view text = mx::trim_white_space(search);
    std::optional<std::string> filter;
    if (!text.empty())
        filter = std::string(text);
    auto searching =
        with_timeout(directory_timeout, mx::search_public_rooms(client, filter, directory_batch));
    auto answer = co_await std::move(searching);
    if (!answer)
        co_return std::unexpected(OperationFailure::other);
    if (!*answer)
        co_return std::unexpected(classify_operation_error(answer->error()));
    std::vector<DirectoryEntry> entries;
    for (auto& room : **answer) {
        DirectoryEntry entry;
        // The first of name, alias and room ID that is present and not empty; the room ID is the
        // last resort. The title has to be copied before the moves below, which empty the alias
        // and the ID it may come from.
        entry.title = room.name && !room.name->empty() ? *room.name
                      : room.canonical_alias && !room.canonical_alias->empty()
                          ? *room.canonical_alias
                          : room.room_id;
        entry.room_id = std::move(room.room_id);
        entry.alias = std::move(room.canonical_alias);
        entry.joined_members = room.joined_members;
        entries.push_back(std::move(entry));
    }
    co_return entries;
}

// The list is asked of the server on each call instead of being read from the room store; the
// store only confirms that the account is in the room.
asio::awaitable<OrCode<std::vector<UserEntry>>>
fetch_members(mx::Client& client, domain::AccountId account_id, const domain::RoomKey& key) {
    auto room = resolve_room_key(client, account_id, key, mx::Membership::joined);
    if (!room)
        co_return std::unexpected(room.error());
    auto asking = with_timeout(
        members_timeout, mx::fetch_joined_members(client, *mx::RoomId::parse(room->room_id())));
    auto answer = co_await std::move(asking);
    // The window offers a retry whatever went wrong, so the causes are not told apart.
    if (!answer || !*answer)
        co_return std::unexpected(OperationFailure::other);
    std::vector<UserEntry> members;
    members.reserve((*answer)->size());
    for (auto& member : **answer) {
        UserEntry entry;
        // Falls back to the user ID when the name is missing or empty, and must come before the ID
        // is moved out below.
        entry.display_name = member.display_name && !member.display_name->empty()
                                 ? *member.display_name
                                 : member.user_id;
        entry.user_id = std::move(member.user_id);
        entry.avatar_url = std::move(member.avatar_url);
        members.push_back(std::move(entry));
    }
    co_return members;
}

// Name, topic and avatar are sent one after the other, and the first failure ends the edit without
// undoing what went before: if the topic is forbidden, a new name stays and the avatar is not
// tried. An absent field is left untouched, and an edit with none of them is done without a
// request. `edit` is a reference read between the waits, so it must outlive the whole operation.
asio::awaitable<OperationFailure> edit_room(mx::Client& client, domain::AccountId account_id,
                                            const command::EditRoom& edit) {
    auto room = resolve_room_key(client, account_id, edit.room, mx::Membership::joined);
    if (!room)
        co_return room.error();
    const auto id = *mx::RoomId::parse(room->room_id());
    if (edit.name) {
        // A name of white space only refuses the whole edit. As the name comes first, nothing has
        // been sent by then.
        const std::string_view name = mx::trim_white_space(*edit.name);
        if (name.empty())
            co_return OperationFailure::invalid_input;
        auto naming = outcome_within(
            edit_step_timeout, dropping_event_id(mx::send_state_event(
                                   client, id, "m.room.name", "", {{"name", std::string(name)}})));
        if (const auto named = co_await std::move(naming); named != OperationFailure::done)
            co_return named;
    }
    if (edit.topic) {
        // An empty topic is sent as it is: it clears the room's.
        const std::string topic(mx::trim_white_space(*edit.topic));
        auto describing = outcome_within(
            edit_step_timeout, dropping_event_id(mx::send_state_event(client, id, "m.room.topic",
                                                                      "", {{"topic", topic}})));
        if (const auto described = co_await std::move(describing);
            described != OperationFailure::done)
            co_return described;
    }
    if (edit.avatar) {
        // The field holds a local path, not an address on the server. An unsuitable file is
        // noticed only here, so invalid_input can come back after the name and topic have already
        // changed.
        auto picturing = set_room_avatar(client, id, *edit.avatar);
        if (const auto pictured = co_await std::move(picturing); pictured != OperationFailure::done)
            co_return pictured;
    }
    co_return OperationFailure::done;
}

} // namespace pomeli::engine
