// The names the views' key handlers know Qt's keys by: lower-case letters and digits, and words
// for the keys they act on. A key without a name is left to the platform's text input.
#pragma once

#include <string_view>

class QKeyEvent;

namespace pomeli {

// Empty for a key no handler acts on.
std::string_view key_name(const QKeyEvent& event);

} // namespace pomeli
