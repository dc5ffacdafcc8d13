// Serving live-history requests: the loop, one request under its deadline and cancel race,
// and the page loader.
#include "zidaru-zozado/src/sync/live_history.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/rooms/room_store.hpp"
#include "zidaru-zozado/src/channel/channel_await.hpp"
#include "zidaru-zozado/src/sync/history_fill.hpp"
#include "zidaru-zozado/src/sync/room_timelines.hpp"
#include "zidaru-zozado/src/sync/thread_timelines.hpp"
#include "zidaru-zozado/src/worker/deadline.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <exception>
#include <utility>

namespace pomeli::engine {
namespace {

namespace asio = boost::asio;

// Ends normally only once the flag reads non-zero; without a flag it keeps polling until it is
// cancelled from outside. The first read comes 25 ms after the start, so until_cancelled looks at
// the ticket itself before the race begins.
asio::awaitable<void> watch_cancel(CancelFlag cancel) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(cancel_check_interval);
        co_await timer.async_wait(asio::use_awaitable);
        if (cancel && cancel->load(std::memory_order_acquire) != 0)
            co_return;
    }
}

// The optional wrapper gives the parallel group an empty value to hand over when the page ends by
// an exception. until_cancelled tells the two endings apart by it.
asio::awaitable<std::optional<PageResult>> produce(asio::awaitable<PageResult> page) {
    co_return co_await std::move(page);
}

// There are two layers of failure here: the outer result is empty when the deadline passed, and
// the inner one is the page's own answer, which may itself hold a failure. Since an awaitable runs
// only once it is awaited or spawned, the 15 seconds count from the start of the race and not from
// the building of the chain.
asio::awaitable<PageResult> within_deadline(asio::awaitable<PageResult> page) {
    auto bounded = with_deadline(deadline_after(history_page_deadline), std::move(page));
    auto result = co_await std::move(bounded);
    if (!result)
        co_return std::unexpected(HistoryFailure::failed);
    co_return std::move(*result);
}

// The return after the switch covers a value outside the enumerators, which C++ allows an enum to
// hold.
HistoryFailure lookup_failure(RoomLookupFailure failure) {
    switch (failure) {
    case RoomLookupFailure::wrong_account:
        return HistoryFailure::wrong_account;
    case RoomLookupFailure::not_joined:
        return HistoryFailure::not_found;
    }
    return HistoryFailure::not_found;
}

// The index of the first row with that event ID.
std::optional<std::size_t> find_row(const std::vector<HistoryRow>& rows, const std::string& id) {
    // Rows run from oldest to newest, so the index found is also the number of loaded rows older
    // than the anchor. load_history_page relies on that.
    const auto found = std::find_if(rows.begin(), rows.end(),
                                    [&](const HistoryRow& r) { return r.event_id == id; });
    if (found == rows.end())
        return std::nullopt;
    return static_cast<std::size_t>(found - rows.begin());
}

} // namespace

asio::awaitable<PageResult> until_cancelled(const RequestTicket& ticket,
                                            asio::awaitable<PageResult> page) {
    // The page has not started running at this point, so a request cancelled while it queued costs
    // no lookup and no pagination.
    if (ticket.cancelled())
        co_return std::unexpected(HistoryFailure::cancelled);
    auto executor = co_await asio::this_coro::executor;
    // Built outside the co_await: GCC 12 may destroy temporaries of a co_await expression a
    // second time.
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, watch_cancel(ticket.cancel), asio::deferred),
        asio::co_spawn(executor, produce(std::move(page)), asio::deferred));
    // When one side finishes, wait_for_one cancels the other, and the wait completes only after
    // both have ended. The page therefore no longer runs when this function returns, which matters
    // because it works on references to the client and the timelines.
    auto [order, watch_error, page_error, produced] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)watch_error;
    // Must come before the order is read: a stop from outside cancels both sides, and the watcher
    // may then finish first. Without this test the stop would pass for the window's cancel and the
    // loop would go on to the next request.
    auto cancel_state = co_await asio::this_coro::cancellation_state;
    if (cancel_state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    // The order lists the operations by completion, with 0 for the watcher and 1 for the page, as
    // they were given to the group.
    if (order[0] == 0)
        co_return std::unexpected(HistoryFailure::cancelled);
    if (produced)
        co_return std::move(*produced);
    // Reached only when the page finished first and by an exception, so page_error is set.
    std::rethrow_exception(page_error);
}

asio::awaitable<bool> send_live_history_update(ChannelSender<LiveHistoryUpdate>& updates,
                                               LiveHistoryUpdate update) {
    // True means "go on" to the loop: a dropped answer is no reason to end it, whereas a failed
    // send is.
    if (update.ticket.cancelled())
        co_return true;
    auto sending = updates.send(std::move(update));
    auto sent = co_await std::move(sending);
    co_return sent.has_value();
}

// Takes the ticket and the anchor by value, because the coroutine keeps them across its
// suspensions and the ticket finally moves into the page. The steps narrow the rows: fill, cut at
// the anchor, trim to the newest 25, then set the anchor for the next page.
asio::awaitable<PageResult> load_history_page(RequestTicket ticket,
                                              std::optional<std::string> anchor, mx::Client& client,
                                              TimelineCache& timelines,
                                              domain::AccountId account_id) {
    if (ticket.cancelled())
        co_return std::unexpected(HistoryFailure::cancelled);
    auto room = lookup_room(client, ticket, account_id);
    if (!room)
        co_return std::unexpected(lookup_failure(room.error()));
    auto opening = open_timeline(timelines, *room);
    auto timeline = co_await std::move(opening);
    if (!timeline)
        co_return std::unexpected(HistoryFailure::not_found);
    const std::string own = own_user_id(client);
    // The newest page, the one every refresh asks for, needs only its own rows; a page older
    // than an anchor needs the rows up to the anchor.
    auto filling = fill_history_rows(*room, *timeline, history_page_rows, own, !anchor);
    FilledRows filled = co_await std::move(filling);
    if (filled.outcome == FillOutcome::pagination_failed)
        co_return std::unexpected(HistoryFailure::failed);
    std::vector<HistoryRow> rows = std::move(filled.rows.rows);
    bool reached_start = filled.rows.reached_start;
    if (anchor) {
        auto at = find_row(rows, *anchor);
        if (!at)
            co_return std::unexpected(HistoryFailure::not_found);
        // With 25 rows loaded and the anchor at index 7, only 7 older rows exist, so the refill
        // asks for 50. If the anchor then sits at 32, the cut leaves rows 0 to 31, the trim drops
        // the first 7, and rows 7 to 31 are sent. Once the start is reached, a short page is all
        // there is.
        if (*at < history_page_rows && !reached_start) {
            // Too few older rows are loaded: page further back and find the anchor again,
            // wherever the events that arrived meanwhile have moved it.
            auto refilling =
                fill_history_rows(*room, *timeline, rows.size() + history_page_rows, own);
            filled = co_await std::move(refilling);
            if (filled.outcome == FillOutcome::pagination_failed)
                co_return std::unexpected(HistoryFailure::failed);
            rows = std::move(filled.rows.rows);
            reached_start = filled.rows.reached_start;
            at = find_row(rows, *anchor);
            if (!at)
                co_return std::unexpected(HistoryFailure::not_found);
        }
        // The anchor goes as well as everything newer: the window named it, and the page holds
        // only rows older than it.
        rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(*at), rows.end());
    }
    if (ticket.cancelled())
        co_return std::unexpected(HistoryFailure::cancelled);
    // The excess is cut from the front, the oldest end, so the page stays directly next to the
    // anchor or to the newest row. The count is kept because dropped rows mean there is more to
    // ask for.
    std::size_t dropped = 0;
    if (rows.size() > history_page_rows) {
        dropped = rows.size() - history_page_rows;
        rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(dropped));
    }
    // Runs after the trim, so it is handed at most 25 rows and not all that were loaded.
    auto counting = load_thread_timeline(timelines, *room, rows, own);
    co_await std::move(counting);
    std::optional<std::string> next_anchor;
    // No next anchor means nothing older can be asked for. Reaching the start is not enough: with
    // 40 rows back to the start, 15 were dropped, and the oldest row kept must still lead to them.
    // An empty page has no row to name.
    if (!rows.empty() && !(reached_start && dropped == 0))
        next_anchor = rows.front().event_id;
    co_return LiveHistoryPage{std::move(ticket), std::move(rows), std::move(next_anchor)};
}

asio::awaitable<bool> serve_live_history(LiveHistoryRequest request, mx::Client& client,
                                         TimelineCache& timelines,
                                         ChannelSender<LiveHistoryUpdate>& updates,
                                         domain::AccountId account_id) {
    // The loader gets copies of the ticket and the anchor, since the request's own ticket is still
    // watched by reference during the race and is moved into the answer only afterwards.
    auto loading = within_deadline(
        load_history_page(request.ticket, request.anchor, client, timelines, account_id));
    auto racing = until_cancelled(request.ticket, std::move(loading));
    PageResult result = co_await std::move(racing);
    // Each failure becomes an answer without a page, whatever its reason. For a cancelled ticket,
    // send_live_history_update drops even that.
    LiveHistoryUpdate update{std::move(request.ticket), std::nullopt};
    if (result)
        update.page = std::move(*result);
    auto sending = send_live_history_update(updates, std::move(update));
    co_return co_await std::move(sending);
}

asio::awaitable<void> room_sync_loop(RoomSyncInputs in) {
    for (;;) {
        auto receiving = in.requests.recv();
        // An empty request means that the channel has ended.
        std::optional<LiveHistoryRequest> request = co_await std::move(receiving);
        if (!request)
            break;
        if (request->ticket.cancelled())
            continue;
        // Must be read before the request is moved into serve_live_history. The flag is set before
        // the page is loaded, so it holds even if loading fails, but a request cancelled by now
        // does not set it.
        if (request->room_selected)
            in.live_history.set();
        auto serving = serve_live_history(std::move(*request), *in.client, *in.timelines,
                                          in.updates, in.account_id);
        if (!co_await std::move(serving))
            break;
    }
    // The window's later sends must see the channel closed, not queue for nobody.
    in.requests.close();
}

} // namespace pomeli::engine
