// The pump's media and avatar steps over the shell: the save prompt and its answer, the media
// requests and their outcomes, the external video opener and the avatars the window wants.
#pragma once

#include "dezazo-rurodir/src/app/shell.hpp"
#include "dezazo-rurodir/src/timeline/avatar_view.hpp"
#include "dezazo-rurodir/src/timeline/media_view.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli {

// The pump's save step: a cancel asked by a click, then the save ask: refused at once over the
// size limit, else the prompt is opened. True when the chat column must be drawn again.
bool save_attachment(Shell& shell);

// The prompt's answer for the save of `event_id` asked while `room` was shown: the save is
// requested only while that event is still busy and the room still shown. True when the chat
// column must be drawn again.
bool request_media(Shell& shell, const std::string& event_id, const domain::RoomKey& room,
                   SaveDialogAnswer answer);

// Moves one stored outcome to the display (a video ready is handed to the opener first); true
// when one was moved. Without an active account the outcomes are dropped.
bool open_video_externally(Shell& shell);

// Takes one viewer ask (or closes the viewer's work) and starts the next preview, newest image
// first; true when the chat column must be drawn again.
bool update_media_view(Shell& shell);

// Offers the pending requests to the media channel: viewer, save, then the preview. A closed
// channel fails them here with code 7, shown at once. True when something was shown.
bool flush_media_request(Shell& shell);

// The program that opens videos: the variable's whole value when it is set and valid UTF-8,
// else "xdg-open".
std::string video_opener_program();

// Starts `program` with the file as its only argument and standard streams inherited, never
// through a shell; a detached thread reaps it. False when it could not be started.
bool start_video_opener(const std::string& program, const std::filesystem::path& file);

// The avatars the window shows or is likely to show soon, in the order they are asked for:
// the user's own (the menu drawer's profile); while the details panel is open, the member
// profile it shows or else its listed members; the new-chat dialog's user results; the
// timeline's senders; the spaces of the room list, its rooms in their shown order, then every
// room of the account. The views point into the shell and `senders`, which holds the timeline's
// sender avatars.
std::vector<std::string_view> wanted_avatars(const Shell& shell,
                                             const std::vector<std::string>& senders);

// The pump's avatar step: runs the store with the active account's loader and hands the
// pictures of the timeline's senders to the timeline. True when the window must be drawn again.
bool request_avatars(Shell& shell, SteadyTime now);

} // namespace pomeli
