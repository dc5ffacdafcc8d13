// The media requests of the chat column, their answers and the external video opener.
#include "dezazo-rurodir/src/timeline/media_view.hpp"

#include "dezazo-rurodir/src/timeline/avatar_view.hpp"
#include "dezazo-rurodir/src/timeline/media_slots.hpp"
#include "matrix-client/src/core/utf8.hpp"
#include "matrix-domain/src/invariant.hpp"
#include "matrix-domain/src/overloaded.hpp"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <system_error>
#include <unistd.h>
#include <vector>

// Keeps the chat column's preview, viewer and save requests, one slot for each use, and sorts the
// answers back to them. A request builder takes a ticket from its slot, parks the request in a
// pending field and notes the event it is for. apply_media_download later stores an outcome only
// if ticket and event still match, so cancelling also clears the event and a late answer finds
// nothing. A video file held in video_ready is owned by this state and is deleted when it is
// dropped or replaced. Save clicks and row measuring work on TimelineState instead.
extern char** environ;

namespace pomeli {
namespace {

namespace req = engine::media_request;
namespace res = engine::media_result;

// The enumerator's own number becomes the display code. The failure texts and the viewer's retry
// test for 2, so renumbering the enum would change what the user sees.
std::uint8_t code_of(engine::MediaFailure failure) {
    return static_cast<std::uint8_t>(failure);
}

// Only a successful outcome holds a path. The file has to go before the reset, which loses the
// last record of where it is.
void forget_video_ready(MediaRequestState& media) {
    if (media.video_ready && media.video_ready->second)
        delete_file(*media.video_ready->second);
    media.video_ready.reset();
}

// An empty viewer_event equals no event ID, so nothing matches once the viewer was cancelled or
// answered.
bool viewer_matches(const MediaRequestState& media, const engine::RequestTicket& ticket,
                    const std::string& event_id) {
    return media.viewer_event == event_id && media.viewer_slot.matches(ticket);
}

// preview_event stays set after the answer to name the picture it belongs to, so preview_awaited
// is what shows that an answer is still due.
bool preview_matches(const MediaRequestState& media, const engine::RequestTicket& ticket,
                     const std::string& event_id) {
    return media.preview_awaited && media.preview_event == event_id &&
           media.preview_slot.matches(ticket);
}

} // namespace

void delete_file(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

void remeasure_event_row(TimelineState& timeline, std::string_view event_id) {
    const auto& rows = timeline.history.rows;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].identity.kind == RowKind::event && rows[i].identity.id == event_id) {
            // Replacing one item by one keeps the item count and the other indexes as they are;
            // only this row loses its measured height.
            timeline.list.splice(i, i + 1, 1);
            return;
        }
}

MediaState failed_state(std::uint8_t code) {
    return MediaState{MediaState::Kind::failed, nullptr, code};
}

// Clears results only. The viewer and save requests keep their slots and event IDs, so their
// answers can still be applied afterwards.
void drop_outcomes(MediaRequestState& media) {
    forget_video_ready(media);
    media.save_outcome.reset();
    media.viewer_result.reset();
    media.preview_event.reset();
    media.preview_picture.reset();
}

void request_preview(MediaRequestState& media, const domain::RoomKey& room,
                     const std::string& event_id) {
    auto ticket = engine::begin_request(media.preview_slot, room);
    if (!ticket)
        return;
    // video_rows must already hold the event if it is a video, or a picture is requested instead
    // of a thumbnail.
    if (media.video_rows.contains(event_id))
        media.pending_preview = req::Thumbnail{std::move(*ticket), event_id};
    else
        media.pending_preview =
            req::Image{std::move(*ticket), event_id, engine::ImageSize::preview};
    media.preview_event = event_id;
    media.preview_awaited = true;
    media.preview_failure = media_no_failure;
    // The picture is stored without an event ID of its own, so the old one must go or it would
    // pass for the new preview_event's picture.
    media.preview_picture.reset();
}

void request_viewer_image(MediaRequestState& media, const domain::RoomKey& room,
                          const std::string& event_id) {
    auto ticket = engine::begin_request(media.viewer_slot, room);
    if (!ticket)
        return;
    media.pending_viewer = req::Image{std::move(*ticket), event_id, engine::ImageSize::full};
    media.viewer_event = event_id;
    media.viewer_result.reset();
}

void request_viewer_video(MediaRequestState& media, const domain::RoomKey& room,
                          const std::string& event_id) {
    auto ticket = engine::begin_request(media.viewer_slot, room);
    if (!ticket)
        return;
    media.pending_viewer = req::VideoFile{std::move(*ticket), event_id};
    media.viewer_event = event_id;
    media.viewer_result.reset();
    // A video file from an earlier request that was not taken from video_ready would otherwise be
    // left on disk.
    forget_video_ready(media);
}

bool request_save(MediaRequestState& media, const domain::RoomKey& room,
                  const std::string& event_id, std::filesystem::path destination) {
    // save_event doubles as the busy mark. It is cleared by the matching answer or by cancel_save,
    // and until then a second save is refused.
    if (media.save_event)
        return false;
    // No ticket means the slot has no number left; the caller gets false here too, with the
    // earlier save outcome untouched.
    auto ticket = engine::begin_request(media.save_slot, room);
    if (!ticket)
        return false;
    // The worker finds the attachment by the event; the rows do not carry its URI.
    media.pending_save =
        req::BackgroundFetch{std::move(*ticket), event_id, std::string(), std::move(destination)};
    media.save_event = event_id;
    media.save_outcome.reset();
    return true;
}

// Clearing save_event frees request_save for the next save and makes apply_media_download refuse a
// late answer to this one.
void cancel_save(MediaRequestState& media) {
    media.save_slot.cancel();
    media.save_event.reset();
    media.pending_save.reset();
    media.save_outcome.reset();
}

void save_click(TimelineState& timeline, const std::string& event_id,
                const std::string& file_name) {
    const auto found = timeline.save_states.find(event_id);
    // In save_states the value 255 means a save is running, while another value is the code of a
    // failed one. A click on a failed entry therefore goes to the other branch and starts again.
    if (found != timeline.save_states.end() && found->second == media_no_failure) {
        timeline.cancel_save = true;
        timeline.save_states.erase(found);
    } else {
        // Overwrites an earlier failure code, so the row shows as busy before the save prompt has
        // been answered.
        timeline.save_states[event_id] = media_no_failure;
        timeline.save_ask.emplace(event_id, file_name);
    }
    remeasure_event_row(timeline, event_id);
}

std::filesystem::path downloads_dir() {
    std::filesystem::path home;
    // An empty HOME counts as unset and falls back to the user's entry in the password database.
    if (const char* value = std::getenv("HOME"); value && *value) {
        home = value;
    } else if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) {
        home = entry->pw_dir;
    }
    const std::filesystem::path candidate = home / "Downloads";
    // With the error code overload a missing or unreadable directory gives false instead of
    // throwing, and the home directory is used.
    std::error_code error;
    return std::filesystem::is_directory(candidate, error) ? candidate : home;
}

void cancel_viewer(MediaRequestState& media) {
    media.viewer_slot.cancel();
    media.viewer_event.reset();
    media.viewer_result.reset();
    forget_video_ready(media);
    media.pending_viewer.reset();
}

// Clearing previewed lets the same events be asked for again on the next visit. The viewer and
// save parts go through their own cancel functions, so an unopened video file is deleted here as
// well.
void reset_media_requests(MediaRequestState& media) {
    media.preview_slot.cancel();
    media.preview_event.reset();
    media.pending_preview.reset();
    media.preview_picture.reset();
    media.preview_awaited = false;
    media.preview_failure = media_no_failure;
    media.previewed.clear();
    media.video_rows.clear();
    cancel_viewer(media);
    cancel_save(media);
}

// The result is taken by value, so the visitor can move pictures, paths and IDs out of it. False
// means the answer was dropped and there is nothing to redraw.
bool apply_media_download(MediaRequestState& media, engine::MediaResult result) {
    return std::visit(
        domain::overloaded{
            [&](res::MediaData& data) {
                std::expected<engine::DecodedPicture, std::uint8_t> outcome =
                    data.outcome ? std::expected<engine::DecodedPicture, std::uint8_t>(
                                       std::move(data.outcome->picture))
                                 : std::unexpected(code_of(data.outcome.error()));
                // Viewer and preview requests are both answered with MediaData, possibly for the
                // same event; the slot's ticket decides which one this is.
                if (viewer_matches(media, data.ticket, data.event_id)) {
                    media.viewer_slot.clear();
                    media.viewer_event.reset();
                    media.viewer_result.emplace(std::move(data.event_id), std::move(outcome));
                    return true;
                }
                if (preview_matches(media, data.ticket, data.event_id)) {
                    media.preview_slot.clear();
                    media.preview_awaited = false;
                    // Recorded on success and failure alike, so a failed preview is not asked for
                    // over and over.
                    media.previewed.insert(data.event_id);
                    if (outcome)
                        media.preview_picture = std::move(*outcome);
                    else
                        media.preview_failure = outcome.error();
                    return true;
                }
                return false;
            },
            [&](res::VideoFileReady& ready) {
                if (!viewer_matches(media, ready.ticket, ready.event_id)) {
                    // The worker has already written the file, and this answer carries its path.
                    // Returning without deleting would leave a file nobody knows of.
                    if (ready.outcome)
                        delete_file(*ready.outcome);
                    return false;
                }
                media.viewer_slot.clear();
                media.viewer_event.reset();
                // An older unopened file must be deleted before emplace overwrites its path.
                forget_video_ready(media);
                if (ready.outcome)
                    media.video_ready.emplace(std::move(ready.event_id), std::move(*ready.outcome));
                else
                    media.video_ready.emplace(std::move(ready.event_id),
                                              std::unexpected(code_of(ready.outcome.error())));
                return true;
            },
            [&](res::BackgroundFetchDone& done) {
                // With no save running, save_event is empty and differs from every ID, so the
                // answer is ignored.
                if (media.save_event != done.event_id || !media.save_slot.matches(done.ticket))
                    return false;
                media.save_slot.clear();
                media.save_event.reset();
                media.save_outcome.emplace(std::move(done.event_id),
                                           done.outcome ? media_no_failure
                                                        : code_of(done.outcome.error()));
                return true;
            },
            // A pasted image's answer belongs to the composer.
            [](res::SendImageDone&) { return false; },
        },
        result);
}

MediaState media_state_of(engine::DecodedPicture picture) {
    // A null picture means the pixels do not fit the stated size. It becomes a failure with code
    // 255, which is not 2, so the viewer words it as unavailable and offers a retry.
    auto image = rgba_picture(picture.width, picture.height, std::move(picture.rgba));
    if (!image)
        return failed_state(media_no_failure);
    return MediaState{MediaState::Kind::ready, std::move(image), media_no_failure};
}

} // namespace pomeli
