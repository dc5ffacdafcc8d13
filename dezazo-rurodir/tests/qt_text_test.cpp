// The QString crossing: broken bytes shown as one U+FFFD each, and the way back from every
// UTF-16 position to the byte it came from, agreeing with the selection's characters.
#include "dezazo-rurodir/src/theme/qt_text.hpp"

#include "dezazo-rurodir/src/timeline/selection.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace pomeli {
namespace {

TEST(QtText, BrokenSequencesShowAsOneReplacementEachAndMapBackToTheirBytes) {
    struct Case {
        std::string_view name;
        std::string_view utf8;
        std::u16string want;
        std::vector<std::uint32_t> byte_at;
    };
    const Case cases[] = {
        {"empty", "", u"", {0}},
        {"every length",
         "a\u00E9\u20AC\U0001F600",
         u"a\u00E9\u20AC\U0001F600",
         {0, 1, 3, 6, 6, 10}},
        {"overlong space is not a space", "a\xC0\xA0z", u"a\uFFFD\uFFFDz", {0, 1, 2, 3, 4}},
        {"surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", {0, 1, 2, 3}},
        {"past U+10FFFF", "\xF4\x90\x80\x80!", u"\uFFFD\uFFFD\uFFFD\uFFFD!", {0, 1, 2, 3, 4, 5}},
        {"truncated sequence is one", "\xF0\x9F\x98z", u"\uFFFDz", {0, 3, 4}},
        {"truncated at the end", "ok\xE2\x82", u"ok\uFFFD", {0, 1, 2, 4}},
        {"lone continuation", "\x80\u00E9", u"\uFFFD\u00E9", {0, 1, 3}},
        {"line feed kept", "a\nb", u"a\nb", {0, 1, 2, 3}},
        {"byte order mark and noncharacter kept", "\uFEFFa\uFFFF", u"\uFEFFa\uFFFF", {0, 3, 4, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built unit by unit: Qt's own UTF-16 reader would take a leading U+FEFF as a byte order
        // mark.
        const QString want(reinterpret_cast<const QChar*>(c.want.data()),
                           static_cast<qsizetype>(c.want.size()));
        EXPECT_EQ(to_qstring(c.utf8), want);
        const Utf16Text converted = to_utf16_text(c.utf8);
        EXPECT_EQ(converted.text, want);
        EXPECT_EQ(converted.byte_at, c.byte_at);

        // The layout's positions and the selection's characters are the same boundaries.
        std::set<std::uint64_t> mapped(converted.byte_at.begin(), converted.byte_at.end());
        for (std::uint64_t offset = 0; offset <= c.utf8.size(); ++offset)
            EXPECT_EQ(is_char_boundary(c.utf8, offset), mapped.contains(offset))
                << "offset " << offset;
    }
}

TEST(QtText, BackToUtf8) {
    EXPECT_EQ(to_utf8(QString::fromStdU16String(u"Caff\u00E8 \U0001F600")),
              "Caff\u00E8 \U0001F600");
    EXPECT_EQ(to_utf8(QString()), "");
}

} // namespace
} // namespace pomeli
