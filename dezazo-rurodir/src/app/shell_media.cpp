// The pump's media and avatar steps over the shell.
#include "dezazo-rurodir/src/app/shell_media.hpp"

#include "dezazo-rurodir/src/app/child_process.hpp"
#include "dezazo-rurodir/src/app/room_details_actions.hpp"
#include "dezazo-rurodir/src/timeline/media_slots.hpp"
#include "matrix-client/src/core/utf8.hpp"

#include <cstdlib>
#include <utility>
#include <variant>

namespace pomeli {
namespace {

// Walks the rows from the front and compares the kind as well as the ID, so a row of another kind
// with the same ID is not taken. The pointer leads into the history's rows and must not be kept
// across a change to them.
const TimelineRow* event_row(const TimelineState& timeline, std::string_view event_id) {
    for (const TimelineRow& row : timeline.history.rows)
        if (row.identity.kind == RowKind::event && row.identity.id == event_id)
            return &row;
    return nullptr;
}

// Whether the viewer shows this event.
bool viewer_shows(const TimelineState& timeline, const std::string& event_id) {
    // A closed viewer holds no event and so matches no ID, not even an empty one.
    return timeline.viewer_event == event_id;
}

} // namespace

bool save_attachment(Shell& shell) {
    if (!shell.nav.has_account || !shell.timeline || !shell.timeline_room)
        return false;
    TimelineState& timeline = *shell.timeline;
    bool redraw = false;
    // The cancel comes before the ask, so when both are set in one pass the old save is cancelled
    // and the new one goes ahead.
    if (std::exchange(timeline.cancel_save, false)) {
        cancel_save(shell.media);
        redraw = true;
    }
    if (!timeline.save_ask)
        return redraw;
    auto [event_id, file_name] = std::move(*timeline.save_ask);
    // Moving from the optional leaves it set, so it has to be reset or the same ask would be
    // handled again on the next pass.
    timeline.save_ask.reset();
    const TimelineRow* row = event_row(timeline, event_id);
    // The limit itself is still allowed. A row that is gone or gives no size passes this check and
    // goes on to the prompt.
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
        // In save_states a missing entry means no save, media_no_failure marks one still under
        // way, and other codes are failures to show. An entry turned into a failure meanwhile
        // therefore stops the request too.
        const auto found = timeline.save_states.find(event_id);
        // A save cancelled meanwhile, or asked in a room no longer shown, is dropped.
        if (found == timeline.save_states.end() || found->second != media_no_failure ||
            shell.timeline_room != room)
            return false;
        // When the request is not taken, the busy mark is removed, since no outcome would come to
        // clear it.
        if (!request_save(shell.media, room, event_id, std::move(answer.path)))
            timeline.save_states.erase(found);
        break;
    }
    }
    remeasure_event_row(timeline, event_id);
    return true;
}

// Handles at most one outcome per call, in the order save, video, viewer, preview, and returns at
// once. A caller that wants everything shown calls it until it returns false.
bool open_video_externally(Shell& shell) {
    MediaRequestState& media = shell.media;
    if (!shell.nav.has_account || !shell.timeline) {
        // Read before the outcomes are dropped, as afterwards there would be nothing left to
        // report.
        const bool had =
            media.save_outcome || media.video_ready || media.viewer_result || media.preview_event;
        drop_outcomes(media);
        return had;
    }
    TimelineState& timeline = *shell.timeline;

    if (media.save_outcome) {
        auto [event_id, code] = std::move(*media.save_outcome);
        media.save_outcome.reset();
        // Success removes the entry, because a stored media_no_failure would show the save as
        // still running.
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
                // The previous video is deleted only after the new one has started, and the new
                // path is remembered for the same treatment next time. A failed start thus leaves
                // the earlier file alone.
                if (media.last_opened_video)
                    delete_file(*media.last_opened_video);
                media.last_opened_video = std::move(*outcome);
                // The external program takes over, so the viewer closes, but only if it still
                // shows this video. A viewer that has moved to another event stays open.
                if (viewer_shows(timeline, event_id)) {
                    timeline.viewer_event.reset();
                    timeline.viewer_state.reset();
                }
                return true;
            }
            // No program took the file and its path is not kept anywhere, so it is deleted here
            // before the failure is shown.
            delete_file(*outcome);
            code = media_unavailable_here;
        } else {
            code = outcome.error();
        }
        if (viewer_shows(timeline, event_id))
            timeline.viewer_state.emplace(event_id, failed_state(code));
        // True even when the viewer has moved on: an outcome was used up, and a caller looping
        // over this function must go on to the next.
        return true;
    }

    if (media.viewer_result) {
        auto [event_id, outcome] = std::move(*media.viewer_result);
        media.viewer_result.reset();
        // A result for an event the viewer has left is discarded, so it cannot replace what is
        // shown now.
        if (viewer_shows(timeline, event_id))
            timeline.viewer_state.emplace(event_id, outcome ? media_state_of(std::move(*outcome))
                                                            : failed_state(outcome.error()));
        return true;
    }

    // The event is set while its preview is still awaited. Taking it then would find no picture
    // and show a failure too early.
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

    // One branch per call: an image ask goes before a video ask, which then waits for a later
    // pass. The last branch runs when the viewer has been closed but its state or its request
    // remains.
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
    // Done before the early return below, so rows with media labels are recorded even while a
    // preview is under way.
    for (const TimelineRow& row : rows)
        if (row.media_labels && row.identity.kind == RowKind::event)
            media.video_rows.insert(row.identity.id);
    // One preview at a time: the next is chosen only when none is waiting to be sent or to be
    // answered.
    if (media.preview_awaited || media.pending_preview)
        return redraw;
    for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
        if (row->identity.kind != RowKind::event)
            continue;
        // A row qualifies by its media labels or by having exactly the image placeholder as its
        // text.
        if (!row->media_labels && row->text != image_placeholder_text)
            continue;
        const std::string& id = row->identity.id;
        // Rows that already have a state, a failure included, or were previewed before are passed
        // over, so a failed preview is not asked for again on each pass.
        if (timeline.media_states.contains(id) || media.previewed.contains(id))
            continue;
        request_preview(media, room, id);
        // The row gets its empty state only if the request was really queued. That entry also
        // keeps the row from being picked again.
        if (media.pending_preview) {
            timeline.media_states[id] = MediaState{};
            remeasure_event_row(timeline, id);
            redraw = true;
        }
        // Stops after the first candidate, queued or not, so older rows wait for a later call.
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
        // The request is moved out and the slot cleared first. If sending fails, the error hands
        // the message back, so it can be put into the slot again or answered as failed.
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
    // The order is the priority: when the channel has room for one request, the viewer's gets it
    // and the others stay pending.
    offer(media.pending_viewer);
    offer(media.pending_save);
    offer(media.pending_preview);
    bool shown = false;
    // Several requests can fail in one pass while each call shows one outcome, hence the loop.
    // With just a save and a viewer result stored, two calls return true and the third ends it.
    if (failed_here)
        while (open_video_externally(shell))
            shown = true;
    return shown;
}

std::string video_opener_program() {
    const char* value = std::getenv(video_opener_variable);
    // The value is taken as one program name and not split: "player --full" would be looked up as
    // a program of that whole name.
    if (value && mx::is_valid_utf8(value))
        return value;
    return "xdg-open";
}

bool start_video_opener(const std::string& program, const std::filesystem::path& file) {
    // The path is passed as a single argument, so spaces in it do not split it.
    return start_detached(program, {file.native()}, ProgramLookup::search_path);
}

std::vector<std::string_view> wanted_avatars(const Shell& shell,
                                             const std::vector<std::string>& senders) {
    // What is on screen comes before what may come into view, so a long room list never holds
    // back the user's own picture or the panel's members behind the in-flight limit.
    std::vector<std::string_view> wanted;
    if (shell.active.identity && shell.active.identity->avatar_url)
        wanted.push_back(*shell.active.identity->avatar_url);
    // The details panel shows either one member's profile or the member list, never both.
    if (shell.nav.details_open) {
        const MemberProfile& profile = shell.member_profile;
        // A profile still loading or failed has no picture to add, yet it still keeps the member
        // list out, as the panel is not showing that list.
        if (profile.kind != MemberProfile::Kind::none) {
            if (profile.profile && profile.profile->avatar_url)
                wanted.push_back(*profile.profile->avatar_url);
        } else {
            for (const RoomMember& member : open_room_members(shell))
                if (member.avatar_url)
                    wanted.push_back(*member.avatar_url);
        }
    }
    // The people the new-chat dialog lists are on screen now.
    if (shell.new_room)
        if (const auto* found =
                std::get_if<engine::user_search_status::Results>(&shell.new_room->lookup.state))
            for (const auto& user : found->users)
                if (user.avatar_url)
                    wanted.push_back(*user.avatar_url);
    wanted.insert(wanted.end(), senders.begin(), senders.end());
    const Sidebar& sidebar = shell.nav.sidebar;
    for (const RoomEntry& entry : sidebar.rooms)
        if (entry.summary.is_space && !entry.summary.is_invite && entry.summary.avatar_url)
            wanted.push_back(*entry.summary.avatar_url);
    // The shown order is a list of indexes into rooms, and one past the end is skipped instead of
    // read.
    for (const std::size_t index : sidebar.visible)
        if (index < sidebar.rooms.size() && sidebar.rooms[index].summary.avatar_url)
            wanted.push_back(*sidebar.rooms[index].summary.avatar_url);
    // Goes over every room again, so a visible room or a space can appear more than once in the
    // result. Its earliest place gives its priority.
    for (const RoomEntry& entry : sidebar.rooms)
        if (entry.summary.avatar_url)
            wanted.push_back(*entry.summary.avatar_url);
    return wanted;
}

bool request_avatars(Shell& shell, SteadyTime now) {
    std::vector<std::string> senders;
    // The strings must outlive the views wanted_avatars makes of them, so they are held here for
    // the whole step. Without a timeline the list is empty, but the store below still runs for the
    // other avatars.
    if (shell.nav.has_account && shell.timeline)
        senders = timeline_avatar_requests(*shell.timeline);
    bool changed = update_avatar_store(shell.avatars, shell.active.link.avatar_slot,
                                       wanted_avatars(shell, senders), now);
    if (!shell.nav.has_account || !shell.timeline)
        return changed;
    TimelineState& timeline = *shell.timeline;
    for (const std::string& uri : senders) {
        if (timeline.avatars.contains(uri))
            continue;
        // A picture not there yet converts to false and is skipped. The URI stays out of the
        // timeline's avatars, so the next call looks for it again.
        if (AvatarPicture picture = avatar_image(shell.avatars, uri)) {
            timeline.avatars.emplace(uri, std::move(picture));
            timeline_avatar_rows(timeline, uri);
            changed = true;
        }
    }
    return changed;
}

} // namespace pomeli
