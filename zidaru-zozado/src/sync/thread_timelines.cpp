// Thread unread counts and opening a thread.
#include "zidaru-zozado/src/sync/thread_timelines.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/rooms/room_store.hpp"
#include "matrix-client/src/timeline/timeline.hpp"
#include "zidaru-zozado/src/sync/history_fill.hpp"
#include "zidaru-zozado/src/sync/room_timelines.hpp"
#include "zidaru-zozado/src/sync/timeline_rows.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace pomeli::engine {
namespace {

namespace asio = boost::asio;

// The events the account's own receipts in the thread point at, threaded ones first.
std::vector<std::string> own_thread_receipts(const mx::Room& room, const std::string& root) {
    std::vector<std::string> found;
    const mx::ReceiptThread in_thread = mx::ReceiptThread::thread(root);
    for (const auto type : {mx::ReceiptType::read, mx::ReceiptType::read_private})
        for (const auto& thread : {in_thread, mx::ReceiptThread::unthreaded()})
            if (auto receipt = room.own_receipt(type, thread))
                found.push_back(std::move(receipt->event_id));
    return found;
}

std::uint32_t unread_after_receipts(const std::vector<HistoryRow>& thread_rows,
                                    const std::string& root,
                                    const std::vector<std::string>& receipts) {
    std::size_t read_position = 0;
    for (std::size_t i = thread_rows.size(); i > 0; --i) {
        if (std::ranges::find(receipts, thread_rows[i - 1].event_id) != receipts.end()) {
            read_position = i;
            break;
        }
    }
    std::uint32_t unread = 0;
    for (std::size_t i = read_position; i < thread_rows.size(); ++i) {
        const HistoryRow& row = thread_rows[i];
        if (row.event_id == root)
            continue;
        unread = row.is_own ? 0 : unread + 1;
    }
    return unread;
}

bool holds_receipt(const std::vector<HistoryRow>& rows, const std::vector<std::string>& receipts) {
    return std::ranges::any_of(rows, [&](const HistoryRow& row) {
        return std::ranges::find(receipts, row.event_id) != receipts.end();
    });
}

asio::awaitable<void> count_unread(TimelineCache& timelines, const mx::Room& room,
                                   HistoryRow& root_row, std::string_view own_user_id) {
    auto opening = open_thread_timeline(timelines, room, root_row.event_id);
    auto timeline = co_await std::move(opening);
    if (!timeline)
        co_return;
    const std::vector<std::string> receipts = own_thread_receipts(room, root_row.event_id);
    EventRows thread_rows = build_timeline_rows(room, **timeline, own_user_id);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int attempt = 0; attempt < thread_count_paginations; ++attempt) {
        if (holds_receipt(thread_rows.rows, receipts))
            break;
        const auto replies = std::ranges::count_if(
            thread_rows.rows, [&](const HistoryRow& r) { return r.event_id != root_row.event_id; });
        if (static_cast<std::uint64_t>(replies) >= root_row.thread->replies ||
            thread_rows.reached_start)
            break;
        const std::size_t before = thread_rows.rows.size();
        auto paging = paginate_back(**timeline, fill_limits::events_per_page);
        auto paged = co_await std::move(paging);
        if (!paged)
            break;
        pause.expires_after(thread_count_pause);
        co_await pause.async_wait(asio::use_awaitable);
        thread_rows = build_timeline_rows(room, **timeline, own_user_id);
        if (*paged)
            thread_rows.reached_start = true;
        if (thread_rows.rows.size() == before)
            break;
    }
    root_row.thread->unread = unread_after_receipts(thread_rows.rows, root_row.event_id, receipts);
}

} // namespace

asio::awaitable<void> load_thread_timeline(TimelineCache& timelines, const mx::Room& room,
                                           std::vector<HistoryRow>& rows,
                                           std::string_view own_user_id) {
    if (own_user_id.empty())
        co_return;
    for (auto& row : rows) {
        if (!row.thread || !mx::EventId::parse(row.event_id))
            continue;
        auto counting = count_unread(timelines, room, row, own_user_id);
        co_await std::move(counting);
    }
}

namespace {

// Best effort: whether the thread is now read on the homeserver (a receipt went out, or one
// would not have moved the account's). Every failure is dropped.
asio::awaitable<bool> mark_thread_read(domain::AccountId account_id, mx::Client& client,
                                       TimelineCache& timelines,
                                       const command::OpenThread& command) {
    const RequestTicket ticket{command.room, nullptr, 0};
    auto room = lookup_room(client, ticket, account_id);
    if (!room || !mx::EventId::parse(command.thread_root))
        co_return false;
    auto opening = open_thread_timeline(timelines, *room, command.thread_root);
    auto thread_timeline = co_await std::move(opening);
    if (!thread_timeline)
        co_return false;
    const auto type = command.receipt == ThreadReceipt::public_receipt
                          ? mx::ReceiptType::read
                          : mx::ReceiptType::read_private;
    auto marking = (*thread_timeline)->mark_as_read(type);
    const auto marked = co_await std::move(marking);
    co_return marked.has_value();
}

} // namespace

asio::awaitable<OrCode<ThreadPage>> open_thread(domain::AccountId account_id, mx::Client& client,
                                                TimelineCache& timelines,
                                                const command::OpenThread& command) {
    const RequestTicket ticket{command.room, nullptr, 0};
    auto room = lookup_room(client, ticket, account_id);
    if (!room)
        co_return std::unexpected(room.error() == RoomLookupFailure::wrong_account
                                      ? OperationFailure::wrong_account
                                      : OperationFailure::not_found);
    if (!mx::EventId::parse(command.thread_root))
        co_return std::unexpected(OperationFailure::wrong_account);
    const std::string own = own_user_id(client);
    auto opening = open_timeline(timelines, *room);
    auto room_timeline = co_await std::move(opening);
    if (!room_timeline)
        co_return std::unexpected(OperationFailure::not_found);
    EventRows room_rows = build_timeline_rows(*room, **room_timeline, own);
    room_timeline->reset();
    auto opening_thread = open_thread_timeline(timelines, *room, command.thread_root);
    auto thread_timeline = co_await std::move(opening_thread);
    if (!thread_timeline)
        co_return std::unexpected(OperationFailure::not_found);
    const std::size_t wanted =
        static_cast<std::size_t>(std::max<std::uint64_t>(command.limit, thread_rows_at_least));
    auto filling = fill_history_rows(*room, *thread_timeline, wanted, own);
    FilledRows filled = co_await std::move(filling);
    // The root alone is no thread: the room's rows gave it, and a server that failed to give
    // the replies must show as a failure, not as a thread without replies.
    if (filled.outcome == FillOutcome::pagination_failed &&
        std::ranges::all_of(filled.rows.rows,
                            [&](const HistoryRow& r) { return r.event_id == command.thread_root; }))
        co_return std::unexpected(OperationFailure::other);
    auto counting = load_thread_timeline(timelines, *room, room_rows.rows, own);
    co_await std::move(counting);

    ThreadPage page;
    const auto is_root = [&](const HistoryRow& r) { return r.event_id == command.thread_root; };
    if (auto found = std::ranges::find_if(room_rows.rows, is_root); found != room_rows.rows.end())
        page.root = std::move(*found);
    auto& thread_rows = filled.rows.rows;
    if (auto found = std::ranges::find_if(thread_rows, is_root); found != thread_rows.end()) {
        if (!page.root) {
            page.root = std::move(*found);
            if (page.root->thread)
                page.root->thread->unread = 0;
        }
        thread_rows.erase(found);
    }
    page.rows = std::move(filled.rows);
    if (command.receipt != ThreadReceipt::none) {
        auto marking = mark_thread_read(account_id, client, timelines, command);
        const bool marked = co_await std::move(marking);
        if (marked && page.root && page.root->thread)
            page.root->thread->unread = 0;
    }
    co_return page;
}

} // namespace pomeli::engine
