// The steps of marking a room read, each bounded, the first failing one ending it.
#include "zidaru-zozado/src/operations/read_receipts.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/rooms/room_operations.hpp"
#include "matrix-client/src/timeline/event_cache.hpp"
#include "matrix-client/src/timeline/timeline.hpp"
#include "zidaru-zozado/src/operations/operation_support.hpp"
#include "zidaru-zozado/src/sync/room_timelines.hpp"

#include <utility>

// GCC 12 takes the coroutine frames of Asio's awaitables here for memory freed by the wrong
// operator delete; they are allocated and freed by the same frame class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::engine {

namespace asio = boost::asio;

namespace {

asio::awaitable<std::expected<void, mx::Error>>
dropping_flag(asio::awaitable<std::expected<bool, mx::Error>> request) {
    auto answer = co_await std::move(request);
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    co_return std::expected<void, mx::Error>{};
}

asio::awaitable<std::expected<void, mx::Error>> set_marked_unread(mx::Client& client,
                                                                  mx::RoomId room, bool unread) {
    auto setting =
        mx::set_room_account_data(client, std::move(room), "m.marked_unread", {{"unread", unread}});
    co_return co_await std::move(setting);
}

// The receipt for the main timeline, sent by hand at its newest event outside any thread.
asio::awaitable<std::expected<void, mx::Error>>
send_main_thread_receipt(mx::Client& client, const mx::Room& room,
                         std::shared_ptr<mx::Timeline> timeline, mx::ReceiptType type) {
    const auto cache = client.event_cache();
    const auto* session = client.session();
    if (!cache || !session)
        co_return std::expected<void, mx::Error>{};
    const auto newest = timeline->read_items(
        [](const std::vector<mx::TimelineItem>& items) -> std::optional<std::string> {
            for (auto item = items.rbegin(); item != items.rend(); ++item)
                if (!item->is_virtual() && !item->event.event_id.empty() && !item->thread_root &&
                    (!item->local_echo || item->local_echo->event_id))
                    return item->local_echo ? *item->local_echo->event_id : item->event.event_id;
            return std::nullopt;
        });
    if (!newest)
        co_return std::expected<void, mx::Error>{};
    const std::string event_id = *newest;
    if (const auto own = room.own_receipt(type, mx::ReceiptThread::main());
        own && own->event_id == event_id)
        co_return std::expected<void, mx::Error>{};
    auto sending = cache->send_receipt(room.room_id(), type, event_id, mx::ReceiptThread::main());
    co_return co_await std::move(sending);
}

} // namespace

asio::awaitable<OperationFailure> send_read_receipts(mx::Client& client,
                                                     domain::AccountId account_id,
                                                     TimelineCache& timelines,
                                                     const command::MarkRead& mark) {
    auto room = resolve_room_key(client, account_id, mark.room, mx::Membership::joined);
    if (!room)
        co_return room.error();
    const auto id = *mx::RoomId::parse(room->room_id());
    if (mark.clear_unread == 0) {
        auto marking = outcome_within(mark_read_step_timeout, set_marked_unread(client, id, true));
        co_return co_await std::move(marking);
    }
    auto opening = open_timeline(timelines, *room);
    auto timeline = co_await std::move(opening);
    if (!timeline)
        co_return OperationFailure::not_found;
    const auto type = mark.is_public != 0 ? mx::ReceiptType::read : mx::ReceiptType::read_private;
    // Every failure past this point is code 4, whatever the server said.
    const auto step = [](OperationFailure outcome) {
        return outcome == OperationFailure::done ? outcome : OperationFailure::other;
    };

    if (mark.third != 0) {
        auto receipt = outcome_within(mark_read_step_timeout,
                                      send_main_thread_receipt(client, *room, *timeline, type));
        if (const auto sent = step(co_await std::move(receipt)); sent != OperationFailure::done)
            co_return sent;
    } else {
        auto receipt =
            outcome_within(mark_read_step_timeout, dropping_flag((*timeline)->mark_as_read(type)));
        if (const auto sent = step(co_await std::move(receipt)); sent != OperationFailure::done)
            co_return sent;
    }
    auto marker =
        outcome_within(mark_read_step_timeout, dropping_flag((*timeline)->mark_fully_read()));
    if (const auto moved = step(co_await std::move(marker)); moved != OperationFailure::done)
        co_return moved;
    // A flag that is not set is left as it is: clearing it anyway would cost a request, and a
    // sync answer that brings it back, every time an open room is read.
    if (!room->info().marked_unread)
        co_return OperationFailure::done;
    auto clearing = outcome_within(mark_read_step_timeout, set_marked_unread(client, id, false));
    co_return step(co_await std::move(clearing));
}

} // namespace pomeli::engine
