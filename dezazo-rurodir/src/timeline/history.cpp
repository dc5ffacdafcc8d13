// Building, merging and filtering the rows of the open room.
#include "dezazo-rurodir/src/timeline/history.hpp"

#include "dezazo-rurodir/src/theme/qt_text.hpp"
#include "dezazo-rurodir/src/theme/time_fmt.hpp"
#include "matrix-client/src/core/utf8.hpp"

#include <QString>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iterator>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace pomeli {
namespace {

// The texts of a thread summary line.
constexpr std::string_view one_reply = "1 risposta";
constexpr std::string_view replies_suffix = " risposte";
constexpr std::string_view one_unread = " · 1 non letta";
constexpr std::string_view unread_separator = " · ";
constexpr std::string_view unread_suffix = " non lette";

constexpr std::string_view reaction_separator = " · ";
constexpr std::string_view reaction_own_suffix = " · tu";

DeliveryState delivery_of(domain::EchoState state) {
    switch (state) {
    case domain::EchoState::pending:
        return DeliveryState::pending;
    case domain::EchoState::failed:
        return DeliveryState::failed;
    case domain::EchoState::sent:
        return DeliveryState::on_server;
    }
    return DeliveryState::pending;
}

RowIdentity event_identity(const RoomHistory& history, const std::string& event_id) {
    return RowIdentity{RowKind::event, event_id, history.room.room_id, history.room.account_id};
}

RowIdentity echo_identity(const domain::LocalEcho& echo) {
    const auto kind =
        echo.key_kind == domain::EchoKeyKind::remote ? RowKind::event : RowKind::local;
    return RowIdentity{kind, echo.key_id, echo.key_room.room_id, echo.key_room.account_id};
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::size_t find_event_index(const std::vector<TimelineRow>& rows, std::string_view event_id) {
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].identity.kind == RowKind::event && rows[i].identity.id == event_id)
            return i;
    return rows.size();
}

// The row the server's history made for the event, visible or hidden by a filter.
TimelineRow* find_server_copy(RoomHistory& history, const RowIdentity& identity) {
    for (auto* list : {&history.rows, &history.hidden_rows})
        for (auto& row : *list)
            if (!row.stand_in && row.identity == identity)
                return &row;
    return nullptr;
}

const TimelineRow* find_sent_copy(const RoomHistory& history, std::string_view transaction_id) {
    for (const auto* list : {&history.rows, &history.hidden_rows})
        for (const auto& row : *list)
            if (!row.stand_in && row.delivery_state == DeliveryState::on_server &&
                row.transaction_id == transaction_id)
                return &row;
    return nullptr;
}

bool same_summary(const std::optional<ThreadSummary>& a, const std::optional<ThreadSummary>& b) {
    return a == b;
}

// One decimal with a point whatever the process locale says.
std::string one_decimal(double value) {
    char buffer[48];
    const auto written =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
    return std::string(buffer, written.ptr);
}
} // namespace

std::string reactions_text(const std::vector<engine::ReactionCount>& reactions) {
    std::string line;
    for (const auto& reaction : reactions) {
        if (!line.empty())
            line += reaction_separator;
        line += reaction.key;
        if (reaction.senders > 1)
            line += " " + std::to_string(reaction.senders);
        if (reaction.own_event_id)
            line += reaction_own_suffix;
    }
    return line;
}

std::string duration_label(std::uint64_t ms) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%llu:%02llu", static_cast<unsigned long long>(ms / 60000),
                  static_cast<unsigned long long>((ms / 1000) % 60));
    return buffer;
}

std::string size_label(std::uint64_t bytes) {
    char buffer[64];
    if (bytes < 1024)
        std::snprintf(buffer, sizeof buffer, "%llu B", static_cast<unsigned long long>(bytes));
    else if (bytes < 1048576)
        std::snprintf(buffer, sizeof buffer, "%llu KB",
                      static_cast<unsigned long long>(bytes / 1024));
    else
        // Not printf: the process runs under the user's locale, which would write "1,5 MB".
        return one_decimal(static_cast<double>(bytes) / 1048576.0) + " MB";
    return buffer;
}

RowLayoutKind row_layout_kind(const TimelineRow& row) {
    if (row.status_event)
        return RowLayoutKind::status;
    // Labels win over the placeholder: a preview with labels is a video or file, whatever
    // its text says.
    if (row.media_labels)
        return RowLayoutKind::media;
    if (row.text == image_placeholder_text)
        return RowLayoutKind::image;
    return RowLayoutKind::message;
}

bool row_is_hidden(const RoomHistory& history, const TimelineRow& row) {
    return (row.redacted && history.hide_deleted && !row.thread_summary) ||
           (row.status_event && history.hide_status);
}

TimelineRow history_item_row(const RoomHistory& history, const engine::HistoryRow& item) {
    TimelineRow row;
    row.identity = event_identity(history, item.event_id);
    row.meta_line = format_clock_time(item.timestamp_ms);
    if (item.is_edited)
        row.meta_line += meta_edited_suffix;
    row.server_time = item.timestamp_ms;
    if (!item.is_own)
        row.sender = item.sender;
    row.text = item.text;
    row.text_ranges = item.heading_ranges;
    row.reactions = item.reactions;
    row.reactions_line = reactions_text(row.reactions);
    row.attachment_size = item.attachment_size;
    row.attachment_file_name = item.attachment_name;
    row.caption = item.caption;
    row.transaction_id = item.transaction_id;
    row.thread_root = item.thread_root;
    row.thread_summary = item.thread;
    if (item.media) {
        MediaLabels labels;
        if (item.media->duration_ms)
            labels.duration = duration_label(*item.media->duration_ms);
        if (item.media->size)
            labels.size = size_label(*item.media->size);
        row.media_labels = std::move(labels);
    }
    row.confirmed = true;
    row.redacted = item.is_redacted;
    row.own_message = item.is_own;
    row.status_event = item.is_state;
    row.delivery_state = DeliveryState::on_server;
    return row;
}

std::size_t apply_history_page(RoomHistory& history, const std::vector<engine::HistoryRow>& items,
                               bool append) {
    // Views into the rows and the page, both untouched until the set is done with. An echo's
    // row does not count as the event it holds: the server's copy replaces it.
    std::unordered_set<std::string_view> present;
    std::unordered_map<std::string_view, const TimelineRow*> stand_ins;
    present.reserve(history.rows.size() + history.hidden_rows.size() + items.size());
    for (const auto* list : {&history.rows, &history.hidden_rows})
        for (const auto& row : *list) {
            if (row.identity.kind != RowKind::event)
                continue;
            if (row.stand_in)
                stand_ins.emplace(row.identity.id, &row);
            else
                present.insert(row.identity.id);
        }

    std::vector<TimelineRow> added;
    std::unordered_set<std::string> replaced;
    std::unordered_set<std::string> sent_under;
    std::size_t visible = 0;
    for (const auto& item : items) {
        // Inserting as we go also keeps an event repeated inside one page to a single row.
        if (!present.insert(item.event_id).second)
            continue;
        added.push_back(history_item_row(history, item));
        if (const auto it = stand_ins.find(item.event_id); it != stand_ins.end()) {
            added.back().transaction_id = it->second->transaction_id;
            replaced.insert(item.event_id);
        }
        if (added.back().transaction_id)
            sent_under.insert(*added.back().transaction_id);
        if (!row_is_hidden(history, added.back()))
            ++visible;
    }
    if (added.empty()) {
        // A live update may just have redacted a row the filter now hides.
        refilter_rows(history);
        return 0;
    }
    if (append) {
        // A confirmed message's copy takes the row its echo holds, so the messages keep the order
        // they were sent in and the rows around it stay where they are.
        for (auto& row : history.rows) {
            if (!row.stand_in || row.delivery_state != DeliveryState::on_server ||
                row.identity.kind != RowKind::event || !replaced.contains(row.identity.id))
                continue;
            const auto copy = std::ranges::find_if(added, [&](const TimelineRow& candidate) {
                return candidate.identity == row.identity;
            });
            if (copy == added.end())
                continue;
            row = std::move(*copy);
            added.erase(copy);
        }
    }
    for (auto* list : {&history.rows, &history.hidden_rows})
        std::erase_if(*list, [&](const TimelineRow& row) {
            // Also a pending or failed echo whose answer never came: the server holds it, and
            // one transaction is one row.
            return row.stand_in &&
                   ((row.identity.kind == RowKind::event && replaced.contains(row.identity.id)) ||
                    (row.transaction_id && sent_under.contains(*row.transaction_id)));
        });
    // Newer rows go above the messages still pending or failed, which stay at the end.
    auto at = history.rows.begin();
    if (append) {
        at = history.rows.end();
        while (at != history.rows.begin() && std::prev(at)->stand_in &&
               std::prev(at)->delivery_state != DeliveryState::on_server)
            --at;
    }
    history.rows.insert(at, std::make_move_iterator(added.begin()),
                        std::make_move_iterator(added.end()));
    refilter_rows(history);
    return visible;
}

bool apply_live_rows(RoomHistory& history, const std::vector<engine::HistoryRow>& items) {
    bool changed = false;
    for (const auto& item : items) {
        const std::size_t i = find_event_index(history.rows, item.event_id);
        if (i == history.rows.size())
            continue;
        TimelineRow& row = history.rows[i];
        if (row.stand_in) {
            // The page below puts the server's copy in its place.
            changed = true;
            continue;
        }
        if (row.server_time == 0 && item.timestamp_ms != 0) {
            const bool edited = ends_with(row.meta_line, meta_edited_suffix);
            row.server_time = item.timestamp_ms;
            row.meta_line = format_clock_time(item.timestamp_ms);
            if (edited)
                row.meta_line += meta_edited_suffix;
            changed = true;
        }
        if (row.text != item.text || row.text_ranges != item.heading_ranges ||
            row.redacted != item.is_redacted) {
            row.redacted = item.is_redacted;
            row.text = item.text;
            row.text_ranges = item.heading_ranges;
            changed = true;
        }
        // The mark stays once shown: an edit confirmed here may be ahead of the server's page.
        if (item.is_edited && !ends_with(row.meta_line, meta_edited_suffix)) {
            row.meta_line += meta_edited_suffix;
            changed = true;
        }
        if (row.reactions != item.reactions) {
            row.reactions = item.reactions;
            row.reactions_line = reactions_text(row.reactions);
            changed = true;
        }
        if (!same_summary(row.thread_summary, item.thread)) {
            row.thread_summary = item.thread;
            changed = true;
        }
    }
    // Rows that come above pending messages move them down, as a changed row would.
    const bool pending_at_end = !history.rows.empty() && history.rows.back().stand_in &&
                                history.rows.back().delivery_state != DeliveryState::on_server;
    const std::size_t before = history.rows.size();
    apply_history_page(history, items, true);
    return changed || (pending_at_end && history.rows.size() != before);
}

std::vector<RowReplacement> merge_local_echoes(RoomHistory& history,
                                               const std::vector<domain::LocalEcho>& echoes) {
    // Views of the echoes' and the rows' own strings: this runs on every report of the outbox,
    // over every message it holds.
    std::unordered_set<std::string_view> carried;
    for (const auto& echo : echoes)
        if (echo.transaction_id)
            carried.insert(*echo.transaction_id);
    std::erase_if(history.rows, [&](const TimelineRow& row) {
        return row.delivery_state != DeliveryState::on_server && row.transaction_id &&
               !carried.contains(*row.transaction_id);
    });

    // The outbox keeps every message sent from this window, and most of them have long been the
    // server's copies carrying their transaction IDs, with no stand-in row left: those need
    // nothing, and are found without a walk of the rows each. They are told apart before any
    // row changes, while the views into the rows hold.
    std::vector<bool> settled_echo(echoes.size(), false);
    {
        std::unordered_map<std::string_view, std::string_view> settled; // event ID to its txn
        std::unordered_set<std::string_view> standing_in;
        for (const auto* list : {&history.rows, &history.hidden_rows})
            for (const auto& row : *list) {
                if (!row.transaction_id)
                    continue;
                if (row.stand_in)
                    standing_in.insert(*row.transaction_id);
                else if (row.identity.kind == RowKind::event &&
                         row.identity.room_id == history.room.room_id &&
                         row.identity.account_id == history.room.account_id)
                    settled.try_emplace(row.identity.id, *row.transaction_id);
            }
        for (std::size_t i = 0; i < echoes.size(); ++i) {
            const auto& echo = echoes[i];
            if (echo.state != domain::EchoState::sent ||
                echo.key_kind != domain::EchoKeyKind::remote || !echo.transaction_id ||
                standing_in.contains(*echo.transaction_id))
                continue;
            const auto found = settled.find(echo.key_id);
            settled_echo[i] = found != settled.end() && found->second == *echo.transaction_id;
        }
    }
    std::vector<RowReplacement> replaced;
    for (std::size_t i = 0; i < echoes.size(); ++i) {
        const auto& echo = echoes[i];
        if (echo.key_room != history.room || !echo.transaction_id || settled_echo[i])
            continue;
        const RowIdentity identity = echo_identity(echo);
        const bool confirmed = echo.state == domain::EchoState::sent;
        auto& rows = history.rows;
        if (TimelineRow* copy = confirmed ? find_server_copy(history, identity) : nullptr) {
            // The server's copy is the message, with its place, its time and its attachment;
            // the echo's row, wherever it was, goes.
            copy->transaction_id = echo.transaction_id;
            std::erase_if(rows, [&](const TimelineRow& row) {
                if (!row.stand_in || row.transaction_id != echo.transaction_id)
                    return false;
                if (row.identity != identity)
                    replaced.push_back({row.identity, identity});
                return true;
            });
            continue;
        }
        if (!confirmed && find_sent_copy(history, *echo.transaction_id)) {
            // The server holds it although no answer said so: its copy is the one row.
            std::erase_if(rows, [&](const TimelineRow& row) {
                return row.stand_in && row.transaction_id == echo.transaction_id;
            });
            continue;
        }
        std::size_t by_identity = rows.size();
        std::size_t by_transaction = rows.size();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (by_identity == rows.size() && rows[i].identity == identity)
                by_identity = i;
            if (by_transaction == rows.size() && rows[i].transaction_id == echo.transaction_id)
                by_transaction = i;
        }
        if (by_identity == rows.size() && by_transaction == rows.size()) {
            // A confirmed message without a row of its own here (the room was opened after it
            // went) shows where the room's history puts it, not after everything else.
            if (confirmed)
                continue;
            TimelineRow row;
            row.identity = identity;
            row.text = echo.body;
            row.transaction_id = echo.transaction_id;
            row.meta_line = std::string(meta_local);
            row.own_message = true;
            row.stand_in = true;
            row.delivery_state = delivery_of(echo.state);
            rows.push_back(std::move(row));
            continue;
        }
        const std::size_t target = by_identity != rows.size() ? by_identity : by_transaction;
        TimelineRow& row = rows[target];
        if (row.identity != identity)
            replaced.push_back({row.identity, identity});
        row.identity = identity;
        row.transaction_id = echo.transaction_id;
        if (!row.confirmed) {
            row.text = echo.body;
            row.text_ranges.clear();
            // Only as it turns confirmed: an edit confirmed since has marked the line.
            if (confirmed)
                row.meta_line = std::string(meta_server_ack);
        }
        row.delivery_state = delivery_of(echo.state);
        row.confirmed = confirmed;
    }
    return replaced;
}

void refilter_rows(RoomHistory& history) {
    // The common case hides nothing; leave the rows where they are.
    if (std::none_of(history.rows.begin(), history.rows.end(),
                     [&](const TimelineRow& row) { return row_is_hidden(history, row); }))
        return;
    std::vector<TimelineRow> kept;
    kept.reserve(history.rows.size());
    for (auto& row : history.rows) {
        if (row_is_hidden(history, row))
            history.hidden_rows.push_back(std::move(row));
        else
            kept.push_back(std::move(row));
    }
    history.rows = std::move(kept);
}

void restore_hidden_rows(RoomHistory& history) {
    refilter_rows(history);
    std::vector<TimelineRow> still_hidden;
    std::vector<TimelineRow> restored;
    for (auto& row : history.hidden_rows) {
        if (row_is_hidden(history, row))
            still_hidden.push_back(std::move(row));
        else
            restored.push_back(std::move(row));
    }
    history.hidden_rows = std::move(still_hidden);
    if (restored.empty())
        return;

    // Each restored row goes before the first visible row whose time is unknown or later than
    // its own (one of unknown time goes last). Inserting them one by one costs a scan and a
    // shift of the whole list per row, which a large room cannot afford when a filter is
    // switched off; the same places are found at once instead. Among the rows already visible
    // that place depends only on the running maximum of their times before the first unknown
    // one, so a binary search finds it; restored rows bound for the same place end up ordered
    // by time, equal times in restoring order, and those of unknown time after the others.
    std::vector<TimelineRow>& rows = history.rows;
    const std::size_t n = rows.size();
    std::vector<std::uint64_t> running_max;
    for (const auto& row : rows) {
        if (row.server_time == 0)
            break;
        running_max.push_back(
            std::max(row.server_time, running_max.empty() ? 0 : running_max.back()));
    }
    std::vector<std::size_t> slot(restored.size());
    for (std::size_t k = 0; k < restored.size(); ++k) {
        const std::uint64_t t = restored[k].server_time;
        slot[k] = t == 0 ? n
                         : static_cast<std::size_t>(
                               std::upper_bound(running_max.begin(), running_max.end(), t) -
                               running_max.begin());
    }
    std::vector<std::size_t> order(restored.size());
    for (std::size_t k = 0; k < order.size(); ++k)
        order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const auto key = [&](std::size_t k) {
            const std::uint64_t t = restored[k].server_time;
            return std::tuple(slot[k], t == 0, t);
        };
        return key(a) < key(b);
    });

    std::vector<TimelineRow> merged;
    merged.reserve(n + restored.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i <= n; ++i) {
        while (next < order.size() && slot[order[next]] == i)
            merged.push_back(std::move(restored[order[next++]]));
        if (i < n)
            merged.push_back(std::move(rows[i]));
    }
    rows = std::move(merged);
}

const TimelineRow* find_row(const std::vector<TimelineRow>& rows, std::string_view event_id) {
    const std::size_t i = find_event_index(rows, event_id);
    return i == rows.size() ? nullptr : &rows[i];
}

TimelineRow* find_row(std::vector<TimelineRow>& rows, std::string_view event_id) {
    const std::size_t i = find_event_index(rows, event_id);
    return i == rows.size() ? nullptr : &rows[i];
}

std::optional<RowIdentity> latest_confirmed_row(const std::vector<TimelineRow>& rows,
                                                const std::optional<RowIdentity>& given) {
    if (given && given->kind != RowKind::local) {
        for (const auto& row : rows)
            if (!row.status_event && row.delivery_state == DeliveryState::on_server &&
                row.identity.kind != RowKind::local && row.identity.room_id == given->room_id &&
                row.identity.account_id == given->account_id && row.identity.id == given->id)
                return row.identity;
    }
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        if (!it->status_event && it->delivery_state == DeliveryState::on_server &&
            it->identity.kind == RowKind::event)
            return it->identity;
    return std::nullopt;
}

bool reset_thread_unread(std::vector<TimelineRow>& rows, std::string_view event_id) {
    TimelineRow* row = find_row(rows, event_id);
    if (!row || !row->thread_summary)
        return false;
    const bool had_unread = row->thread_summary->unread != 0;
    row->thread_summary->unread = 0;
    return had_unread;
}

std::string replier_initials(std::string_view name) {
    while (!name.empty() && name.front() == '@')
        name.remove_prefix(1);
    std::size_t end = 0;
    for (int taken = 0; taken < 2 && end < name.size(); ++taken)
        end = mx::char_end(name, end);
    // Qt applies the full Unicode case mapping, so one character may become several.
    return to_utf8(to_qstring(name.substr(0, end)).toUpper());
}

std::optional<ThreadSummaryText> thread_summary_text(const TimelineRow& row) {
    if (!row.thread_summary)
        return std::nullopt;
    const ThreadSummary& summary = *row.thread_summary;
    ThreadSummaryText out;
    out.line = summary.replies == 1 ? std::string(one_reply)
                                    : std::to_string(summary.replies) + std::string(replies_suffix);
    if (summary.unread == 1)
        out.line += one_unread;
    else if (summary.unread > 1)
        out.line += std::string(unread_separator) + std::to_string(summary.unread) +
                    std::string(unread_suffix);
    if (summary.latest_sender) {
        const auto& sender = *summary.latest_sender;
        out.initials =
            replier_initials(sender.display_name ? *sender.display_name : sender.user_id);
        out.avatar = sender.avatar_url;
    }
    return out;
}

} // namespace pomeli
