// The room details panel's texts.
#include "dezazo-rurodir/src/panels/room_details.hpp"

#include "matrix-client/src/core/characters.hpp"
#include "matrix-client/src/core/utf8.hpp"

#include <QString>

namespace pomeli {
namespace {

// Turns room and member data into the strings the details panel shows. The functions keep no
// state; the two that read names walk them by code point, with a decoder that moves the index past
// the bytes it has read.
constexpr std::string_view text_encrypted = "Cifratura E2EE attiva";
constexpr std::string_view text_not_encrypted = "Cifratura E2EE non attiva";
constexpr std::string_view text_unconfirmed = "Cifratura non confermata dallo stato SDK";
constexpr std::string_view text_one_member = "membro";
constexpr std::string_view text_members = "membri";

} // namespace

std::uint8_t encryption_state(const RoomSummary& summary) {
    if (!summary.encrypted)
        return 2;
    return *summary.encrypted ? 1 : 0;
}

std::string_view encryption_text(std::uint8_t state) {
    switch (state) {
    case 0:
        return text_not_encrypted;
    case 1:
        return text_encrypted;
    default:
        return text_unconfirmed;
    }
}

std::string member_count_text(std::uint64_t count) {
    // Just 1 takes the singular: 0 gives "0 membri".
    std::string text = std::to_string(count);
    text += ' ';
    text += count == 1 ? text_one_member : text_members;
    return text;
}

std::string normalise_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    bool gap = false;
    std::size_t i = 0;
    while (i < name.size()) {
        const std::size_t start = i;
        const char32_t c = mx::next_code_point_or_replacement(name, i);
        if (mx::is_white_space(c)) {
            // White space is remembered here and written when the next visible character comes, so
            // a run at the end is dropped. At the start nothing has been written yet and the gap
            // stays false: "  a \t b " becomes "a b".
            gap = !out.empty();
            continue;
        }
        if (gap)
            out += ' ';
        gap = false;
        // Copies the source bytes, not the decoded character, so bytes the decoder replaced stay
        // as they were.
        out.append(name.substr(start, i - start));
    }
    return out;
}

std::string avatar_initial(std::string_view name) {
    std::size_t i = 0;
    while (i < name.size()) {
        const std::size_t start = i;
        const char32_t c = mx::next_code_point_or_replacement(name, i);
        // "@ada" passes over the "@" and gives "A".
        if (c == U'@')
            continue;
        // Qt's upper case follows the special casings, which may give more than one letter.
        const QString letter =
            QString::fromUtf8(name.data() + start, static_cast<qsizetype>(i - start));
        return letter.toUpper().toStdString();
    }
    return {};
}

} // namespace pomeli
