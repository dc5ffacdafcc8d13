// The model of the open room's timeline: the rows, the virtual list's scroll state, the
// scrollbar's measured extents, the selection, the link registry and the per-row caches, with
// the operations that change the rows while the view keeps its place. What the pointer is
// doing lives beside it in `TimelineInteraction`. UI thread only.
#pragma once

#include "dezazo-rurodir/src/room_list/scrollbar.hpp"
#include "dezazo-rurodir/src/timeline/history.hpp"
#include "dezazo-rurodir/src/timeline/links.hpp"
#include "dezazo-rurodir/src/timeline/list_state.hpp"
#include "dezazo-rurodir/src/timeline/selection.hpp"
#include "dezazo-rurodir/src/timeline/timeline_interaction.hpp"
#include "dezazo-rurodir/src/timeline/timeline_probe.hpp"
#include "matrix-domain/src/timeline.hpp"
#include "zidaru-zozado/src/channel/history_rows.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

class QImage;

namespace pomeli {

struct OutboxState;

// A row identity with the text it was drawn with: the key of the per-row caches.
struct RowTextKey {
    RowIdentity identity;
    std::string text;

    friend bool operator==(const RowTextKey&, const RowTextKey&) = default;
    friend auto operator<=>(const RowTextKey&, const RowTextKey&) = default;
};

// A row and its text where they stand, to look a RowTextKey up by: every row of every frame is
// looked up, and a key of its own would copy its IDs and its text each time.
struct RowTextRef {
    const RowIdentity& identity;
    std::string_view text;

    friend bool operator<(const RowTextKey& a, const RowTextRef& b) {
        return std::tie(a.identity, a.text) < std::tie(b.identity, b.text);
    }
    friend bool operator<(const RowTextRef& a, const RowTextKey& b) {
        return std::tie(a.identity, a.text) < std::tie(b.identity, b.text);
    }
};

struct PendingRowKey {
    RowIdentity identity;
    std::string text;
    DeliveryState delivery_state = DeliveryState::pending;

    friend bool operator==(const PendingRowKey&, const PendingRowKey&) = default;
    friend auto operator<=>(const PendingRowKey&, const PendingRowKey&) = default;
};

// The demonstration's delivery control of a local row not yet on the server.
struct OfflineControl {
    RowIdentity identity;
    std::string text;
    std::uint64_t number = 0;
    DeliveryState state = DeliveryState::pending;

    friend bool operator==(const OfflineControl&, const OfflineControl&) = default;
};

// A row's event-ID copy instance.
struct EventCopyEntry {
    std::string event_id;
    std::uint64_t instance = 0;

    friend bool operator==(const EventCopyEntry&, const EventCopyEntry&) = default;
};

// What a picture slot of the screen shows: nothing yet, a picture, or a failure code (2 too
// large; 255 pixels that do not fit their stated size; any other code unavailable).
struct MediaState {
    enum class Kind : std::uint8_t { loading, ready, failed };
    Kind kind = Kind::loading;
    std::shared_ptr<const QImage> picture; // with ready
    std::uint8_t code = 255;               // with failed

    bool operator==(const MediaState&) const = default;
};

// The save-state byte that removes an event's entry.
inline constexpr std::uint8_t media_state_none = 255;

// The view counts as at the bottom this close to the end, so a fraction of a pixel left by
// rounding never stops it from following new rows.
inline constexpr float bottom_slack = 2.0f;

struct TimelineState {
    std::uint64_t member_count = 0;
    std::map<PendingRowKey, OfflineControl> pending_row_cache;
    std::map<RowTextKey, EventCopyEntry, std::less<>> row_text_cache;
    LinkBoxes link_boxes;
    LinkRegistry link_instances;
    std::optional<std::string> viewer_event; // while set, the focus steps do nothing
    // What the large viewer draws, for the event it was asked for; and the rows' previews.
    std::optional<std::pair<std::string, MediaState>> viewer_state;
    std::map<std::string, MediaState> media_states;
    std::optional<std::string> open_image_ask;
    std::optional<std::string> open_video_ask;
    std::optional<std::string> thread_ask;
    // A row whose actions the user asked for; the window opens them on the account's chat state.
    std::optional<RowIdentity> actions_ask;
    // The row the open message actions act on: marked, so a click on the bar acts on the
    // message the user sees chosen.
    std::optional<RowIdentity> action_target;
    std::map<std::string, std::uint8_t> save_states;
    std::optional<std::pair<std::string, std::string>> save_ask; // event ID, file name
    bool cancel_save = false;
    RoomHistory history;
    // The account's outgoing messages, behind the delivery controls of failed rows; only for a
    // signed-in account's room.
    std::shared_ptr<OutboxState> outbox;
    // The senders' pictures by avatar URI, handed over by the window's avatar store; rows
    // without one draw initials.
    std::unordered_map<std::string, std::shared_ptr<const QImage>> avatars;
    std::vector<std::pair<std::string, std::uint64_t>> room_entry_pairs;
    ListState list;
    ScrollbarState scrollbar;
    RowExtents row_extents;
    TextSelection selection;
    // Kept with the rows because a room left and opened again drops it with them, and a
    // change of rows must close a menu or prompt whose link went away.
    TimelineInteraction interaction;
    bool debug = false;
    bool signed_in = false;
    bool probe = false;

    explicit TimelineState(RoomHistory history, bool signed_in);
    // The list's scroll and the scrollbar's extents are shared with the scrollbar; a copy would
    // share them too and scroll two timelines at once.
    TimelineState(const TimelineState&) = delete;
    TimelineState& operator=(const TimelineState&) = delete;
    TimelineState(TimelineState&&) = default;
    TimelineState& operator=(TimelineState&&) = default;
};

// True only when DEZAZO_RURODIR_TIMELINE_PROBE is exactly "1".
bool timeline_probe_enabled();

// member_count 0 for a signed-in account's room, 3 in the demonstration; the probe switch is
// read here, once.
TimelineState new_timeline_state(RoomHistory history, bool signed_in);

void timeline_apply_live(TimelineState& state, const std::vector<engine::HistoryRow>& page);
void timeline_apply_page(TimelineState& state, const std::vector<engine::HistoryRow>& page);
void timeline_merge_echoes(TimelineState& state, const std::vector<domain::LocalEcho>& echoes,
                           bool force_bottom);
void timeline_refilter_status(TimelineState& state, bool hide_status);
void timeline_refilter_deleted(TimelineState& state, bool hide_deleted);
void timeline_thread_read(TimelineState& state, std::string_view event_id);
void set_media_state_entry(std::map<std::string, std::uint8_t>& states, std::string_view event_id,
                           std::uint8_t value);
void timeline_set_media_state(TimelineState& state, std::string_view event_id, std::uint8_t value);
void timeline_avatar_rows(TimelineState& state, std::string_view avatar_uri);
void timeline_append_local(TimelineState& state, std::string_view text);
void timeline_demo_prepend(TimelineState& state);
void timeline_demo_append(TimelineState& state);
void timeline_jump(TimelineState& state, bool to_end);

// The (identity, text) of every visible row.
std::set<RowTextKey> row_text_keys(const std::vector<TimelineRow>& rows);
void prune_row_caches(TimelineState& state);
void clear_timeline_caches(TimelineState& state);
void clone_text_list(TimelineState& state,
                     const std::vector<std::pair<std::string, std::uint64_t>>& pairs);

std::vector<std::string> timeline_avatar_requests(const TimelineState& state);

// The preview state of a row's event, none for a local row or one without media.
const MediaState* row_media_state(const TimelineState& state, const RowIdentity& identity);

struct ThreadRootPreview {
    std::string sender;
    std::string text;
    std::optional<std::string> event_id;
    std::string meta;

    friend bool operator==(const ThreadRootPreview&, const ThreadRootPreview&) = default;
};

struct ThreadRootInfo {
    std::string root_id;
    ThreadRootPreview preview;
    std::uint32_t replies = 0;

    friend bool operator==(const ThreadRootInfo&, const ThreadRootInfo&) = default;
};

std::optional<ThreadRootInfo> thread_root_of_row(const TimelineState& state,
                                                 std::string_view event_id);
std::optional<RowIdentity> action_target_row(const TimelineState& state);

} // namespace pomeli
