// What the chat column does with media on the UI thread: the preview and viewer requests of
// the active account and their answers, the display states they become, and the external
// program a downloaded video is handed to. The worker fetches, decodes and writes files; this
// side keeps one request of each use in flight and drops answers that are no longer wanted.
#pragma once

#include "dezazo-rurodir/src/timeline/timeline_state.hpp"
#include "matrix-domain/src/room_key.hpp"
#include "zidaru-zozado/src/channel/media_messages.hpp"
#include "zidaru-zozado/src/worker/request_slot.hpp"
#include "zidaru-zozado/src/worker/worker_channels.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace pomeli {

// Failure codes as the chat column reads them.
inline constexpr std::uint8_t media_too_large = 2;
inline constexpr std::uint8_t media_unavailable_here = 7; // closed channel, opener not started
inline constexpr std::uint8_t media_no_failure = 255;

// The largest attachment a save is started for: 256 MiB.
inline constexpr std::uint64_t attachment_save_limit = 0x10000000;

// The environment variable naming the program that opens videos.
inline constexpr const char* video_opener_variable = "POMELI_VIDEO_OPENER";

struct MediaRequestState {
    engine::RequestSlot preview_slot;
    engine::RequestSlot viewer_slot;
    engine::RequestSlot save_slot;
    std::optional<std::string> preview_event;
    std::optional<engine::DecodedPicture> preview_picture;
    std::optional<std::string> viewer_event;
    std::optional<std::pair<std::string, std::expected<engine::DecodedPicture, std::uint8_t>>>
        viewer_result;
    std::optional<std::pair<std::string, std::expected<std::filesystem::path, std::uint8_t>>>
        video_ready;
    std::optional<std::filesystem::path> last_opened_video;
    std::optional<std::string> save_event;
    std::optional<std::pair<std::string, std::uint8_t>> save_outcome; // 255: saved
    std::optional<engine::MediaRequest> pending_preview;
    std::optional<engine::MediaRequest> pending_viewer;
    std::optional<engine::MediaRequest> pending_save;
    // Events whose preview was answered (or could not be sent): not asked again this visit.
    std::set<std::string> previewed;
    // Events whose rows carry video labels; their previews are video thumbnails.
    std::set<std::string> video_rows;
    bool preview_awaited = false;
    std::uint8_t preview_failure = media_no_failure;
};

// Request builders: each cancels the use's request in flight, replaces its unsent one, and
// does nothing once the slot's numbers are used up.
void request_preview(MediaRequestState& media, const domain::RoomKey& room,
                     const std::string& event_id);
void request_viewer_image(MediaRequestState& media, const domain::RoomKey& room,
                          const std::string& event_id);
void request_viewer_video(MediaRequestState& media, const domain::RoomKey& room,
                          const std::string& event_id);

// A save of the event's attachment to `destination`; false, building nothing, while another
// save is in flight.
bool request_save(MediaRequestState& media, const domain::RoomKey& room,
                  const std::string& event_id, std::filesystem::path destination);

// Stops the save in flight and forgets its answer.
void cancel_save(MediaRequestState& media);

// The save button (or its retry): a click while the event's save runs cancels it; otherwise
// the event is marked busy and the save is asked for with the attachment's file name.
void save_click(TimelineState& timeline, const std::string& event_id, const std::string& file_name);

// What the new-file prompt answered.
struct SaveDialogAnswer {
    enum class Kind : std::uint8_t { chosen, dismissed, failed };
    Kind kind = Kind::failed;
    std::filesystem::path path; // with chosen
};
// The platform's new-file prompt: it starts in a directory with a suggested file name and
// answers once, later, on the UI thread.
using SaveDialog =
    std::function<void(const std::filesystem::path& start, const std::string& suggested_name,
                       std::function<void(SaveDialogAnswer)> done)>;

// Where the save prompt starts: "Downloads" in the home directory when it is a directory, else
// the home directory itself.
std::filesystem::path downloads_dir();

// Stops the viewer's work: cancels its request, forgets its answers (deleting an unopened
// video file).
void cancel_viewer(MediaRequestState& media);

// A room opened or the account changed: every request is cancelled and forgotten; the last
// opened video stays until the next one starts.
void reset_media_requests(MediaRequestState& media);

// Applies one answer of the media loop; true when something was stored for display. A video
// file nobody waits for any more is deleted.
bool apply_media_download(MediaRequestState& media, engine::MediaResult result);

// Deletion errors are of no interest: the file may be gone already.
void delete_file(const std::filesystem::path& path);

// The row of an event is measured again after its media changed.
void remeasure_event_row(TimelineState& timeline, std::string_view event_id);

MediaState failed_state(std::uint8_t code);

// Forgets every outcome not yet shown, deleting an unopened video file.
void drop_outcomes(MediaRequestState& media);

// The picture of decoded pixels; failed 255 when they are fewer than the size needs.
MediaState media_state_of(engine::DecodedPicture picture);

} // namespace pomeli
