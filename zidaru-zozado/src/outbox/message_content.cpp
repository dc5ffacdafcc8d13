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
#include <vector>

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

std::size_t backslashes_before(std::string_view text, std::size_t end) {
    std::size_t count = 0;
    while (count < end && text[end - count - 1] == '\\')
        ++count;
    return count;
}

// An image in a formatted body loads its address in every reader, unasked, and the user never
// asked for one: what reads as an image becomes the link it names, with its "!" as text. Inside
// a link, or holding one, it is only "!" and its own text, since links do not nest.
void images_to_links(cmark_node* document) {
    std::vector<cmark_node*> images;
    cmark_iter* iter = cmark_iter_new(document);
    for (auto event = cmark_iter_next(iter); event != CMARK_EVENT_DONE;
         event = cmark_iter_next(iter)) {
        cmark_node* node = cmark_iter_get_node(iter);
        if (event == CMARK_EVENT_ENTER && cmark_node_get_type(node) == CMARK_NODE_IMAGE)
            images.push_back(node);
    }
    cmark_iter_free(iter);
    auto meets_link = [](cmark_node* image) {
        for (cmark_node* up = cmark_node_parent(image); up; up = cmark_node_parent(up))
            if (cmark_node_get_type(up) == CMARK_NODE_LINK)
                return true;
        cmark_iter* inside = cmark_iter_new(image);
        bool found = false;
        for (auto event = cmark_iter_next(inside); event != CMARK_EVENT_DONE && !found;
             event = cmark_iter_next(inside))
            found = cmark_node_get_type(cmark_iter_get_node(inside)) == CMARK_NODE_LINK;
        cmark_iter_free(inside);
        return found;
    };
    // Outer images first: an inner one has moved into its outer one's link when its turn comes.
    // Where the tree refuses a node, the image goes with its text: never an image.
    for (cmark_node* image : images) {
        cmark_node* mark = cmark_node_new(CMARK_NODE_TEXT);
        cmark_node_set_literal(mark, "!");
        if (!cmark_node_insert_before(image, mark))
            cmark_node_free(mark);
        cmark_node* into = nullptr;
        if (!meets_link(image)) {
            into = cmark_node_new(CMARK_NODE_LINK);
            cmark_node_set_url(into, cmark_node_get_url(image));
            cmark_node_set_title(into, cmark_node_get_title(image));
            if (!cmark_node_insert_before(image, into)) {
                cmark_node_free(into);
                into = nullptr;
            }
        }
        for (cmark_node* child = cmark_node_first_child(image); child;
             child = cmark_node_first_child(image))
            if (!(into ? cmark_node_append_child(into, child)
                       : cmark_node_insert_before(image, child)))
                break;
        cmark_node_free(image);
    }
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
    images_to_links(document.get());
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
        if (out.markdown.ends_with('!') &&
            backslashes_before(out.markdown, out.markdown.size() - 1) % 2 == 0)
            out.markdown.insert(out.markdown.size() - 1, "\\");
        // A lone backslash right before the link would escape its bracket: the link would be
        // gone and the backslash with it.
        if (backslashes_before(out.markdown, out.markdown.size()) % 2 == 1)
            out.markdown += '\\';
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
