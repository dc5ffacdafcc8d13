// Formatted message bodies to display text: a table of HTML inputs, friendly and hostile, with
// the text and style ranges they must give.
#include "zidaru-zozado/src/media/rich_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pomeli::engine {
namespace {

constexpr auto bold = TextRangeKind::bold;
constexpr auto italic = TextRangeKind::italic;
constexpr auto strike = TextRangeKind::strikethrough;
constexpr auto code = TextRangeKind::code;
constexpr auto quote = TextRangeKind::quote;

// One input with its exact result. Span offsets count bytes of the UTF-8 text, not characters, and
// the order of the spans matters: an inner element closes first, so its span comes before that of
// the element around it.
struct Case {
    std::string_view name;
    std::string html;
    std::string text;
    std::vector<TextRange> spans;
};

// True if the byte at this offset has the form 10xxxxxx, which in UTF-8 marks the second or a
// later byte of a character. The bullet U+2022 is E2 80 A2, so offsets 1 and 2 are inside it. An
// offset equal to the size gives false, since a span may end where the text ends.
bool continues_character(const std::string& text, std::size_t at) {
    return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
}

void check(const Case& c) {
    SCOPED_TRACE(c.name);
    // Despite its name, the function does the whole conversion: it returns the display text along
    // with the style ranges, not HTML without its scripts.
    const RichText got = drop_script_style(c.html);
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.spans, c.spans);
    // The view styles whole characters: a range that starts or ends inside one splits it.
    for (const auto& span : got.spans) {
        // An element that wrote nothing must leave no span at all, so an empty range is an error
        // even where the table would expect it.
        EXPECT_LT(span.start, span.end);
        EXPECT_LE(span.end, got.text.size());
        EXPECT_FALSE(continues_character(got.text, span.start)) << span.start;
        EXPECT_FALSE(continues_character(got.text, span.end)) << span.end;
    }
}

TEST(RichText, BlocksListsQuotesAndLinks) {
    // Bars, bullets and indents are part of the text, so they shift the offsets. The bar U+258E
    // takes three bytes and its space one: a quoted "a" is at 4 to 5, and two quoted lines of five
    // letters give 4 + 5 + 1 + 4 + 5 = 19. A continuation line is indented by the width of its
    // marker, three for "1. " and four for "10. ", which puts the "y" after "1. x" and the line
    // break at 8. An address is added after a link's text only if it says something new, so
    // permalinks and links showing their own address get none.
    const Case cases[] = {
        {"line break", "Hello<br>world", "Hello\nworld", {}},
        {"paragraphs", "<p>One</p><p>Two</p>", "One\n\nTwo", {}},
        {"heading", "<h2>Title</h2>text", "Title\ntext", {{0, 5, bold}}},
        {"rule", "a<hr>b", "a\n\u2500\u2500\u2500\nb", {}},
        {"numbered from 3", "<ol start=\"3\"><li>a</li><li>b</li></ol>", "3. a\n4. b", {}},
        {"numbered from junk", "<ol start=\"x\"><li>a</li><li>b</li></ol>", "1. a\n2. b", {}},
        {"stray text between items",
         "<ul><li>x</li> stray <b>no</b><li>y</li></ul>",
         "\u2022 x\n\u2022 y",
         {}},
        {"nested list", "<ul><li>a<ul><li>b</li></ul></li></ul>", "\u2022 a\n  \u2022 b", {}},
        {"continuation under a long number",
         "<ol start=\"10\"><li>a<br>b</li></ol>",
         "10. a\n    b",
         {}},
        {"span on an item's second line",
         "<ol><li>x<br><b>y</b></li></ol>",
         "1. x\n   y",
         {{8, 9, bold}}},
        {"quote",
         "<blockquote>line1<br>line2</blockquote>",
         "\u258E line1\n\u258E line2",
         {{0, 19, quote}}},
        {"span inside a quote",
         "<blockquote><i>a</i></blockquote>",
         "\u258E a",
         {{4, 5, italic}, {0, 5, quote}}},
        {"empty lines inside a quote are barred",
         "<blockquote>a<br><br>b</blockquote>",
         "\u258E a\n\u258E \n\u258E b",
         {{0, 16, quote}}},
        {"link", "<a href=\"https://example.org\">site</a>", "site (https://example.org)", {}},
        {"link showing its address",
         "<a href=\"https://example.org\">https://example.org</a>",
         "https://example.org",
         {}},
        {"permalink", "<a href=\"https://matrix.to/#/@a:b\">Anna</a>", "Anna", {}},
        {"mail link", "<a href=\"mailto:a@b\">mail</a>", "mail", {}},
        {"upper-case scheme", "<a href=\"HTTPS://x.org\">x</a>", "x", {}},
        {"link without address", "<a>x</a>", "x", {}},
        {"styles",
         "<b>b</b><strong>s</strong><i>i</i><em>e</em><s>1</s><del>2</del>"
         "<strike>3</strike><code>c</code>",
         "bsie123c",
         {{0, 1, bold},
          {1, 2, bold},
          {2, 3, italic},
          {3, 4, italic},
          {4, 5, strike},
          {5, 6, strike},
          {6, 7, strike},
          {7, 8, code}}},
        {"empty element makes no span", "a<b></b>b", "ab", {}},
        {"pre keeps its spaces", "<pre>  x\n    y\n</pre>", "  x\n    y", {{0, 9, code}}},
        {"space before an element", "a <b> b</b>", "a b", {{2, 3, bold}}},
        {"image alt", "<img alt=\" cat \" src=\"mxc://a/b\">", "cat", {}},
        {"image without alt", "<img src=\"mxc://a/b\">", "", {}},
        {"no-break space", "a&nbsp;b", "a b", {}},
        {"white space runs", "  a \t\n  b  ", "a b", {}},
        {"table", "<table><tr><td>a</td><th>b</th></tr><tr><td>c</td></tr></table>", "a b\nc", {}},
        {"details", "<details><summary>S</summary>body</details>", "S\nbody", {}},
        {"allowed element without style", "<span>a</span><u>b</u><sup>c</sup>", "abc", {}},
        {"trailing space of a bold paragraph", "<p><b>x </b></p>", "x", {{0, 1, bold}}},
    };
    for (const auto& c : cases)
        check(c);
}

// Whether to collapse a space is judged against everything written before it, not against the
// element's own content alone, so a space that opens an element is kept when it is needed.
TEST(RichText, WhiteSpaceIsJudgedAgainstTheOutputSoFar) {
    // In "foo<b> bar</b>" the space is needed and is written inside the element, so bold covers 3
    // to 7 and not 4 to 7. After a line break the same space would open a line and is dropped. A
    // space can also be taken back: "foo " in bold first reaches offset 4, then the paragraph cuts
    // the space and the span must shrink to 0 to 3, or it would cover the line break.
    const Case cases[] = {
        {"space opening an element", "foo<b> bar</b>", "foo bar", {{3, 7, bold}}},
        {"without the space", "a<b>b</b>", "ab", {{1, 2, bold}}},
        {"space opening nested elements",
         "foo<i><b> bar</b></i>",
         "foo bar",
         {{3, 7, bold}, {3, 7, italic}}},
        {"space after a line break still dropped", "a<br><b> b</b>", "a\nb", {{2, 3, bold}}},
        {"paragraph inside an inline element", "foo<span><p>bar</p></span>", "foo\nbar", {}},
        {"space before a block is cut, with its span",
         "<b>foo </b><p>x</p>",
         "foo\nx",
         {{0, 3, bold}}},
        {"link text opening with a space",
         "see<a href=\"https://x.org\"> here</a>",
         "see here (https://x.org)",
         {}},
    };
    for (const auto& c : cases)
        check(c);
}

TEST(RichText, ListNumbersReadTheStartStrictly) {
    struct NumberCase {
        std::string_view start;
        std::string first;
    };
    // The value must be one optional sign followed by digits and nothing else. Anything left over,
    // even a leading space, makes the list start at 1 instead of using the part that could be
    // read. The last row has only digits but does not fit in 64 bits, so it falls back as well.
    const NumberCase cases[] = {
        {"+5", "5. a"},
        {"-2", "-2. a"},
        {"0", "0. a"},
        {"", "1. a"},
        {"-", "1. a"},
        {"+", "1. a"},
        {"5x", "1. a"},
        {" 5", "1. a"},
        {"+-5", "1. a"},
        {"1e3", "1. a"},
        {"99999999999999999999", "1. a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        // The value goes into the attribute unescaped, which works as long as no row contains a
        // double quote.
        const auto html = "<ol start=\"" + std::string(c.start) + "\"><li>a</li></ol>";
        EXPECT_EQ(drop_script_style(html).text, c.first);
    }
    // The start is 2^63 - 1, the largest signed 64-bit number. Signed overflow is undefined in
    // C++, so counting on to the second item needs arithmetic that wraps by definition.
    EXPECT_EQ(drop_script_style("<ol start=\"9223372036854775807\"><li>a</li><li>b</li></ol>").text,
              "9223372036854775807. a\n-9223372036854775808. b")
        << "numbers wrap at the 64-bit limit";
    // A bulleted list has no numbers, so its start attribute has no effect.
    EXPECT_EQ(drop_script_style("<ul start=\"7\"><li>a</li></ul>").text, "\u2022 a");
}

// Repeats the opening tag, adds the content and repeats the closing tag: depth 2 with "b" tags
// around x gives two opening tags, x and two closing tags. With one element per level, depth is
// the exact number of levels around the content.
std::string nested(std::string_view open, std::string_view close, int depth,
                   std::string_view inside) {
    std::string html;
    for (int i = 0; i < depth; ++i)
        html += open;
    html += inside;
    for (int i = 0; i < depth; ++i)
        html += close;
    return html;
}

TEST(RichText, HostileMarkupIsDroppedOrRepaired) {
    // One mebibyte of text, to show that long attribute values are neither cut when shown nor leak
    // into the text when ignored.
    const std::string huge(1 << 20, 'x');
    // Scripts, styles and reply fallbacks go with their content, while unknown elements lose only
    // their tags. A misnested italic is closed with the bold and opened again, giving 4 to 8 and 8
    // to 14. In "a", two spaces, then a block in code, the style first starts at 3; the block
    // replaces the spaces with a line break, "é" then fills bytes 2 and 3, and a start left at 3
    // would split it, so it moves back to 1. Content under more than 24 levels is removed, and
    // unwrapped elements count: 24 of them make the "b" inside the 25th.
    const Case cases[] = {
        {"script only", "<script>alert(1)</script>", "", {}},
        {"style only", "<style>p { color: red }</style>", "", {}},
        {"reply fallback only", "<mx-reply><blockquote>old</blockquote></mx-reply>", "", {}},
        {"reply fallback in capitals", "<MX-REPLY>old</MX-REPLY>new", "new", {}},
        {"script among text", "<p>hi<script>x()</script><style>p{}</style></p>", "hi", {}},
        {"script inside svg", "<svg><script>x()</script><text>t</text></svg>", "t", {}},
        {"unknown element unwrapped", "<marquee>hi</marquee>", "hi", {}},
        {"unwrapped element around an item", "<ul><foo><li>a</li></foo></ul>", "\u2022 a", {}},
        {"foreign element is no link", "<svg><a href=\"https://x.org\">t</a></svg>", "t", {}},
        {"event handlers never show", "<b onclick=\"x()\">b</b>", "b", {{0, 1, bold}}},
        {"comment", "a<!-- hidden -->b", "ab", {}},
        {"misnested tags",
         "<b>bold<i>both</b>italic",
         "boldbothitalic",
         {{4, 8, italic}, {0, 8, bold}, {8, 14, italic}}},
        {"unclosed paragraph", "<p>unclosed", "unclosed", {}},
        {"stray brackets", "<<>>", "<<>>", {}},
        {"unterminated tag", "a<a href='https://x.org'", "a", {}},
        // The parser drops a NUL in text, as browsers do; what follows it is still read.
        {"nul byte", std::string("a\0b", 3), "ab", {}},
        {"broken UTF-8",
         "a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b",
         {}},
        // The parser turns a numeric reference past every code point into a stray byte of its
        // own making; each comes out as one replacement character, wherever it stands.
        {"overflowing hex reference", "a&#xD80BBBBBBBBBBBB0;b", "a\uFFFDb", {}},
        {"overflowing reference in code", "<pre>&#xD80BBBB0;</pre>", "\uFFFD", {{0, 3, code}}},
        // A block inside a style takes the spaces before the style away; the style then starts
        // where the spaces did, never inside a character written in their place.
        {"block inside code after a space",
         "<pre> <code><p>\xFF",
         "\uFFFD",
         {{0, 3, code}, {0, 3, code}}},
        {"block inside code after two spaces",
         "<pre>a  <code><p>\u00E9",
         "a\n\u00E9",
         {{1, 4, code}, {0, 4, code}}},
        {"overflowing reference in an image's alt", "<img alt=\"&#xD80BBBB0;\">", "\uFFFD", {}},
        {"overflowing reference in a link address",
         "<a href=\"https://x.org/&#xD80BBBB0;\">x</a>",
         "x (https://x.org/\uFFFD)",
         {}},
        {"24 levels kept", nested("<div>", "</div>", 24, "x"), "x", {}},
        {"25 levels removed", nested("<div>", "</div>", 25, "x"), "", {}},
        {"deep inline nesting removed", "a" + nested("<b>", "</b>", 30, "x"), "a", {}},
        {"unwrapped levels count", nested("<foo>", "</foo>", 24, "<b>x</b>"), "", {}},
        {"very deep nesting", nested("<div>", "</div>", 20000, "x"), "", {}},
        {"huge link address",
         "<a href=\"https://" + huge + "\">x</a>",
         "x (https://" + huge + ")",
         {}},
        {"huge ignored attribute", "<b title=\"" + huge + "\">b</b>", "b", {{0, 1, bold}}},
    };
    // The span checks matter most here, since repaired bytes change length: a stray FF becomes the
    // three bytes of U+FFFD, and offsets taken before the repair would no longer fit.
    for (const auto& c : cases)
        check(c);
}

} // namespace
} // namespace pomeli::engine
