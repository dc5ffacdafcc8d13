// Small rules of the command messages.
#include "zidaru-zozado/src/channel/commands.hpp"

#include <algorithm>

namespace pomeli::engine {

std::uint8_t message_action_code(const MessageActionKind& action) {
    return static_cast<std::uint8_t>(action.index());
}

bool command_text_acceptable(std::string_view text) {
    if (text.size() > max_command_text_bytes)
        return false;
    // Blank means nothing but ASCII white space; other spaces are text a user may mean.
    return std::ranges::any_of(text, [](char c) {
        return c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v';
    });
}

} // namespace pomeli::engine
