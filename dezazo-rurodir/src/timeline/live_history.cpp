// Accepting live-history updates.
#include "dezazo-rurodir/src/timeline/live_history.hpp"

#include <algorithm>
#include <iterator>

namespace pomeli {

// Drives the paging of a room's history through two request slots: one loads older pages, the
// other refreshes the newest rows until they meet rows already known. Functions that start work
// return a request for the caller to send, and its answer comes back through
// `apply_live_history_update` or `apply_live_history_page`. Both judge the answer against the
// ticket in flight, so late answers fall away. They share `known_rows`, the signature of each row
// taken in so far, which decides what is new or changed. The two kinds of loading hold each other
// off through `state`, `refreshing` and `refresh_token`.
bool answers_request(const engine::RequestTicket& pending, const engine::RequestTicket& answer) {
    if (!pending.cancel || answer.cancel != pending.cancel || answer.cancelled())
        return false;
    return answer.key.account_id == pending.key.account_id &&
           answer.key.room_id == pending.key.room_id && answer.number == pending.number;
}

LiveHistoryVerdict judge_live_history_update(const std::optional<engine::RequestTicket>& pending,
                                             const engine::LiveHistoryUpdate& update) {
    if (!pending || !answers_request(*pending, update.ticket))
        return LiveHistoryVerdict::dropped;
    // The update answers the request, but its page is missing or carries a ticket that does not
    // match, so the request counts as failed and not as unanswered.
    if (!update.page || !answers_request(*pending, update.page->ticket))
        return LiveHistoryVerdict::failed;
    return LiveHistoryVerdict::page;
}

// An update with the request's own ticket and no page is judged as failed while that request is
// pending, so a local failure takes the same path as one from the engine.
engine::LiveHistoryUpdate local_live_history_failure(const engine::LiveHistoryRequest& request) {
    return engine::LiveHistoryUpdate{request.ticket, std::nullopt};
}

} // namespace pomeli

namespace pomeli {
namespace {

// The page of an update when it answers `slot`'s request in flight and carries the same key.
const engine::LiveHistoryPage* matching_page(const engine::RequestSlot& slot,
                                             const engine::LiveHistoryUpdate& update) {
    if (judge_live_history_update(slot.in_flight(), update) != LiveHistoryVerdict::page)
        return nullptr;
    // Points into `update`, so it is valid only as long as the update lives.
    return &*update.page;
}

engine::LiveHistoryRequest make_request(engine::RequestTicket ticket,
                                        std::optional<std::string> anchor, bool room_selected) {
    return engine::LiveHistoryRequest{std::move(ticket), std::move(anchor), room_selected};
}

// Throws away the pages gathered so far, because they never met the known rows. The broken mark
// makes `request_live_history` ask for a new refresh before it loads older pages.
void abandon_refresh(LiveHistory& history) {
    history.refresh_token.reset();
    history.refresh_rows.clear();
    history.seen_tokens.clear();
    history.refresh_broken = true;
}

} // namespace

RowSignature row_signature(const engine::HistoryRow& row) {
    RowSignature signature{row.text, std::nullopt, row.reactions, row.is_edited};
    if (row.thread)
        signature.thread = std::pair{row.thread->replies, row.thread->unread};
    return signature;
}

namespace {

// Compares the same fields that `row_signature` stores, without copying the text or reactions. A
// field added to one must be added to the other, or changes to it go unnoticed.
bool signature_matches(const RowSignature& signature, const engine::HistoryRow& row) {
    decltype(RowSignature::thread) thread;
    if (row.thread)
        thread = std::pair{row.thread->replies, row.thread->unread};
    return signature.text == row.text && signature.thread == thread &&
           signature.reactions == row.reactions && signature.edited == row.is_edited;
}

} // namespace

std::optional<engine::LiveHistoryRequest>
live_history_select_room(LiveHistory& history, std::optional<domain::RoomKey> room) {
    if (history.room == room)
        return std::nullopt;
    // Both requests are cancelled before the new room is set, and tokens and known rows go too,
    // since they describe the old room only.
    history.history_slot.cancel();
    history.refresh_slot.cancel();
    history.refreshing = false;
    history.refresh_due = false;
    history.refresh_broken = false;
    history.retry_position.reset();
    history.refresh_token.reset();
    history.history_token.reset();
    history.refresh_rows.clear();
    history.seen_tokens.clear();
    history.known_rows.clear();
    history.room = std::move(room);
    history.state = LiveHistoryState::none;
    if (!history.room)
        return std::nullopt;
    auto ticket = history.history_slot.begin_request(*history.room);
    if (!ticket)
        return std::nullopt;
    history.state = LiveHistoryState::loading;
    // No anchor is given, as the new room has no page yet.
    return make_request(std::move(*ticket), std::nullopt, true);
}

std::optional<engine::LiveHistoryRequest> request_live_history(LiveHistory& history) {
    if (history.refresh_broken) {
        // The newest rows are fetched again before older pages are asked for.
        history.refresh_due = true;
        return std::nullopt;
    }
    // Older pages wait while a refresh is running or is between two of its pages, which a set
    // `refresh_token` shows.
    if (history.refreshing || history.refresh_token || !history.room ||
        (history.state != LiveHistoryState::more && history.state != LiveHistoryState::failed))
        return std::nullopt;
    auto ticket = history.history_slot.begin_request(*history.room);
    if (!ticket)
        return std::nullopt;
    history.retry_position.reset();
    history.state = LiveHistoryState::loading;
    // A failed load leaves `history_token` alone, so a retry asks for the same page again.
    return make_request(std::move(*ticket), history.history_token, false);
}

std::optional<engine::LiveHistoryRequest> live_history_tick(LiveHistory& history, SteadyTime now) {
    if (history.refresh_deadline && now >= *history.refresh_deadline) {
        history.refresh_deadline.reset();
        history.refresh_due = true;
    }
    // A refresh that is due stays due here and starts on a later tick, once the running load is
    // over.
    if (!history.room || history.state == LiveHistoryState::loading || history.refreshing)
        return std::nullopt;
    if (!history.refresh_due && !history.refresh_token)
        return std::nullopt;
    auto ticket = history.refresh_slot.begin_request(*history.room);
    if (!ticket)
        return std::nullopt;
    history.refreshing = true;
    history.refresh_broken = false;
    // The due mark is cleared only by a refresh's first page. Activity that arrives while later
    // pages are fetched keeps it set, so another refresh starts from the newest rows afterwards.
    if (!history.refresh_token)
        history.refresh_due = false;
    return make_request(std::move(*ticket), history.refresh_token, false);
}

void arm_live_history_deadline(LiveHistory& history, SteadyTime now) {
    history.refresh_deadline = now + live_history_refresh_again;
}

void live_history_room_activity(LiveHistory& history,
                                const engine::session_event::RoomActivity& activity,
                                SteadyTime now) {
    if (!history.room || history.room->room_id != activity.room_id ||
        history.room->account_id != activity.account_id)
        return;
    // The refresh is due at once, and the deadline brings a second one later. Further activity
    // pushes that deadline back.
    history.refresh_due = true;
    arm_live_history_deadline(history, now);
}

bool answers_refresh(const LiveHistory& history, const engine::LiveHistoryUpdate& update) {
    const auto& in_flight = history.refresh_slot.in_flight();
    return history.refreshing && in_flight && answers_request(*in_flight, update.ticket);
}

std::optional<std::vector<engine::HistoryRow>>
apply_live_history_update(LiveHistory& history, const engine::LiveHistoryUpdate& update) {
    const LiveHistoryVerdict verdict =
        judge_live_history_update(history.history_slot.in_flight(), update);
    if (verdict == LiveHistoryVerdict::dropped)
        return std::nullopt;
    if (verdict == LiveHistoryVerdict::failed) {
        history.state = LiveHistoryState::failed;
        return std::nullopt;
    }
    const engine::LiveHistoryPage& page = *update.page;
    history.history_token = page.next_anchor;
    history.state = page.next_anchor ? LiveHistoryState::more : LiveHistoryState::complete;
    std::vector<engine::HistoryRow> kept;
    // Only rows with an unknown event ID are kept, which also drops repeats within the page. A
    // known row keeps its old signature, so a refresh can still notice that it changed.
    for (const auto& row : page.rows)
        if (history.known_rows.try_emplace(row.event_id, row_signature(row)).second)
            kept.push_back(row);
    return kept;
}

// Answers nothing for a foreign answer, a broken refresh or one that needs more pages. An empty
// list means that the refresh finished and found no change.
std::optional<std::vector<engine::HistoryRow>>
apply_live_history_page(LiveHistory& history, engine::LiveHistoryUpdate update, SteadyTime now) {
    if (!answers_refresh(history, update))
        return std::nullopt;
    // The page's rows are taken, not copied: a refresh brings the room's newest page each time.
    engine::LiveHistoryPage* page =
        matching_page(history.refresh_slot, update) ? &*update.page : nullptr;
    history.refreshing = false;
    // The slot is cancelled only after `matching_page` has read its ticket in flight.
    history.refresh_slot.cancel();
    if (!page) {
        abandon_refresh(history);
        return std::nullopt;
    }
    // The newest row already known marks where this page meets what the timeline has.
    std::optional<std::size_t> overlap;
    // Searches from the back, where the newest rows are. With rows a, b, c, d and a and c known,
    // the overlap is at c: d is kept as new, a and c are kept for comparison, and b is left out.
    for (std::size_t i = page->rows.size(); i > 0; --i)
        if (history.known_rows.contains(page->rows[i - 1].event_id)) {
            overlap = i - 1;
            break;
        }
    std::vector<engine::HistoryRow> kept;
    for (std::size_t i = 0; i < page->rows.size(); ++i)
        if (!overlap || i > *overlap || history.known_rows.contains(page->rows[i].event_id))
            kept.push_back(std::move(page->rows[i]));
    // Each further page is older than the ones before it, so its rows go in front and the whole
    // stays oldest first.
    kept.insert(kept.end(), std::make_move_iterator(history.refresh_rows.begin()),
                std::make_move_iterator(history.refresh_rows.end()));
    history.refresh_rows = std::move(kept);

    // Without an overlap there may be a gap, so the next tick fetches the page at this anchor. If
    // there is no anchor either, the history ends here and everything gathered is delivered.
    if (!overlap && page->next_anchor) {
        if (!history.seen_tokens.insert(*page->next_anchor).second) {
            // A server that hands back a token it gave before would keep the refresh going
            // round for ever.
            abandon_refresh(history);
            return std::nullopt;
        }
        history.refresh_token = page->next_anchor;
        return std::nullopt;
    }
    history.refresh_token.reset();
    history.seen_tokens.clear();
    std::vector<engine::HistoryRow> delivered;
    for (auto& row : history.refresh_rows) {
        // Most rows of a refresh are known and unchanged: they are compared in place.
        const auto known = history.known_rows.find(row.event_id);
        if (known != history.known_rows.end() && signature_matches(known->second, row))
            continue;
        if (known != history.known_rows.end())
            known->second = row_signature(row);
        else
            history.known_rows.emplace(row.event_id, row_signature(row));
        // Moved only after the signature and the event ID have been read from the row.
        delivered.push_back(std::move(row));
    }
    history.refresh_rows.clear();
    // Unread counts of threads change without activity in the room itself: look again soon.
    const bool threads_known = std::ranges::any_of(
        history.known_rows, [](const auto& entry) { return entry.second.thread.has_value(); });
    // A refresh that delivers nothing does not arm the deadline, so the repeated looks stop once
    // nothing changes.
    if (!delivered.empty() && threads_known)
        arm_live_history_deadline(history, now);
    return delivered;
}

std::optional<engine::LiveHistoryRequest> live_history_at_top(LiveHistory& history,
                                                              std::size_t top_index) {
    if (top_index > live_history_near_top)
        return std::nullopt;
    if (history.state == LiveHistoryState::failed && !history.refresh_broken) {
        // A failed load is retried only when the top has moved since the last call. After a
        // failure, a first call at 3 only records it, a second at 3 does nothing, and one at 2
        // retries.
        const bool moved = history.retry_position && *history.retry_position != top_index;
        std::optional<engine::LiveHistoryRequest> request;
        if (moved)
            request = request_live_history(history);
        // Set after the request, which clears the position, so that another failure at the same
        // place waits for a new move.
        history.retry_position = top_index;
        return request;
    }
    if (history.state == LiveHistoryState::more)
        return request_live_history(history);
    return std::nullopt;
}

} // namespace pomeli
