// HTML of formatted messages to display text: gumbo parses the fragment the way a browser
// would, our allow-list decides what of the tree counts, and one walk writes the text.
#include "zidaru-zozado/src/media/rich_text.hpp"

#include "matrix-client/src/core/characters.hpp"
#include "matrix-client/src/core/utf8.hpp"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

namespace pomeli::engine {
namespace {

// Elements at this level and deeper go with their content; top-level elements are level 1.
constexpr int removed_level = 25;

// Links to users, rooms and events through the public permalink service name things the
// message already shows; their addresses are never written out.
constexpr std::string_view permalink_prefix = "https://matrix.to/";

constexpr std::string_view paragraph_end = "\n\n";
constexpr std::string_view rule_line = "\u2500\u2500\u2500\n";
constexpr std::string_view bullet = "\u2022 ";
constexpr std::string_view quote_bar = "\u258E ";
constexpr std::string_view replacement = "\uFFFD";

// What formatted bodies may use: the recommended elements and the deprecated ones still
// tolerated. Anything else is unwrapped: its content stays, the element itself counts for
// nothing.
constexpr std::array<std::string_view, 39> allowed_elements = {
    "a",    "b",     "blockquote", "br",  "caption", "code",  "del",    "details", "div", "em",
    "font", "h1",    "h2",         "h3",  "h4",      "h5",    "h6",     "hr",      "i",   "img",
    "li",   "ol",    "p",          "pre", "s",       "span",  "strike", "strong",  "sub", "summary",
    "sup",  "table", "tbody",      "td",  "th",      "thead", "tr",     "u",       "ul",
};

// The parser allocates every node, string and growing vector on its own and frees them one by
// one; on a long list that costs more than the parse itself. Its memory comes from blocks of an
// arena instead, all given back at once when the conversion ends. A buffer the parser outgrows
// stays in its block until then, which at most doubles what a parse holds.
// Fresh memory from the system costs a fault per page on first touch, a third of a long list's
// conversion; so each thread keeps its blocks for its next parse, up to what the largest event
// takes, and only buffers bigger than a block go back every time.
class ParseArena {
  public:
    ParseArena() = default;
    ParseArena(const ParseArena&) = delete;
    ParseArena& operator=(const ParseArena&) = delete;

    static void* allocate(void* arena, std::size_t size) {
        return static_cast<ParseArena*>(arena)->take(size);
    }
    static void release(void*, void*) {}

    // Forgets the previous parse, whose output nobody may hold any more.
    void restart() {
        oversized_.clear();
        if (blocks_.size() > kept_blocks)
            blocks_.resize(kept_blocks);
        used_ = 0;
        next_ = nullptr;
        left_ = 0;
    }

  private:
    static constexpr std::size_t block_size = 64 * 1024;
    // 8 MiB: twice what the parse of the longest list an event holds asks for; what a bigger
    // parse takes beyond that goes back.
    static constexpr std::size_t kept_blocks = 128;
    static constexpr std::size_t alignment = alignof(std::max_align_t);

    void* take(std::size_t size) {
        size = (std::max<std::size_t>(size, 1) + alignment - 1) & ~(alignment - 1);
        if (size > block_size) {
            oversized_.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
            return oversized_.back().get();
        }
        if (size > left_) {
            if (used_ == blocks_.size())
                blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(block_size));
            next_ = blocks_[used_++].get();
            left_ = block_size;
        }
        std::byte* at = next_;
        next_ += size;
        left_ -= size;
        return at;
    }

    // The first used_ blocks hold the current parse; the rest wait for the next one.
    std::vector<std::unique_ptr<std::byte[]>> blocks_;
    std::vector<std::unique_ptr<std::byte[]>> oversized_;
    std::size_t used_ = 0;
    std::byte* next_ = nullptr;
    std::size_t left_ = 0;
};

enum class Mode : std::uint8_t { collapse, preserve };
enum class Verdict : std::uint8_t { keep, unwrap, drop };

bool is_element(const GumboNode& node) {
    return node.type == GUMBO_NODE_ELEMENT || node.type == GUMBO_NODE_TEMPLATE;
}

// The lower-case tag name; gumbo names the tags it knows, the rest come from the source.
std::string element_name(const GumboElement& element) {
    if (element.tag != GUMBO_TAG_UNKNOWN)
        return gumbo_normalized_tagname(element.tag);
    GumboStringPiece piece = element.original_tag;
    if (!piece.data || piece.length == 0)
        return {};
    gumbo_tag_from_original_text(&piece);
    std::string name(piece.data, piece.length);
    std::transform(name.begin(), name.end(), name.begin(), mx::ascii_lower);
    return name;
}

Verdict classify(const GumboElement& element, int level) {
    const std::string name = element_name(element);
    // Scripts and styles go whatever namespace they were parsed into: inside SVG they are
    // still code, never text for the reader. The reply fallback repeats the message replied to.
    if (name == "script" || name == "style" || name == "mx-reply" || level >= removed_level)
        return Verdict::drop;
    if (element.tag_namespace != GUMBO_NAMESPACE_HTML)
        return Verdict::unwrap;
    const bool allowed =
        std::find(allowed_elements.begin(), allowed_elements.end(), name) != allowed_elements.end();
    return allowed ? Verdict::keep : Verdict::unwrap;
}

std::optional<std::string_view> html_attribute(const GumboElement& element, std::string_view name) {
    for (unsigned i = 0; i < element.attributes.length; ++i) {
        const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
        if (attribute->name && attribute->name == name)
            return std::string_view(attribute->value ? attribute->value : "");
    }
    return std::nullopt;
}

// A list's first number: a signed decimal with an optional sign; anything else starts at 1.
std::int64_t list_start(std::optional<std::string_view> value) {
    if (!value)
        return 1;
    std::string_view text = *value;
    std::size_t digits_at = 0;
    if (text.starts_with('+'))
        text.remove_prefix(1);
    else if (text.starts_with('-'))
        digits_at = 1;
    if (text.size() <= digits_at || text[digits_at] < '0' || text[digits_at] > '9')
        return 1;
    std::int64_t start = 1;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), start);
    if (error != std::errc{} || end != text.data() + text.size())
        return 1;
    return start;
}

// The whole conversion writes into one output, so every white-space and line decision looks at
// what is really written before it, also across element boundaries: "foo<b> bar</b>" keeps its
// space, and a paragraph inside an inline element still starts on a line of its own.
class Writer {
  public:
    RichText take() && { return std::move(out_); }
    std::size_t size() const { return out_.text.size(); }
    std::size_t span_count() const { return out_.spans.size(); }
    std::string_view text_from(std::size_t from) const {
        return std::string_view(out_.text).substr(from);
    }

    void append(std::string_view text) { out_.text.append(text); }

    // Where an element's content starts. A block inside the element may still take trailing
    // spaces written before it; the start then moves back with the cut, so that it never points
    // into what is written in their place, which may begin inside a character.
    void open_content() { open_starts_.push_back(out_.text.size()); }
    std::size_t close_content() {
        const std::size_t start = open_starts_.back();
        open_starts_.pop_back();
        return start;
    }

    // Text and attribute values from the parser. It repairs broken input, but a numeric
    // reference past the last code point comes out as bytes of its own that are no UTF-8, so
    // each broken sequence is written as one replacement character here.
    void push_text(std::string_view text, Mode mode) {
        bool after_space = out_.text.empty() || out_.text.back() == '\n' || out_.text.back() == ' ';
        for (std::size_t i = 0; i < text.size();) {
            const std::size_t start = i;
            const char32_t c = mx::next_code_point_or_replacement(text, i);
            if (mode == Mode::collapse && mx::is_white_space(c)) {
                if (!after_space)
                    out_.text.push_back(' ');
                after_space = true;
                continue;
            }
            const std::string_view character = text.substr(start, i - start);
            std::size_t at = 0;
            if (mx::next_code_point(character, at))
                out_.text.append(character);
            else
                out_.text.append(replacement);
            after_space = false;
        }
    }

    void end_block_line() {
        std::size_t end = out_.text.size();
        while (end > 0 && out_.text[end - 1] == ' ')
            --end;
        cut_to(end);
        if (!out_.text.empty() && out_.text.back() != '\n')
            out_.text.push_back('\n');
    }

    // Trailing white space of what was written since `from`.
    void trim_end(std::size_t from) {
        std::size_t end = out_.text.size();
        while (end > from) {
            std::size_t start = mx::char_start(out_.text, end - 1);
            std::size_t at = start;
            if (start < from ||
                !mx::is_white_space(mx::next_code_point_or_replacement(out_.text, at)))
                break;
            end = start;
        }
        cut_to(end);
    }

    void add_span(std::size_t from, TextRangeKind kind) {
        if (out_.text.size() > from)
            out_.spans.push_back({from, out_.text.size(), kind});
    }

    // Prefixes every line written since `from`; the spans completed since `first_span` keep
    // covering the same characters.
    void prefix_lines(std::size_t from, std::size_t first_span, std::string_view first,
                      std::string_view further) {
        if (out_.text.size() <= from)
            return;
        std::vector<std::size_t> line_starts{from};
        for (std::size_t i = from; i + 1 < out_.text.size(); ++i)
            if (out_.text[i] == '\n')
                line_starts.push_back(i + 1);
        // Bytes inserted up to and including each line's prefix. Only the lines since `from` are
        // written again: a list's items each prefix their own lines, and copying what came
        // before every time would cost the square of the list's length.
        std::vector<std::size_t> inserted(line_starts.size());
        std::string prefixed;
        prefixed.reserve(out_.text.size() - from + first.size() +
                         further.size() * line_starts.size());
        for (std::size_t line = 0; line < line_starts.size(); ++line) {
            const std::string_view prefix = line == 0 ? first : further;
            prefixed.append(prefix);
            inserted[line] = (line == 0 ? 0 : inserted[line - 1]) + prefix.size();
            const std::size_t end =
                line + 1 < line_starts.size() ? line_starts[line + 1] : out_.text.size();
            prefixed.append(out_.text, line_starts[line], end - line_starts[line]);
        }
        auto inserted_up_to = [&](std::size_t offset) {
            auto line = std::upper_bound(line_starts.begin(), line_starts.end(), offset);
            return inserted[static_cast<std::size_t>(line - line_starts.begin()) - 1];
        };
        for (std::size_t i = first_span; i < out_.spans.size(); ++i) {
            auto& span = out_.spans[i];
            const std::size_t last_byte = span.end - 1;
            span.start += inserted_up_to(span.start);
            span.end += inserted_up_to(last_byte);
        }
        out_.text.resize(from);
        out_.text.append(prefixed);
    }

  private:
    // Shortens the text; spans are cut to it, and those left empty are gone. Spans complete in
    // the order of their ends, and prefixing keeps that order, so only the last few can reach
    // past the cut: looking at all of them would make every trimmed item cost the whole list.
    void cut_to(std::size_t end) {
        if (end == out_.text.size())
            return;
        out_.text.resize(end);
        // Starts opened later lie further on: only the last few can be past the cut.
        for (auto start = open_starts_.rbegin(); start != open_starts_.rend() && *start > end;
             ++start)
            *start = end;
        auto reaching = out_.spans.end();
        while (reaching != out_.spans.begin() && std::prev(reaching)->end > end)
            --reaching;
        for (auto span = reaching; span != out_.spans.end(); ++span)
            span->end = end;
        out_.spans.erase(
            std::remove_if(reaching, out_.spans.end(),
                           [](const TextRange& span) { return span.start >= span.end; }),
            out_.spans.end());
    }

    RichText out_;
    std::vector<std::size_t> open_starts_;
};

class Converter {
  public:
    // The whole text loses its trailing white space, as every block's content does.
    RichText take() && {
        writer_.trim_end(0);
        return std::move(writer_).take();
    }

    // The children of `parent` as the allow-list leaves them: dropped elements are skipped,
    // unwrapped ones stand in for their own children. `level` is the parent's level.
    template <class F> void for_each_child(const GumboNode& parent, int level, const F& visit) {
        const GumboVector& children =
            is_element(parent) ? parent.v.element.children : parent.v.document.children;
        for (unsigned i = 0; i < children.length; ++i) {
            const auto& child = *static_cast<const GumboNode*>(children.data[i]);
            if (!is_element(child)) {
                visit(child, level + 1);
                continue;
            }
            switch (classify(child.v.element, level + 1)) {
            case Verdict::keep:
                visit(child, level + 1);
                break;
            case Verdict::unwrap:
                for_each_child(child, level + 1, visit);
                break;
            case Verdict::drop:
                break;
            }
        }
    }

    void convert_children(const GumboNode& parent, int level, Mode mode) {
        for_each_child(parent, level, [&](const GumboNode& child, int child_level) {
            convert_node(child, child_level, mode);
        });
    }

  private:
    void convert_node(const GumboNode& node, int level, Mode mode) {
        switch (node.type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
            writer_.push_text(node.v.text.text, mode);
            return;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE:
            convert_element(node, level, mode);
            return;
        case GUMBO_NODE_DOCUMENT:
        case GUMBO_NODE_COMMENT:
            return;
        }
    }

    // Converts the element's content; gives where it starts in the output.
    std::size_t content(const GumboNode& node, int level, Mode mode) {
        writer_.open_content();
        convert_children(node, level, mode);
        return writer_.close_content();
    }

    void block(const GumboNode& node, int level, Mode mode, std::optional<TextRangeKind> kind,
               std::string_view end) {
        writer_.end_block_line();
        const std::size_t from = content(node, level, mode);
        writer_.trim_end(from);
        if (kind)
            writer_.add_span(from, *kind);
        writer_.append(end);
    }

    void styled(const GumboNode& node, int level, Mode mode, TextRangeKind kind) {
        const std::size_t from = content(node, level, mode);
        writer_.add_span(from, kind);
    }

    void convert_element(const GumboNode& node, int level, Mode mode) {
        const GumboElement& element = node.v.element;
        const std::string name = element_name(element);
        if (name == "p")
            return block(node, level, Mode::collapse, std::nullopt, paragraph_end);
        if (name == "br")
            return writer_.append("\n");
        if (name == "hr") {
            writer_.end_block_line();
            return writer_.append(rule_line);
        }
        if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6')
            return block(node, level, Mode::collapse, TextRangeKind::bold, "\n");
        if (name == "ul" || name == "ol")
            return list(node, level, name == "ol");
        if (name == "blockquote")
            return quote(node, level);
        if (name == "pre")
            return block(node, level, Mode::preserve, TextRangeKind::code, "\n");
        if (name == "div" || name == "table" || name == "thead" || name == "tbody" ||
            name == "tr" || name == "details" || name == "summary")
            return block(node, level, Mode::collapse, std::nullopt, "\n");
        if (name == "td" || name == "th") {
            content(node, level, Mode::collapse);
            return writer_.append(" ");
        }
        if (name == "a")
            return link(node, level, mode);
        if (name == "img") {
            if (auto alt = html_attribute(element, "alt"))
                writer_.push_text(*alt, Mode::collapse);
            return;
        }
        if (name == "b" || name == "strong")
            return styled(node, level, mode, TextRangeKind::bold);
        if (name == "i" || name == "em")
            return styled(node, level, mode, TextRangeKind::italic);
        if (name == "s" || name == "del" || name == "strike")
            return styled(node, level, mode, TextRangeKind::strikethrough);
        if (name == "code")
            return styled(node, level, mode, TextRangeKind::code);
        content(node, level, mode);
    }

    void quote(const GumboNode& node, int level) {
        writer_.end_block_line();
        const std::size_t first_span = writer_.span_count();
        const std::size_t from = content(node, level, Mode::collapse);
        writer_.trim_end(from);
        writer_.prefix_lines(from, first_span, quote_bar, quote_bar);
        writer_.add_span(from, TextRangeKind::quote);
        writer_.append("\n");
    }

    void list(const GumboNode& node, int level, bool numbered) {
        writer_.end_block_line();
        std::int64_t number = list_start(html_attribute(node.v.element, "start"));
        for_each_child(node, level, [&](const GumboNode& child, int child_level) {
            if (!is_element(child) || element_name(child.v.element) != "li")
                return;
            const std::string marker =
                numbered ? std::to_string(number) + ". " : std::string(bullet);
            // The continuation lines line up under the item's text: one space per character of
            // the marker (the bullet is one character of three bytes).
            const std::string continuation(numbered ? marker.size() : 2, ' ');
            const std::size_t first_span = writer_.span_count();
            const std::size_t from = content(child, child_level, Mode::collapse);
            writer_.trim_end(from);
            writer_.prefix_lines(from, first_span, marker, continuation);
            writer_.append("\n");
            number = static_cast<std::int64_t>(static_cast<std::uint64_t>(number) + 1);
        });
    }

    void link(const GumboNode& node, int level, Mode mode) {
        const std::size_t from = content(node, level, mode);
        const auto href = html_attribute(node.v.element, "href");
        if (!href || !(href->starts_with("http://") || href->starts_with("https://")))
            return;
        if (href->starts_with(permalink_prefix))
            return;
        if (writer_.text_from(from).find(*href) != std::string_view::npos)
            return;
        writer_.append(" (");
        writer_.push_text(*href, Mode::preserve);
        writer_.append(")");
    }

    Writer writer_;
};

} // namespace

RichText drop_script_style(std::string_view html) {
    // Conversions on one thread never overlap: nothing in a conversion converts again.
    thread_local ParseArena arena;
    arena.restart();
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &ParseArena::allocate;
    options.deallocator = &ParseArena::release;
    options.userdata = &arena;
    options.fragment_context = GUMBO_TAG_BODY;
    // The parse errors are never read; keeping none saves their memory on broken markup.
    options.max_errors = 0;
    // The output lives in the arena until the next parse; nothing is freed node by node.
    const GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
    if (!output || !output->root)
        return {};
    Converter converter;
    converter.convert_children(*output->root, 0, Mode::collapse);
    return std::move(converter).take();
}

} // namespace pomeli::engine
