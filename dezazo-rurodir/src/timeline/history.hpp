// The rows of the open room: how pages of server history, live updates and the room's local
// echoes become `TimelineRow` values, the two row filters, and the small row lookups the chat
// column needs. Plain data on the UI thread; no widgets.
#pragma once

#include "matrix-domain/src/room_key.hpp"
#include "matrix-domain/src/timeline.hpp"
#include "zidaru-zozado/src/channel/history_rows.hpp"

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pomeli {

// The kind of a row's identity: a local row (named by its transaction ID, or a demonstration
// name), an event the server knows, or no identity at all where an optional one is needed.
enum class RowKind : std::uint8_t { local = 0, event = 1, none = 2 };

// Where a row's message is on its way to the server.
enum class DeliveryState : std::uint8_t { pending = 0, failed = 1, on_server = 2 };

struct RowIdentity {
    RowKind kind = RowKind::none;
    std::string id;
    std::string room_id;
    domain::AccountId account_id = 0;

    friend bool operator==(const RowIdentity&, const RowIdentity&) = default;
    friend auto operator<=>(const RowIdentity&, const RowIdentity&) = default;
};

// The engine's member record already has exactly the sender's fields, and its thread record
// the summary's, so the rows carry them as they come.
using RowSender = engine::MemberProfile;
using ThreadSummary = engine::ThreadInfo;
using TextRange = engine::TextRange;

struct MediaLabels {
    std::optional<std::string> duration; // "m:ss"
    std::optional<std::string> size;     // "B", "KB" or "MB"

    friend bool operator==(const MediaLabels&, const MediaLabels&) = default;
};

struct TimelineRow {
    RowIdentity identity;
    std::optional<std::uint64_t> attachment_size;
    std::string text;
    std::vector<TextRange> text_ranges;
    // The reactions the server holds for the event, and the line shown for them with the
    // account's confirmed reactions laid over them.
    std::vector<engine::ReactionCount> reactions;
    std::string reactions_line;
    std::string meta_line;
    std::optional<std::string> transaction_id;
    std::optional<RowSender> sender; // none on the user's own messages
    std::optional<std::string> attachment_file_name;
    std::optional<std::string> caption; // shown under an image
    std::optional<std::string> thread_root;
    std::optional<MediaLabels> media_labels;
    std::optional<ThreadSummary> thread_summary;
    std::uint64_t server_time = 0; // ms since the epoch, 0 while unknown
    bool confirmed = false;
    bool redacted = false;
    bool own_message = false;
    bool status_event = false;
    // Made from a local echo, not from the server's event: a page that brings the event puts
    // the server's copy in the echo's row's place.
    bool stand_in = false;
    DeliveryState delivery_state = DeliveryState::on_server;

    friend bool operator==(const TimelineRow&, const TimelineRow&) = default;
};

// What a row is drawn as: a one-line status event, or a message bubble holding text, a media
// preview or an image.
enum class RowLayoutKind : std::uint8_t { status, message, media, image };

// The text of an image event whose picture stands in for it: U+FFFC, then the word.
inline constexpr std::string_view image_placeholder_text = "\uFFFCImmagine";

RowLayoutKind row_layout_kind(const TimelineRow& row);

struct RoomHistory {
    std::vector<TimelineRow> rows; // visible, oldest first
    domain::RoomKey room;
    std::vector<TimelineRow> hidden_rows; // in the order they were hidden
    std::uint64_t demo_loaded = 0;        // older demonstration items loaded so far
    std::uint64_t demo_sent = 0;          // local demonstration messages sent
    bool hide_deleted = false;
    bool hide_status = false;
};

// The meta line texts of rows this client wrote.
inline constexpr std::string_view meta_local = "locale";
inline constexpr std::string_view meta_server_ack = "ACK server";
inline constexpr std::string_view meta_edited_suffix = " · modificato";

// The reactions line: each key, with how many users gave it when more than one did, and
// " · tu" after the account's own; the keys joined with " · ".
std::string reactions_text(const std::vector<engine::ReactionCount>& reactions);

// "m:ss" of a duration in milliseconds, minutes unpadded.
std::string duration_label(std::uint64_t ms);
// "N B" below 1024, "N KB" below 1048576, else "N.N MB".
std::string size_label(std::uint64_t bytes);

// Whether the history's two filters hide the row. A redacted row that heads a thread stays
// visible: its replies would otherwise be unreachable.
bool row_is_hidden(const RoomHistory& history, const TimelineRow& row);

TimelineRow history_item_row(const RoomHistory& history, const engine::HistoryRow& item);

// Adds the items that are not rows yet, newer ones after the visible rows but above the pending
// and failed messages (append), or older ones before them; an item whose event an echo's row
// holds takes the place of that row, with its transaction ID. Answers how many of the added rows
// the filters leave visible.
std::size_t apply_history_page(RoomHistory& history, const std::vector<engine::HistoryRow>& items,
                               bool append);

// Updates rows in place by event ID (server time, content, edited mark, reactions, thread
// summary), then appends the items that are new. Answers whether an existing row changed, gave
// way to the server's copy or moved down below new ones.
bool apply_live_rows(RoomHistory& history, const std::vector<engine::HistoryRow>& items);

// A row that left the visible rows during a merge, and the row that took its place.
struct RowReplacement {
    RowIdentity before;
    RowIdentity after;

    friend bool operator==(const RowReplacement&, const RowReplacement&) = default;
};

// Merges the room's local echoes into the rows. A confirmed echo whose event is a row from the
// server only lends that row its transaction ID; one with no row yet adds none, since its event
// comes with the room's history in its place. Answers every identity that changed hands: a
// local row that took its event ID, and a local row dropped for the server's copy of the same
// event, so that a view anchored on it can stay on the row that replaced it.
std::vector<RowReplacement> merge_local_echoes(RoomHistory& history,
                                               const std::vector<domain::LocalEcho>& echoes);

// Moves the visible rows the filters hide to the end of the hidden rows.
void refilter_rows(RoomHistory& history);
// After a filter changed: hides what it now hides and puts back, by server time, what it no
// longer hides.
void restore_hidden_rows(RoomHistory& history);

const TimelineRow* find_row(const std::vector<TimelineRow>& rows, std::string_view event_id);
TimelineRow* find_row(std::vector<TimelineRow>& rows, std::string_view event_id);

std::optional<RowIdentity> latest_confirmed_row(const std::vector<TimelineRow>& rows,
                                                const std::optional<RowIdentity>& given);

bool reset_thread_unread(std::vector<TimelineRow>& rows, std::string_view event_id);

struct ThreadSummaryText {
    std::string line;
    std::string initials;
    std::optional<std::string> avatar;

    friend bool operator==(const ThreadSummaryText&, const ThreadSummaryText&) = default;
};

std::optional<ThreadSummaryText> thread_summary_text(const TimelineRow& row);

// The first two characters of a name after its leading '@'s, in upper case.
std::string replier_initials(std::string_view name);

} // namespace pomeli
