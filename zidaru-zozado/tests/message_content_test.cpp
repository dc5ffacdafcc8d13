// Message content building: Markdown only when the text holds some, mentions as links in text
// order with `m.mentions` sorted and valid, the escapes that keep raw HTML out and labels
// intact, and the body read back from a queued event.
#include "zidaru-zozado/src/outbox/message_content.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pomeli::engine {
namespace {

using nlohmann::json;

// Tables of typed texts drive three functions: compose_text_content builds the JSON of a message,
// mentions_to_markdown turns labels into Markdown links, and parse_queued_content reads a body
// back out of an event. The mention tests check two stages of one path, first the escaped Markdown
// with the IDs in text order, then the rendered HTML with the valid IDs sorted. Expected strings
// are mostly compared whole, so a change in escaping, paragraph wrappers or attribute order fails
// here.
TEST(ComposeTextContent, SendsAFormattedBodyOnlyForMarkdown) {
    struct Case {
        const char* name;
        const char* text;
        std::optional<std::string> formatted; // nothing: no formatted body
    };
    // A single paragraph loses its wrapper, as in the emphasis case, while two paragraphs keep
    // theirs. Line breaks alone, Unix or Windows, are not formatting and give no formatted body,
    // but once something else does, each break has to turn into a hard one. A lone less-than also
    // needs a formatted body, though no Markdown was typed.
    const Case cases[] = {
        {"plain words", "ciao a tutti", std::nullopt},
        {"plain lines", "riga uno\nriga due", std::nullopt},
        {"windows line ends", "uno\r\ndue", std::nullopt},
        {"emphasis", "molto *bene*", "molto <em>bene</em>"},
        {"a lone less-than is escaped and shown as text", "a < b", "a &lt; b"},
        {"raw HTML never gets through", "<b>x</b>", "&lt;b&gt;x&lt;/b&gt;"},
        {"strikethrough", "~~no~~", "<del>no</del>"},
        {"soft breaks become hard ones", "*a*\nb", "<em>a</em><br />\nb"},
        {"two paragraphs keep their wrappers", "uno\n\ndue", "<p>uno</p>\n<p>due</p>"},
        {"a backslash escape is Markdown", "1\\. punto", "1. punto"},
        // An image would load its address in every reader: what is typed as one is its link.
        {"a typed image is a link", "![gatto](https://example.org/g.png \"G\")",
         "!<a href=\"https://example.org/g.png\" title=\"G\">gatto</a>"},
        {"a typed reference image is a link", "![gatto][g]\n\n[g]: https://example.org/g.png",
         "!<a href=\"https://example.org/g.png\">gatto</a>"},
        {"an image inside a link is its text",
         "[![a](https://example.org/i.png)](https://example.org)",
         "<a href=\"https://example.org\">!a</a>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto content = compose_text_content(c.text, {});
        EXPECT_EQ(content["msgtype"], "m.text");
        EXPECT_EQ(content["body"], c.text) << "the body is the text as typed";
        // Without mentions the key is absent altogether; an empty object there is a different
        // result, expected further down for a mention whose ID is invalid.
        EXPECT_FALSE(content.contains("m.mentions"));
        EXPECT_FALSE(content.contains("m.relates_to"));
        if (!c.formatted) {
            EXPECT_FALSE(content.contains("formatted_body")) << content.dump();
            EXPECT_FALSE(content.contains("format"));
            // Leaving the round here keeps the checks below from dereferencing an empty optional.
            continue;
        }
        // Reading with a default turns a missing field into an ordinary mismatch with an empty
        // string.
        EXPECT_EQ(content.value("format", ""), "org.matrix.custom.html");
        EXPECT_EQ(content.value("formatted_body", ""), *c.formatted);
    }
    // Only the opening tag is looked for, so the table's inner layout may change without breaking
    // this. A missing formatted body reads as empty and fails too.
    EXPECT_NE(compose_text_content("| a | b |\n|---|---|\n| 1 | 2 |", {})
                  .value("formatted_body", "")
                  .find("<table>"),
              std::string::npos);
}

// Mentions claim places in list order, each taking the first occurrence that is still free and is
// not part of a longer word, so Annalisa and Anna2 give no link. An underscore or a comma ends a
// label, a digit does not. A mention that finds no place adds neither link nor ID.
TEST(MentionsToMarkdown, LinksEachMentionsFirstFreeWholeOccurrence) {
    struct Case {
        const char* name;
        const char* text;
        std::vector<Mention> mentions;
        std::string markdown;
        // These follow the order of the links in the text, not the order of the mentions given:
        // Bruno comes before Anna although Anna is first in the list. Sorting is expected only in
        // the composed content.
        std::vector<std::string> user_ids;
    };
    const Mention anna{"@anna:example.org", "Anna"};
    // Nothing is escaped here, so a case with special characters must pass its label and ID
    // already escaped, as with the parentheses written %28 and %29.
    const auto link = [](const char* label, const char* id) {
        return std::string("[") + label + "](https://matrix.to/#/" + id + ")";
    };
    const std::string anna_link = link("Anna", "@anna:example.org");
    // Same label as the link above but another ID, which shows which mention took which
    // occurrence. The third Anna in that case finds none left.
    const std::string anna2_link = link("Anna", "@anna2:example.org");
    // What stands right before a link must not change it, and the backslash cases turn on parity.
    // One typed backslash would escape the link's bracket, so it is doubled; two already make a
    // literal one and stay. After two backslashes an exclamation mark is still bare and gains its
    // own, three in all; after one it is already escaped and stays as typed.
    const Case cases[] = {
        {"the start of a longer name is skipped",
         "Annalisa e Anna",
         {anna},
         "Annalisa e " + anna_link,
         {"@anna:example.org"}},
        {"followed by a comma", "Anna, ciao", {anna}, anna_link + ", ciao", {"@anna:example.org"}},
        {"followed by an underscore", "Anna_", {anna}, anna_link + "_", {"@anna:example.org"}},
        {"followed by an accented letter", "Annà", {anna}, "Annà", {}},
        {"followed by a digit", "Anna2", {anna}, "Anna2", {}},
        {"two mentions, one label, two occurrences",
         "Anna e Anna",
         {anna, {"@anna2:example.org", "Anna"}, {"@anna3:example.org", "Anna"}},
         anna_link + " e " + anna2_link,
         {"@anna:example.org", "@anna2:example.org"}},
        {"links come in text order",
         "Bruno e Anna",
         {anna, {"@bruno:example.org", "Bruno"}},
         link("Bruno", "@bruno:example.org") + " e " + anna_link,
         {"@bruno:example.org", "@anna:example.org"}},
        {"brackets and backslashes in a label",
         "ciao [x\\]",
         {{"@x:example.org", "[x\\]"}},
         "ciao " + link("\\[x\\\\\\]", "@x:example.org"),
         {"@x:example.org"}},
        {"parentheses in a user ID",
         "Zed!",
         {{"@z(1):example.org", "Zed"}},
         link("Zed", "@z%281%29:example.org") + "!",
         {"@z(1):example.org"}},
        {"less-than around a mention",
         "<Anna<",
         {anna},
         "\\<" + anna_link + "\\<",
         {"@anna:example.org"}},
        {"an empty label is skipped", "Anna", {{"@anna:example.org", ""}}, "Anna", {}},
        {"an exclamation mark before a mention stays text, not an image",
         "Ciao!Anna",
         {anna},
         "Ciao\\!" + anna_link,
         {"@anna:example.org"}},
        {"an exclamation mark that starts the text",
         "!Anna",
         {anna},
         "\\!" + anna_link,
         {"@anna:example.org"}},
        {"an exclamation mark after an escaped backslash",
         "a\\\\!Anna",
         {anna},
         "a\\\\\\!" + anna_link,
         {"@anna:example.org"}},
        {"a backslash before a mention stays text",
         "a\\Anna",
         {anna},
         "a\\\\" + anna_link,
         {"@anna:example.org"}},
        {"an escaped backslash before a mention is left as typed",
         "a\\\\Anna",
         {anna},
         "a\\\\" + anna_link,
         {"@anna:example.org"}},
        {"an exclamation mark the user escaped is left as typed",
         "Ciao\\!Anna",
         {anna},
         "Ciao\\!" + anna_link,
         {"@anna:example.org"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto made = mentions_to_markdown(c.text, c.mentions);
        EXPECT_EQ(made.markdown, c.markdown);
        EXPECT_EQ(made.user_ids, c.user_ids);
    }
}

// Ugo's ID lacks the leading @, so his name is linked but his ID stays out of the list. Zoe comes
// first in the text, yet Anna is listed first.
TEST(ComposeTextContent, MentionsListOnlyValidUserIdsSorted) {
    const auto content = compose_text_content(
        "Zoe, Anna e Ugo",
        {{"@zoe:example.org", "Zoe"}, {"ugo:example.org", "Ugo"}, {"@anna:example.org", "Anna"}});
    EXPECT_EQ(content["m.mentions"],
              (json{{"user_ids", {"@anna:example.org", "@zoe:example.org"}}}));
    EXPECT_NE(
        content.value("formatted_body", "").find("href=\"https://matrix.to/#/ugo:example.org\""),
        std::string::npos)
        << "an invalid ID is still linked";

    // The backslash put before the exclamation mark is used up in rendering: the reader sees a
    // plain mark followed by a link, not an image.
    const auto exclaimed = compose_text_content("Ciao!Anna", {{"@anna:example.org", "Anna"}});
    EXPECT_EQ(exclaimed.value("formatted_body", ""),
              "Ciao!<a href=\"https://matrix.to/#/@anna:example.org\">Anna</a>");

    // A mention's link closes an image the user began: it stays a mention, and no image.
    const struct {
        const char* text;
        const char* formatted;
    } image_starts[] = {
        {"![x\\Anna", "![x\\<a href=\"https://matrix.to/#/@anna:example.org\">Anna</a>"},
        {"![Anna](https://example.org/i.png)",
         "!<a href=\"https://matrix.to/#/@anna:example.org\">Anna</a>"},
    };
    // In the second text the label sits inside a whole typed image. The mention's link wins, and
    // the image's own address must not appear in the result.
    for (const auto& c : image_starts) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(compose_text_content(c.text, {{"@anna:example.org", "Anna"}})
                      .value("formatted_body", ""),
                  c.formatted);
    }

    // One linked mention with an invalid ID gives an empty object, while a mention whose label is
    // not in the text gives no key at all, even though its ID is valid.
    const auto none_valid = compose_text_content("Ugo", {{"ugo:example.org", "Ugo"}});
    EXPECT_EQ(none_valid["m.mentions"], json::object());
    EXPECT_FALSE(
        compose_text_content("nessuno", {{"@x:example.org", "Ugo"}}).contains("m.mentions"));
}

// The flag is true only for an m.text that is not an edit; a thread relation leaves it true. A
// body that is not a string, another event type or content that is no object gives nothing instead
// of an empty text.
TEST(ParseQueuedContent, ReadsTheBodyAndWhetherItIsPlainText) {
    struct Case {
        const char* name;
        const char* type;
        json content;
        std::optional<QueuedText> want;
    };
    const Case cases[] = {
        {"a text",
         "m.room.message",
         {{"msgtype", "m.text"}, {"body", "ciao"}},
         QueuedText{"ciao", true}},
        {"a notice",
         "m.room.message",
         {{"msgtype", "m.notice"}, {"body", "n"}},
         QueuedText{"n", false}},
        {"an edit",
         "m.room.message",
         {{"msgtype", "m.text"}, {"body", "e"}, {"m.relates_to", {{"rel_type", "m.replace"}}}},
         QueuedText{"e", false}},
        {"a thread reply",
         "m.room.message",
         {{"msgtype", "m.text"}, {"body", "t"}, {"m.relates_to", {{"rel_type", "m.thread"}}}},
         QueuedText{"t", true}},
        {"a number for a body",
         "m.room.message",
         {{"msgtype", "m.text"}, {"body", 3}},
         std::nullopt},
        {"another type", "m.reaction", {{"body", "x"}}, std::nullopt},
        {"not an object", "m.room.message", json::array(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_queued_content(c.type, c.content), c.want);
    }
}

} // namespace
} // namespace pomeli::engine
