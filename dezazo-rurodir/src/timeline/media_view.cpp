// The media requests of the chat column, their answers and the external video opener.
#include "dezazo-rurodir/src/timeline/media_view.hpp"

#include "dezazo-rurodir/src/app/child_process.hpp"
#include "dezazo-rurodir/src/app/shell.hpp"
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

extern char** environ;

namespace pomeli {
namespace {

namespace req = engine::media_request;
namespace res = engine::media_result;

std::uint8_t code_of(engine::MediaFailure failure) {
    return static_cast<std::uint8_t>(failure);
}

// Deletion errors are of no interest: the file may be gone already.
void delete_file(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

void forget_video_ready(MediaRequestState& media) {
    if (media.video_ready && media.video_ready->second)
        delete_file(*media.video_ready->second);
    media.video_ready.reset();
}

bool viewer_matches(const MediaRequestState& media, const engine::RequestTicket& ticket,
                    const std::string& event_id) {
    return media.viewer_event == event_id && media.viewer_slot.matches(ticket);
}

bool preview_matches(const MediaRequestState& media, const engine::RequestTicket& ticket,
                     const std::string& event_id) {
    return media.preview_awaited && media.preview_event == event_id &&
           media.preview_slot.matches(ticket);
}

// The row of an event is measured again after its media changed.
void remeasure_event_row(TimelineState& timeline, std::string_view event_id) {
    const auto& rows = timeline.history.rows;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].identity.kind == RowKind::event && rows[i].identity.id == event_id) {
            timeline.list.splice(i, i + 1, 1);
            return;
        }
}

MediaState failed_state(std::uint8_t code) {
    return MediaState{MediaState::Kind::failed, nullptr, code};
}

const TimelineRow* event_row(const TimelineState& timeline, std::string_view event_id) {
    for (const TimelineRow& row : timeline.history.rows)
        if (row.identity.kind == RowKind::event && row.identity.id == event_id)
            return &row;
    return nullptr;
}

void drop_outcomes(MediaRequestState& media) {
    forget_video_ready(media);
    media.save_outcome.reset();
    media.viewer_result.reset();
    media.preview_event.reset();
    media.preview_picture.reset();
}

// Whether the viewer shows this event.
bool viewer_shows(const TimelineState& timeline, const std::string& event_id) {
    return timeline.viewer_event == event_id;
}

} // namespace

void request_preview(MediaRequestState& media, const domain::RoomKey& room,
                     const std::string& event_id) {
    auto ticket = engine::begin_request(media.preview_slot, room);
    if (!ticket)
        return;
    if (media.video_rows.contains(event_id))
        media.pending_preview = req::Thumbnail{std::move(*ticket), event_id};
    else
        media.pending_preview =
            req::Image{std::move(*ticket), event_id, engine::ImageSize::preview};
    media.preview_event = event_id;
    media.preview_awaited = true;
    media.preview_failure = media_no_failure;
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
    forget_video_ready(media);
}

bool request_save(MediaRequestState& media, const domain::RoomKey& room,
                  const std::string& event_id, std::filesystem::path destination) {
    if (media.save_event)
        return false;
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

void cancel_save(MediaRequestState& media) {
    media.save_slot.cancel();
    media.save_event.reset();
    media.pending_save.reset();
    media.save_outcome.reset();
}

void save_click(TimelineState& timeline, const std::string& event_id,
                const std::string& file_name) {
    const auto found = timeline.save_states.find(event_id);
    if (found != timeline.save_states.end() && found->second == media_no_failure) {
        timeline.cancel_save = true;
        timeline.save_states.erase(found);
    } else {
        timeline.save_states[event_id] = media_no_failure;
        timeline.save_ask.emplace(event_id, file_name);
    }
    remeasure_event_row(timeline, event_id);
}

bool save_attachment(Shell& shell) {
    if (!shell.nav.has_account || !shell.timeline || !shell.timeline_room)
        return false;
    TimelineState& timeline = *shell.timeline;
    bool redraw = false;
    if (std::exchange(timeline.cancel_save, false)) {
        cancel_save(shell.media);
        redraw = true;
    }
    if (!timeline.save_ask)
        return redraw;
    auto [event_id, file_name] = std::move(*timeline.save_ask);
    timeline.save_ask.reset();
    const TimelineRow* row = event_row(timeline, event_id);
    if (row && row->attachment_size && *row->attachment_size > attachment_save_limit) {
        timeline.save_states[event_id] = media_too_large;
        remeasure_event_row(timeline, event_id);
        return true;
    }
    if (!shell.save_dialog) {
        timeline.save_states[event_id] = media_unavailable_here;
        remeasure_event_row(timeline, event_id);
        return true;
    }
    // The prompt is the window's child and goes with it, so the shell outlives its answer.
    shell.save_dialog(
        downloads_dir(), file_name,
        [shell = &shell, event_id, room = *shell.timeline_room](SaveDialogAnswer answer) {
            request_media(*shell, event_id, room, std::move(answer));
        });
    return redraw;
}

bool request_media(Shell& shell, const std::string& event_id, const domain::RoomKey& room,
                   SaveDialogAnswer answer) {
    if (!shell.nav.has_account || !shell.timeline)
        return false;
    TimelineState& timeline = *shell.timeline;
    switch (answer.kind) {
    case SaveDialogAnswer::Kind::failed:
        timeline.save_states[event_id] = media_unavailable_here;
        break;
    case SaveDialogAnswer::Kind::dismissed:
        timeline.save_states.erase(event_id);
        break;
    case SaveDialogAnswer::Kind::chosen: {
        const auto found = timeline.save_states.find(event_id);
        // A save cancelled meanwhile, or asked in a room no longer shown, is dropped.
        if (found == timeline.save_states.end() || found->second != media_no_failure ||
            shell.timeline_room != room)
            return false;
        if (!request_save(shell.media, room, event_id, std::move(answer.path)))
            timeline.save_states.erase(found);
        break;
    }
    }
    remeasure_event_row(timeline, event_id);
    return true;
}

std::filesystem::path downloads_dir() {
    std::filesystem::path home;
    if (const char* value = std::getenv("HOME"); value && *value) {
        home = value;
    } else if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) {
        home = entry->pw_dir;
    }
    const std::filesystem::path candidate = home / "Downloads";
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

bool apply_media_download(MediaRequestState& media, engine::MediaResult result) {
    return std::visit(
        domain::overloaded{
            [&](res::MediaData& data) {
                std::expected<engine::DecodedPicture, std::uint8_t> outcome =
                    data.outcome ? std::expected<engine::DecodedPicture, std::uint8_t>(
                                       std::move(data.outcome->picture))
                                 : std::unexpected(code_of(data.outcome.error()));
                if (viewer_matches(media, data.ticket, data.event_id)) {
                    media.viewer_slot.clear();
                    media.viewer_event.reset();
                    media.viewer_result.emplace(std::move(data.event_id), std::move(outcome));
                    return true;
                }
                if (preview_matches(media, data.ticket, data.event_id)) {
                    media.preview_slot.clear();
                    media.preview_awaited = false;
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
                    if (ready.outcome)
                        delete_file(*ready.outcome);
                    return false;
                }
                media.viewer_slot.clear();
                media.viewer_event.reset();
                forget_video_ready(media);
                if (ready.outcome)
                    media.video_ready.emplace(std::move(ready.event_id), std::move(*ready.outcome));
                else
                    media.video_ready.emplace(std::move(ready.event_id),
                                              std::unexpected(code_of(ready.outcome.error())));
                return true;
            },
            [&](res::BackgroundFetchDone& done) {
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
    auto image = rgba_picture(picture.width, picture.height, std::move(picture.rgba));
    if (!image)
        return failed_state(media_no_failure);
    return MediaState{MediaState::Kind::ready, std::move(image), media_no_failure};
}

bool open_video_externally(Shell& shell) {
    MediaRequestState& media = shell.media;
    if (!shell.nav.has_account || !shell.timeline) {
        const bool had =
            media.save_outcome || media.video_ready || media.viewer_result || media.preview_event;
        drop_outcomes(media);
        return had;
    }
    TimelineState& timeline = *shell.timeline;

    if (media.save_outcome) {
        auto [event_id, code] = std::move(*media.save_outcome);
        media.save_outcome.reset();
        if (code == media_no_failure)
            timeline.save_states.erase(event_id);
        else
            timeline.save_states[event_id] = code;
        remeasure_event_row(timeline, event_id);
        return true;
    }

    if (media.video_ready) {
        auto [event_id, outcome] = std::move(*media.video_ready);
        media.video_ready.reset();
        std::uint8_t code = media_no_failure;
        if (outcome) {
            if (start_video_opener(video_opener_program(), *outcome)) {
                if (media.last_opened_video)
                    delete_file(*media.last_opened_video);
                media.last_opened_video = std::move(*outcome);
                if (viewer_shows(timeline, event_id)) {
                    timeline.viewer_event.reset();
                    timeline.viewer_state.reset();
                }
                return true;
            }
            delete_file(*outcome);
            code = media_unavailable_here;
        } else {
            code = outcome.error();
        }
        if (viewer_shows(timeline, event_id))
            timeline.viewer_state.emplace(event_id, failed_state(code));
        return true;
    }

    if (media.viewer_result) {
        auto [event_id, outcome] = std::move(*media.viewer_result);
        media.viewer_result.reset();
        if (viewer_shows(timeline, event_id))
            timeline.viewer_state.emplace(event_id, outcome ? media_state_of(std::move(*outcome))
                                                            : failed_state(outcome.error()));
        return true;
    }

    if (media.preview_event && !media.preview_awaited) {
        std::string event_id = std::move(*media.preview_event);
        media.preview_event.reset();
        MediaState state = media.preview_picture ? media_state_of(std::move(*media.preview_picture))
                                                 : failed_state(media.preview_failure);
        media.preview_picture.reset();
        timeline.media_states[event_id] = std::move(state);
        remeasure_event_row(timeline, event_id);
        return true;
    }
    return false;
}

bool update_media_view(Shell& shell) {
    if (!shell.nav.has_account || !shell.timeline || !shell.timeline_room)
        return false;
    TimelineState& timeline = *shell.timeline;
    MediaRequestState& media = shell.media;
    const domain::RoomKey& room = *shell.timeline_room;
    bool redraw = false;

    if (timeline.open_image_ask) {
        request_viewer_image(media, room, *std::exchange(timeline.open_image_ask, std::nullopt));
        redraw = true;
    } else if (timeline.open_video_ask) {
        request_viewer_video(media, room, *std::exchange(timeline.open_video_ask, std::nullopt));
        redraw = true;
    } else if (!timeline.viewer_event && (timeline.viewer_state || media.viewer_event)) {
        cancel_viewer(media);
        timeline.viewer_state.reset();
        redraw = true;
    }

    const auto& rows = timeline.history.rows;
    for (const TimelineRow& row : rows)
        if (row.media_labels && row.identity.kind == RowKind::event)
            media.video_rows.insert(row.identity.id);
    if (media.preview_awaited || media.pending_preview)
        return redraw;
    for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
        if (row->identity.kind != RowKind::event)
            continue;
        if (!row->media_labels && row->text != image_placeholder_text)
            continue;
        const std::string& id = row->identity.id;
        if (timeline.media_states.contains(id) || media.previewed.contains(id))
            continue;
        request_preview(media, room, id);
        if (media.pending_preview) {
            timeline.media_states[id] = MediaState{};
            remeasure_event_row(timeline, id);
            redraw = true;
        }
        break;
    }
    return redraw;
}

bool flush_media_request(Shell& shell) {
    MediaRequestState& media = shell.media;
    if (!shell.active.link.media)
        return false;
    auto& sender = shell.active.link.media->requests;
    bool failed_here = false;
    const auto offer = [&](std::optional<engine::MediaRequest>& pending) {
        if (!pending)
            return;
        auto sent = sender.try_send(std::move(*pending));
        pending.reset();
        if (sent)
            return;
        if (sent.error().reason != engine::TrySendReason::closed) {
            // Busy or full: offered again on the next pass.
            pending = std::move(sent.error().message);
            return;
        }
        // The worker is gone: the request is answered here with code 7, as the worker would.
        failed_here |= apply_media_download(media, local_media_failure(sent.error().message));
    };
    offer(media.pending_viewer);
    offer(media.pending_save);
    offer(media.pending_preview);
    bool shown = false;
    if (failed_here)
        while (open_video_externally(shell))
            shown = true;
    return shown;
}

std::string video_opener_program() {
    const char* value = std::getenv(video_opener_variable);
    if (value && mx::is_valid_utf8(value))
        return value;
    return "xdg-open";
}

bool start_video_opener(const std::string& program, const std::filesystem::path& file) {
    return start_detached(program, {file.native()}, ProgramLookup::search_path);
}

} // namespace pomeli
