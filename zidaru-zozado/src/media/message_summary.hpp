// What the desktop shows of a room message: its display text as rich text, a video's playback
// details, and a room's name with a fallback; so the desktop never reads event content itself.
#pragma once

#include "zidaru-zozado/src/channel/history_rows.hpp"
#include "zidaru-zozado/src/media/rich_text.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli::engine {

// The display text of an `m.room.message` content: the converted HTML of a formatted text or
// notice, the body of other text, or a short Italian label with details for media and the
// rest. Ranges come only from converted HTML. Never shortened here.
RichText summary_text(const nlohmann::json& content);

// A video's playback details are the row's media details.
using VideoDetails = MediaDetails;

// The duration, size and thumbnail of a video's `info` block; all absent without one.
VideoDetails video_details(const nlohmann::json* info);

// The room's computed name when it has a text that is not empty, else the fallback.
std::string room_display_name_or(std::optional<std::string_view> computed_name,
                                 std::string_view fallback);

// The label and then each detail, joined by " · ".
std::string join_summary(std::string_view label, const std::vector<std::string>& details);

// "512 B", "3 KB", "3.4 MB".
std::string format_byte_size(std::uint64_t bytes);

} // namespace pomeli::engine
