// Markdown through cmark-gfm (tables and strikethrough, soft breaks as hard ones), and the rules
// that decide whether a text holds Markdown at all.
#include "zidaru-zozado/src/outbox/message_content.hpp"

#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/core/utf8.hpp"

#include <QChar>
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace pomeli::engine {
namespace {

// The web form of the Matrix specification's user permalinks.
constexpr std::string_view permalink_base = "https://matrix.to";

struct MentionRange {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string user_id;
};

// Letters and digits beyond ASCII too: a label followed by one is the start of a longer name.
bool is_letter_or_digit(char32_t c) {
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return QChar::isLetterOrNumber(c);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

std::string escape_plain(std::string_view text) {
    return replace_all(std::string(text), "<", "\\<");
}

struct NodeFree {
    void operator()(cmark_node* node) const { cmark_node_free(node); }
};
struct ParserFree {
    void operator()(cmark_parser* parser) const { cmark_parser_free(parser); }
};

// Only a lone paragraph of text pieces and line breaks that give back the whole text is
// plain; anything else the parser made or dropped is Markdown.
bool is_plain(cmark_node* document, std::string_view markdown) {
    cmark_node* paragraph = cmark_node_first_child(document);
    if (!paragraph || cmark_node_next(paragraph) ||
        cmark_node_get_type(paragraph) != CMARK_NODE_PARAGRAPH)
        return markdown.empty() && !paragraph;
    std::string rebuilt;
    for (cmark_node* piece = cmark_node_first_child(paragraph); piece;
         piece = cmark_node_next(piece)) {
        switch (cmark_node_get_type(piece)) {
        case CMARK_NODE_TEXT:
            rebuilt += cmark_node_get_literal(piece);
            break;
        case CMARK_NODE_SOFTBREAK:
        case CMARK_NODE_LINEBREAK:
            rebuilt += '\n';
            break;
        default:
            return false;
        }
    }
    const auto normalised =
        replace_all(replace_all(std::string(markdown), "\r\n", "\n"), "\r", "\n");
    return rebuilt == normalised;
}

// The rendered HTML, or nothing when the text holds no Markdown.
std::optional<std::string> render_markdown(const std::string& markdown) {
    static std::once_flag registered;
    std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
    std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
    for (const char* name : {"table", "strikethrough"})
        if (auto* extension = cmark_find_syntax_extension(name))
            cmark_parser_attach_syntax_extension(parser.get(), extension);
    cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
    std::unique_ptr<cmark_node, NodeFree> document(cmark_parser_finish(parser.get()));
    if (!document || is_plain(document.get(), markdown))
        return std::nullopt;
    char* rendered = cmark_render_html(document.get(), CMARK_OPT_HARDBREAKS,
                                       cmark_parser_get_syntax_extensions(parser.get()));
    std::string html(rendered ? rendered : "");
    std::free(rendered);
    cmark_node* first = cmark_node_first_child(document.get());
    const bool one_paragraph =
        first && !cmark_node_next(first) && cmark_node_get_type(first) == CMARK_NODE_PARAGRAPH;
    if (one_paragraph && html.starts_with("<p>") && html.ends_with("</p>\n"))
        html = html.substr(3, html.size() - 3 - 5);
    while (!html.empty() && html.back() == '\n')
        html.pop_back();
    return html;
}

} // namespace

MentionMarkdown mentions_to_markdown(std::string_view text, const std::vector<Mention>& mentions) {
    std::vector<MentionRange> ranges;
    for (const auto& mention : mentions) {
        if (mention.label.empty())
            continue;
        for (std::size_t from = 0;;) {
            const auto at = text.find(mention.label, from);
            if (at == std::string_view::npos)
                break;
            const auto end = at + mention.label.size();
            from = end;
            if (end < text.size()) {
                std::size_t next = end;
                if (is_letter_or_digit(mx::next_code_point_or_replacement(text, next)))
                    continue;
            }
            if (std::ranges::any_of(ranges, [&](const MentionRange& taken) {
                    return at < taken.end && taken.start < end;
                }))
                continue;
            ranges.push_back({at, end, mention.user_id});
            break;
        }
    }
    std::ranges::sort(ranges, {}, &MentionRange::start);
    MentionMarkdown out;
    std::size_t cursor = 0;
    for (const auto& range : ranges) {
        out.markdown += escape_plain(text.substr(cursor, range.start - cursor));
        // "!" right before the link would make it an image of the permalink, and the mark the
        // user typed would vanish; one the user already escaped is left as it is.
        if (out.markdown.ends_with('!')) {
            std::size_t backslashes = 0;
            for (auto at = out.markdown.size() - 1; at > 0 && out.markdown[at - 1] == '\\'; --at)
                ++backslashes;
            if (backslashes % 2 == 0)
                out.markdown.insert(out.markdown.size() - 1, "\\");
        }
        // Backslashes first, so the ones put before brackets are never doubled.
        auto label = std::string(text.substr(range.start, range.end - range.start));
        label = replace_all(label, "\\", "\\\\");
        label = replace_all(label, "[", "\\[");
        label = replace_all(label, "]", "\\]");
        label = replace_all(label, "<", "\\<");
        auto destination = replace_all(range.user_id, "(", "%28");
        destination = replace_all(destination, ")", "%29");
        out.markdown +=
            "[" + label + "](" + std::string(permalink_base) + "/#/" + destination + ")";
        out.user_ids.push_back(range.user_id);
        cursor = range.end;
    }
    out.markdown += escape_plain(text.substr(cursor));
    return out;
}

nlohmann::json compose_text_content(std::string_view text, const std::vector<Mention>& mentions) {
    const auto made = mentions_to_markdown(text, mentions);
    nlohmann::json content = {{"msgtype", "m.text"}, {"body", std::string(text)}};
    if (auto html = render_markdown(made.markdown)) {
        content["format"] = "org.matrix.custom.html";
        content["formatted_body"] = std::move(*html);
    }
    if (!made.user_ids.empty()) {
        std::vector<std::string> valid;
        for (const auto& id : made.user_ids)
            if (mx::UserId::parse(id))
                valid.push_back(id);
        std::ranges::sort(valid);
        valid.erase(std::unique(valid.begin(), valid.end()), valid.end());
        content["m.mentions"] = nlohmann::json::object();
        if (!valid.empty())
            content["m.mentions"]["user_ids"] = valid;
    }
    return content;
}

std::optional<QueuedText> parse_queued_content(std::string_view type,
                                               const nlohmann::json& content) {
    if (type != "m.room.message" || !content.is_object())
        return std::nullopt;
    const auto body = content.find("body");
    if (body == content.end() || !body->is_string())
        return std::nullopt;
    bool plain = false;
    if (const auto msgtype = content.find("msgtype");
        msgtype != content.end() && msgtype->is_string() && *msgtype == "m.text") {
        plain = true;
        if (const auto relation = content.find("m.relates_to");
            relation != content.end() && relation->is_object())
            if (const auto rel_type = relation->find("rel_type");
                rel_type != relation->end() && rel_type->is_string() && *rel_type == "m.replace")
                plain = false;
    }
    return QueuedText{body->get<std::string>(), plain};
}

} // namespace pomeli::engine
