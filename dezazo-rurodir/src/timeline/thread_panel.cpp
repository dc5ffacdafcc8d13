// The thread panel's requests and pages, and the replies it sends.
#include "dezazo-rurodir/src/timeline/thread_panel.hpp"

#include "dezazo-rurodir/src/theme/time_fmt.hpp"
#include "dezazo-rurodir/src/timeline/history.hpp"
#include "zidaru-zozado/src/outbox/outbox.hpp"

#include <algorithm>

namespace pomeli {
namespace {

constexpr std::string_view image_body = "Immagine";
// The list counts as at its top or end this close to it, so rounding never hides the edge.
constexpr float top_slack = 2.0f;
constexpr float end_slack = 4.0f;

std::string body_of(std::string_view text) {
    if (text == image_placeholder_text)
        return std::string(image_body);
    return std::string(text);
}

std::string sender_name(const engine::MemberProfile& sender, bool own) {
    if (own)
        return std::string(thread_text_own_sender);
    // A sender without a display name is shown by user ID.
    return sender.display_name ? *sender.display_name : sender.user_id;
}

// Blanks are only remembered when met, and one space is written before the next other character.
// Leading and trailing blanks therefore vanish, and "  a \n b " becomes "a b". Bytes of multi-byte
// UTF-8 characters never match the blanks tested here, so they pass through whole.
std::string collapsed(std::string_view text) {
    std::string out;
    bool blank = false;
    for (const char c : text) {
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            blank = true;
            continue;
        }
        if (blank && !out.empty())
            out.push_back(' ');
        blank = false;
        out.push_back(c);
    }
    return out;
}

} // namespace

ThreadRow thread_row(const engine::HistoryRow& row) {
    // An empty event ID becomes no ID at all, which is what marks the row as one that can't be
    // answered.
    return ThreadRow{sender_name(row.sender, row.is_own), body_of(row.text),
                     format_clock_time(row.timestamp_ms),
                     row.event_id.empty() ? std::nullopt : std::optional(row.event_id)};
}

ThreadRow thread_row(const TimelineRow& row) {
    // Stands in only to satisfy the parameter: a row without a sender counts as the user's own, so
    // this empty profile's name is never read.
    const engine::MemberProfile none;
    std::optional<std::string> event_id;
    if (row.identity.kind == RowKind::event)
        event_id = row.identity.id;
    return ThreadRow{sender_name(row.sender ? *row.sender : none, row.own_message || !row.sender),
                     body_of(row.text), format_clock_time(row.server_time), std::move(event_id)};
}

ThreadPanel open_thread_panel(const domain::RoomKey& room, const TimelineRow& root) {
    ThreadPanel panel;
    panel.room = room;
    panel.thread_root = root.identity.id;
    panel.root = thread_row(root);
    if (root.thread_summary)
        panel.reply_count = root.thread_summary->replies;
    return panel;
}

std::string_view thread_status_text(const ThreadPanel& panel) {
    // A failure outranks loading, and the failed text stays through the next request until a page
    // succeeds. Reading again with rows already on show displays no status.
    if (panel.load_failed)
        return thread_text_failed;
    if (panel.in_flight && panel.rows.empty())
        return thread_text_loading;
    return {};
}

// Each pass first decides whether the page must be read, then settles the scroll position or asks
// for older replies, and last sends at most one OpenThread. The wish is held in load_requested, so
// one that arises while a page is in flight or the channel is busy is sent by a later pass.
void thread_panel_pass(ThreadPanel& panel, bool window_active, bool public_receipts,
                       std::chrono::steady_clock::time_point now,
                       const std::function<Offer(engine::Command)>& send) {
    // An unread thread is asked for again while the window is active, but after a failure only
    // once the window becomes active anew: a server that keeps failing must not be asked on
    // every pass.
    const bool activated = window_active && !panel.window_was_active;
    panel.window_was_active = window_active;
    if (window_active && !panel.read && (activated || (!panel.in_flight && !panel.load_failed)))
        panel.load_requested = true;
    if (panel.scroll_offset > top_slack)
        panel.top_after_failure = false;
    // The restore waits until the view has laid out the new rows and reported a larger maximum. If
    // the maximum grew from 500 to 800 with the offset at 0, the request is 0 + 300, which keeps
    // the same row at the top.
    if (panel.scroll_restore && panel.scroll_max > *panel.scroll_restore) {
        panel.scroll_request = panel.scroll_offset + (panel.scroll_max - *panel.scroll_restore);
        panel.scroll_restore.reset();
    } else if (!panel.loading_older_from && !panel.no_older && !panel.all_loaded &&
               panel.rows.size() < panel.reply_count && !panel.in_flight && panel.last_page &&
               now - *panel.last_page > thread_older_pause && panel.scroll_offset <= top_slack &&
               !panel.top_after_failure) {
        // Older replies come by reading the whole page again under a larger limit, for instance 50
        // after 25. The row count noted here lets apply_thread_page tell whether that brought
        // anything more.
        panel.loading_older_from = panel.rows.size();
        panel.page_limit += thread_page_step;
        panel.load_requested = true;
    }
    if (!panel.load_requested || panel.in_flight || !send)
        return;
    const auto receipt = !window_active    ? engine::ThreadReceipt::none
                         : public_receipts ? engine::ThreadReceipt::public_receipt
                                           : engine::ThreadReceipt::private_receipt;
    switch (send(
        engine::command::OpenThread{panel.room, panel.thread_root, panel.page_limit, receipt})) {
    case Offer::accepted:
        panel.in_flight = true;
        panel.load_requested = false;
        // Remembers whether this request carried a receipt, since the window may have changed
        // state by the time the answer arrives.
        panel.receipt_pending = window_active;
        return;
    case Offer::closed:
        // A closed channel drops the wish and shows as a failure, so later passes don't keep
        // offering the same command.
        panel.load_requested = false;
        panel.load_failed = true;
        return;
    // The wish stays set, so the next pass offers the command again.
    case Offer::busy:
        return;
    }
}

bool thread_panel_room_activity(ThreadPanel& panel, const domain::RoomKey& room) {
    if (room != panel.room)
        return false;
    // Only the flag is raised. The answer to a page already in flight doesn't clear it, so
    // activity during that request still leads to another read.
    panel.load_requested = true;
    return true;
}

bool apply_thread_page(ThreadPanel& panel, const engine::command_result::ThreadOpened& result,
                       std::chrono::steady_clock::time_point now) {
    if (result.room != panel.room || result.thread_root != panel.thread_root)
        return false;
    panel.in_flight = false;
    // Taken before the reset below, because success and failure both end the loading of older
    // replies.
    const bool was_loading_older = panel.loading_older_from.has_value();
    const std::uint64_t anchor_count = panel.loading_older_from.value_or(0);
    panel.loading_older_from.reset();
    if (!result.outcome) {
        // The rows already shown stay in place after a failure.
        panel.load_failed = true;
        panel.top_after_failure = true;
        panel.scroll_restore.reset();
    } else {
        const engine::ThreadPage& page = *result.outcome;
        panel.load_failed = false;
        panel.top_after_failure = false;
        if (page.root) {
            panel.root = thread_row(*page.root);
            if (page.root->thread)
                panel.reply_count = page.root->thread->replies;
        }
        const std::size_t before = panel.rows.size();
        // A page holds the rows up to its limit and not just the new ones, so it replaces the
        // list.
        panel.rows.clear();
        for (const auto& row : page.rows.rows)
            panel.rows.push_back(thread_row(row));
        // A confirmed reply leaves once the thread shows the server's copy in its place, or
        // after a while when the thread never does (a page that ends before it).
        std::erase_if(panel.outgoing, [&](const OutgoingThreadReply& reply) {
            if (reply.state != ThreadReplyState::sent)
                return false;
            // This runs only when a page has been applied, so a confirmed reply can outstay
            // thread_sent_kept until the next page comes.
            const bool shown = std::ranges::any_of(
                panel.rows, [&](const ThreadRow& row) { return row.event_id == reply.event_id; });
            return shown || now - reply.confirmed_at > thread_sent_kept;
        });
        panel.all_loaded = page.rows.reached_start;
        // The count never falls below the rows on show: a summary of 2 with 5 rows gives 5.
        panel.reply_count = std::max<std::uint32_t>(panel.reply_count,
                                                    static_cast<std::uint32_t>(panel.rows.size()));
        if (was_loading_older) {
            // A larger limit that brought no more rows, say 25 before and 25 after, means there is
            // nothing older to ask for.
            panel.no_older = panel.rows.size() <= anchor_count;
            // scroll_max still holds the value of the last layout, before the new rows, which is
            // the base the next passes measure growth from.
            if (!panel.no_older)
                panel.scroll_restore = panel.scroll_max;
        }
        // The list follows new rows only if it already stood at its end, so a user reading further
        // up isn't moved.
        if (panel.rows.size() > before && panel.scroll_max - panel.scroll_offset <= end_slack)
            panel.scroll_to_bottom = true;
        panel.last_page = now;
    }
    // The thread counts as read only once a page that carried a receipt has succeeded. Later
    // failures don't take that back.
    if (panel.receipt_pending)
        panel.read = panel.read || !panel.load_failed;
    return true;
}

void choose_thread_reply_target(ThreadPanel& panel, const ThreadRow& row) {
    if (!row.event_id)
        return;
    panel.reply_target = std::pair{*row.event_id, row.sender + ": " + collapsed(row.body)};
}

void submit_thread_reply(ThreadPanel& panel, std::string text) {
    std::optional<std::string> in_reply_to;
    // The exchange uses the target up, so the next reply has none unless a row is chosen again.
    if (auto target = std::exchange(panel.reply_target, std::nullopt))
        in_reply_to = std::move(target->first);
    panel.outgoing.push_back(OutgoingThreadReply{.text = std::move(text),
                                                 .in_reply_to = std::move(in_reply_to),
                                                 .transaction_id = engine::new_transaction_id()});
    panel.scroll_to_bottom = true;
}

std::optional<engine::command::ReplyInThread> next_thread_reply(ThreadPanel& panel) {
    // One reply at a time, so the answer that comes back is the one on its way.
    const auto has = [](ThreadReplyState state) {
        return [state](const OutgoingThreadReply& r) { return r.state == state; };
    };
    if (std::ranges::any_of(panel.outgoing, has(ThreadReplyState::sending)))
        return std::nullopt;
    const auto next = std::ranges::find_if(panel.outgoing, has(ThreadReplyState::queued));
    if (next == panel.outgoing.end())
        return std::nullopt;
    // From here the reply holds the queue: further calls return nothing until apply_thread_reply
    // marks it sent or failed.
    next->state = ThreadReplyState::sending;
    return engine::command::ReplyInThread{panel.room, panel.thread_root, next->text,
                                          next->in_reply_to, next->transaction_id};
}

bool apply_thread_reply(ThreadPanel& panel, const engine::command_result::ThreadReplied& result,
                        std::chrono::steady_clock::time_point now) {
    if (result.room != panel.room || result.thread_root != panel.thread_root)
        return false;
    // By its transaction: a panel opened again after a reply went has replies of its own.
    const auto sending = std::ranges::find_if(panel.outgoing, [&](const OutgoingThreadReply& r) {
        return r.state == ThreadReplyState::sending && r.transaction_id == result.transaction_id;
    });
    if (sending == panel.outgoing.end())
        return false;
    if (result.outcome) {
        sending->state = ThreadReplyState::sent;
        sending->event_id = *result.outcome;
        sending->confirmed_at = now;
    } else {
        // A failed reply no longer holds the queue, so queued replies behind it can go before it
        // is retried.
        sending->state = ThreadReplyState::failed;
    }
    // The server's copy comes with the thread's next page.
    panel.load_requested = true;
    return true;
}

bool retry_thread_reply(ThreadPanel& panel, std::size_t index) {
    // Refuses an index past the end and a reply in any other state, since a page applied meanwhile
    // may have removed entries. A retried reply keeps its place and so goes ahead of later queued
    // ones.
    if (index >= panel.outgoing.size() || panel.outgoing[index].state != ThreadReplyState::failed)
        return false;
    OutgoingThreadReply& reply = panel.outgoing[index];
    reply.state = ThreadReplyState::queued;
    reply.event_id.clear();
    return true;
}

std::string_view thread_outgoing_status(const OutgoingThreadReply& reply) {
    // A sent reply still reads as being sent until a page shows it or its time runs out.
    return reply.state == ThreadReplyState::failed ? thread_text_not_sent : thread_text_sending;
}

} // namespace pomeli
