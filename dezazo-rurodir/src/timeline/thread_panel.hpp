// The thread panel's state: one thread of the open room, its root and the replies of the last
// page, the requests for them and for older replies, the reply target chosen on a row, and the
// user's own replies on their way to the server. Plain data on the UI thread; the panel's widget
// draws from it.
#pragma once

#include "matrix-domain/src/room_key.hpp"
#include "zidaru-zozado/src/channel/commands.hpp"
#include "zidaru-zozado/src/channel/history_rows.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pomeli {

struct TimelineRow;

// One message of the panel as it is shown.
struct ThreadRow {
    std::string sender;                  // "Tu" for the user's own messages
    std::string body;                    // "Immagine" for a picture
    std::string time;                    // "%H:%M", local time
    std::optional<std::string> event_id; // present when the message can be answered

    friend bool operator==(const ThreadRow&, const ThreadRow&) = default;
};

inline constexpr std::string_view thread_text_own_sender = "Tu";
inline constexpr std::string_view thread_text_failed = "Impossibile caricare · riprova più tardi";
inline constexpr std::string_view thread_text_loading = "Caricamento…";
inline constexpr std::string_view thread_text_sending = "Invio…";
inline constexpr std::string_view thread_text_not_sent = "Non inviato · tocca per riprovare";

inline constexpr std::uint64_t thread_page_step = 25;
// Older replies are asked for no more often than this after a page arrived.
inline constexpr std::chrono::milliseconds thread_older_pause{400};
// A confirmed reply the thread's pages never show leaves the outgoing list after this long.
inline constexpr std::chrono::seconds thread_sent_kept{10};

// One of the user's replies from its submission until the thread's page shows it.
enum class ThreadReplyState : std::uint8_t { queued, sending, failed, sent };
struct OutgoingThreadReply {
    std::string text;
    std::optional<std::string> in_reply_to{};
    // Made once when the reply is submitted and sent with every attempt, so a retry after a
    // lost answer is the same message to the server and never a second one.
    std::string transaction_id{};
    ThreadReplyState state = ThreadReplyState::queued;
    // With sent: the server's event and when the confirmation arrived.
    std::string event_id{};
    std::chrono::steady_clock::time_point confirmed_at{};
};

struct ThreadPanel {
    // Loading older replies, with the number of rows there were when it started.
    std::optional<std::uint64_t> loading_older_from;
    // Oldest first.
    std::vector<OutgoingThreadReply> outgoing;
    domain::RoomKey room;
    std::string thread_root;
    ThreadRow root;
    std::vector<ThreadRow> rows;
    std::optional<std::pair<std::string, std::string>> reply_target; // event ID, preview
    // Set when older rows were put in front: the list's largest offset before they came, so
    // the first row shown stays where it was.
    std::optional<float> scroll_restore;
    std::optional<std::chrono::steady_clock::time_point> last_page;
    // Where the view's list stands, written by the view after each layout.
    float scroll_offset = 0.0f;
    float scroll_max = 0.0f;
    // A one-shot offset for the view to scroll to.
    std::optional<float> scroll_request;
    std::uint64_t page_limit = thread_page_step;
    std::uint32_t reply_count = 0;
    bool in_flight = false;
    bool load_requested = true;
    bool load_failed = false;
    // After a failed page the top of the list asks for older replies again only once the user
    // has scrolled away from it and back.
    bool top_after_failure = false;
    // Whether the window was active at the last pass, so its activation can be told apart.
    bool window_was_active = false;
    bool read = false;
    bool receipt_pending = false;
    bool no_older = false;
    bool all_loaded = false;
    bool scroll_to_bottom = false;
};

ThreadRow thread_row(const engine::HistoryRow& row);
ThreadRow thread_row(const TimelineRow& row);

// The panel for the thread of `root`, one of the rows of the open timeline.
ThreadPanel open_thread_panel(const domain::RoomKey& room, const TimelineRow& root);

// The one line above the rows, empty for none.
std::string_view thread_status_text(const ThreadPanel& panel);

// What one pump pass asks of the worker for the panel: older replies when the user is at the
// top, then the page when one is wanted. A page asked while the window is active carries the
// read receipt, public when `public_receipts` (the read-receipts setting), else private.
// `send` offers the command to the channel.
enum class Offer : std::uint8_t { accepted, busy, closed };
void thread_panel_pass(ThreadPanel& panel, bool window_active, bool public_receipts,
                       std::chrono::steady_clock::time_point now,
                       const std::function<Offer(engine::Command)>& send);

// New activity in the panel's room, which may be in the thread: the page is asked for again.
// True when the activity is the panel's room's.
bool thread_panel_room_activity(ThreadPanel& panel, const domain::RoomKey& room);

// Applies the answer to the panel's page request; false when it is another panel's.
bool apply_thread_page(ThreadPanel& panel, const engine::command_result::ThreadOpened& result,
                       std::chrono::steady_clock::time_point now);

// "Rispondi" on a row: it becomes the reply target, previewed as "sender: body".
void choose_thread_reply_target(ThreadPanel& panel, const ThreadRow& row);

// The thread composer's submit: the text becomes a queued reply to the reply target, which is
// used up, under a transaction ID of its own; the list scrolls to it.
void submit_thread_reply(ThreadPanel& panel, std::string text);

// The reply to send now, none while one is on its way: the oldest queued one, which becomes
// sending.
std::optional<engine::command::ReplyInThread> next_thread_reply(ThreadPanel& panel);

// The worker's answer to the reply on its way: sent with the server's event, or failed; the
// thread is read again. False when it is another thread's or no reply waits for it.
bool apply_thread_reply(ThreadPanel& panel, const engine::command_result::ThreadReplied& result,
                        std::chrono::steady_clock::time_point now);

// A click on a failed reply: it is queued again under its own transaction ID. False for any
// other row.
bool retry_thread_reply(ThreadPanel& panel, std::size_t index);

// The status line of an outgoing reply's row.
std::string_view thread_outgoing_status(const OutgoingThreadReply& reply);

} // namespace pomeli
