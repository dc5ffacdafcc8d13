// UTF-8 to UTF-16 through the library's decoder.
#include "dezazo-rurodir/src/theme/qt_text.hpp"

#include "matrix-client/src/core/utf8.hpp"

#include <cstring>
#include <numeric>

namespace pomeli {
namespace {

// Writes the UTF-16 of `utf8` into `out`, calling `mark(unit_index, source_offset)` for every
// unit written. A UTF-16 text is never longer in units than its UTF-8 source is in bytes,
// which lets the string be sized once and cut after.
template <class Mark> void convert(std::string_view utf8, QString& out, Mark&& mark) {
    out.resize(static_cast<qsizetype>(utf8.size()));
    QChar* units = out.data();
    qsizetype written = 0;
    std::size_t i = 0;
    while (i < utf8.size()) {
        const std::size_t start = i;
        // ASCII is most of what is shown and needs no decoding.
        if (const auto byte = static_cast<unsigned char>(utf8[i]); byte < 0x80) {
            mark(written, start);
            units[written++] = QChar(static_cast<char16_t>(byte));
            ++i;
            continue;
        }
        const char32_t cp = mx::next_code_point_or_replacement(utf8, i);
        if (cp >= 0x10000) {
            mark(written, start);
            units[written++] = QChar(QChar::highSurrogate(cp));
            mark(written, start);
            units[written++] = QChar(QChar::lowSurrogate(cp));
        } else {
            mark(written, start);
            units[written++] = QChar(static_cast<char16_t>(cp));
        }
    }
    out.truncate(written);
}

bool is_ascii(std::string_view text) {
    // Eight bytes at a time: the check runs on every text a view shows.
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        if (word & 0x8080808080808080ull)
            return false;
    }
    for (; i < text.size(); ++i)
        if (static_cast<unsigned char>(text[i]) >= 0x80)
            return false;
    return true;
}

} // namespace

QString to_qstring(std::string_view utf8) {
    // Well-formed text, nearly all there is, converts the same either way, and Qt's own
    // transcoders are several times faster than a character-by-character walk.
    if (is_ascii(utf8))
        return QString::fromLatin1(utf8.data(), static_cast<qsizetype>(utf8.size()));
    // Qt drops a leading byte order mark, which would shift every offset after it.
    if (!utf8.starts_with("\xEF\xBB\xBF") && mx::is_valid_utf8(utf8))
        return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
    QString out;
    convert(utf8, out, [](qsizetype, std::size_t) {});
    return out;
}

std::string to_utf8(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

Utf16Text to_utf16_text(std::string_view utf8) {
    Utf16Text result;
    if (is_ascii(utf8)) {
        result.text = QString::fromLatin1(utf8.data(), static_cast<qsizetype>(utf8.size()));
        result.byte_at.resize(utf8.size() + 1);
        std::iota(result.byte_at.begin(), result.byte_at.end(), std::uint32_t{0});
        return result;
    }
    result.byte_at.resize(utf8.size() + 1);
    convert(utf8, result.text, [&](qsizetype k, std::size_t offset) {
        result.byte_at[static_cast<std::size_t>(k)] = static_cast<std::uint32_t>(offset);
    });
    result.byte_at.resize(static_cast<std::size_t>(result.text.size()) + 1);
    result.byte_at.back() = static_cast<std::uint32_t>(utf8.size());
    return result;
}

} // namespace pomeli
