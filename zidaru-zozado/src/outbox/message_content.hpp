// What the user typed turned into the content of a Matrix text message (Markdown rendered, each
// mention a link and an entry of `m.mentions`), and the body read back out of a queued event.
#pragma once

#include "zidaru-zozado/src/channel/outbox_messages.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli::engine {

struct MentionMarkdown {
    std::string markdown;
    std::vector<std::string> user_ids; // of the links, in text order
};

// The text escaped for Markdown ("<" everywhere, so no raw HTML gets through; the user's own
// Markdown stays in force) with each mention's first free occurrence of its label, not followed
// by a letter or digit, made a link to the user's permalink.
MentionMarkdown mentions_to_markdown(std::string_view text, const std::vector<Mention>& mentions);

// "m.text" with the text unchanged as its body; a formatted body only when the Markdown made of
// it holds Markdown; `m.mentions` when any mention was found in the text.
nlohmann::json compose_text_content(std::string_view text, const std::vector<Mention>& mentions);

struct QueuedText {
    std::string body;
    bool plain_text = false; // "m.text" and not an edit

    friend bool operator==(const QueuedText&, const QueuedText&) = default;
};

// Nothing unless the type is "m.room.message" and the content an object with a string body.
std::optional<QueuedText> parse_queued_content(std::string_view type,
                                               const nlohmann::json& content);

} // namespace pomeli::engine
