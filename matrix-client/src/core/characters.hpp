// The character classes and the case rule shared by the library, the engine and the desktop:
// written once so that a link finder, a URL check and a blank-text rule never disagree on what
// white space is or on which names match regardless of case.
#pragma once

#include <string_view>

namespace pomeli::mx {

// The Unicode White_Space property.
constexpr bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Space, tab, line feed, vertical tab, form feed and carriage return: the white space of
// rules that leave every other space to be text a user may mean.
constexpr bool is_ascii_white_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

constexpr char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equal once ASCII letters are folded; other bytes must match exactly, so no locale and no
// Unicode case mapping can make two protocol names equal.
constexpr bool equals_ascii_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

} // namespace pomeli::mx
