// Sending a reply into a thread through the send queue and waiting for the server's copy.
#include "zidaru-zozado/src/operations/thread_reply.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/send/relation_content.hpp"
#include "matrix-client/src/send/send_queue.hpp"
#include "matrix-client/src/timeline/timeline.hpp"
#include "zidaru-zozado/src/operations/action_confirmation.hpp"
#include "zidaru-zozado/src/operations/operation_support.hpp"
#include "zidaru-zozado/src/outbox/message_content.hpp"
#include "zidaru-zozado/src/outbox/outbox.hpp"
#include "zidaru-zozado/src/sync/room_timelines.hpp"

#include <optional>
#include <string_view>
#include <utility>

// GCC 12 takes the coroutine frames of Asio's awaitables here for memory freed by the wrong
// operator delete; they are allocated and freed by the same frame class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::engine {

namespace asio = boost::asio;

namespace {

// The thread's newest event the server holds, which a reply without a quote falls back to;
// the root while the thread shows none.
std::string latest_in_thread(const mx::Timeline& timeline, const std::string& root) {
    return timeline.read_items([&](const auto& items) {
        for (auto item = items.rbegin(); item != items.rend(); ++item) {
            if (item->is_virtual())
                continue;
            if (item->local_echo && !item->local_echo->event_id)
                continue;
            if (item->local_echo)
                return *item->local_echo->event_id;
            return item->event.event_id;
        }
        return root;
    });
}

} // namespace

asio::awaitable<OrCode<std::string>> reply_in_thread(domain::AccountId account_id,
                                                     mx::Client& client, TimelineCache& timelines,
                                                     command::ReplyInThread command) {
    if (command.room.account_id != account_id)
        co_return std::unexpected(OperationFailure::wrong_account);
    if (!command_text_acceptable(command.text))
        co_return std::unexpected(OperationFailure::invalid_input);
    const auto room_id = mx::RoomId::parse(command.room.room_id);
    if (!room_id)
        co_return std::unexpected(OperationFailure::wrong_account);
    if (!mx::EventId::parse(command.thread_root) ||
        (command.reply_to && !mx::EventId::parse(*command.reply_to)))
        co_return std::unexpected(OperationFailure::invalid_input);
    auto room = resolve_room_key(client, account_id, command.room, mx::Membership::joined);
    if (!room)
        co_return std::unexpected(room.error());
    auto opening = open_thread_timeline(timelines, *room, command.thread_root);
    auto timeline = co_await std::move(opening);
    if (!timeline)
        co_return std::unexpected(OperationFailure::not_found);

    std::optional<std::string_view> quoted;
    if (command.reply_to)
        quoted = *command.reply_to;
    auto content =
        mx::thread_reply_content(compose_text_content(command.text, {}), command.thread_root,
                                 latest_in_thread(**timeline, command.thread_root), quoted);
    auto queue = client.send_queue();
    if (!queue)
        co_return std::unexpected(OperationFailure::other);
    // Subscribed before anything is queued, so the sent update cannot pass unseen.
    auto updates = queue->updates().subscribe(co_await asio::this_coro::executor);
    const std::string txn =
        command.transaction_id.empty() ? new_transaction_id() : command.transaction_id;
    auto queued = queue_once(*queue, room_id->str(), "m.room.message", std::move(content), txn);
    if (!queued)
        co_return std::unexpected(command.reply_to ? OperationFailure::not_found
                                                   : OperationFailure::other);
    auto confirming = confirm_sent(
        client, std::move(updates), *room_id,
        [root = command.thread_root, reply_to = command.reply_to](const nlohmann::json& event) {
            return is_thread_reply(event, root, reply_to);
        },
        std::move(queued->sent_event_id));
    co_return co_await std::move(confirming);
}

} // namespace pomeli::engine
