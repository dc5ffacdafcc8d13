// The one crossing between the program's UTF-8 text and Qt's UTF-16 strings. It lives with the
// theme because every view draws through it: a text becomes a QString only where it meets a
// widget or a layout, and a broken byte sequence shows as one U+FFFD, exactly as the decoder
// counts it, so the byte offsets of selections, links and text runs land on what is drawn.
#pragma once

#include <QString>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli {

QString to_qstring(std::string_view utf8);
std::string to_utf8(const QString& text);

// A text as a layout takes it, with the way back to the bytes it came from.
struct Utf16Text {
    QString text;
    // byte_at[k]: the byte offset in the source of the character that UTF-16 position k
    // belongs to (both halves of a surrogate pair give its start); byte_at[text.size()] is the
    // source's size.
    std::vector<std::uint32_t> byte_at;
};

Utf16Text to_utf16_text(std::string_view utf8);

} // namespace pomeli
