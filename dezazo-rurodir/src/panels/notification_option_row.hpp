// One option row of the notification settings panel: its line of text, drawn selected when it
// is the panel's current choice, with the pointing hand only while it can be changed. The click
// goes to the window's listener with the row's value and enabled flag as drawn.
#pragma once

#include "dezazo-rurodir/src/theme/palette.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace pomeli {

class Element;

struct NotificationOption {
    std::string text;
    // 0 desktop notifications, 1 the selected room's muting, 2 the count in notifications.
    std::uint8_t value = 0;
    bool enabled = false;
};

using NotificationOptionClick = std::function<void(std::uint8_t value, bool enabled)>;

// Draws `row`, named ("notification-setting", value), and returns the height it takes.
int render_notification_option(Element& row, const NotificationOption& option,
                               std::optional<std::uint8_t> choice, const Palette& palette,
                               NotificationOptionClick click);

} // namespace pomeli
