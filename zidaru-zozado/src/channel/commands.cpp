// Small rules of the command messages.
#include "zidaru-zozado/src/channel/commands.hpp"

#include "matrix-client/src/core/characters.hpp"
#include "matrix-domain/src/overloaded.hpp"

#include <algorithm>

namespace pomeli::engine {

MessageActionCode message_action_code(const MessageActionKind& action) {
    return std::visit(
        domain::overloaded{
            [](const message_action::Reply&) { return MessageActionCode::reply; },
            [](const message_action::Edit&) { return MessageActionCode::edit; },
            [](const message_action::Reaction&) { return MessageActionCode::reaction; },
            [](const message_action::Redaction&) { return MessageActionCode::redaction; },
        },
        action);
}

bool command_text_acceptable(std::string_view text) {
    if (text.size() > max_command_text_bytes)
        return false;
    // Blank means nothing but ASCII white space; other spaces are text a user may mean.
    return !std::ranges::all_of(text, mx::is_ascii_white_space);
}

} // namespace pomeli::engine
