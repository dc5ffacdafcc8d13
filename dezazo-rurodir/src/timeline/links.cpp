// Finding web addresses in row texts and guarding their opening.
#include "dezazo-rurodir/src/timeline/links.hpp"

#include "matrix-client/src/core/characters.hpp"
#include "matrix-client/src/core/utf8.hpp"
#include "matrix-client/src/http/url.hpp"
#include "matrix-domain/src/invariant.hpp"

#include <algorithm>
#include <atomic>

namespace pomeli {
namespace {

// Splits row text at white space, accepts the tokens that pass as http or https addresses, and
// turns them into instances numbered from a process-wide counter. The registry the caller passes
// in holds a row's instances between calls, so a link captured by a menu or a dialog can be
// checked against it later. An action goes from the menu's link through a confirmation in `cell`
// to an address handed out once. Taking, cancelling and confirming each check the registry again,
// so a link whose row text has been searched anew no longer counts.
std::atomic<std::uint64_t> link_instance_ids{0};
std::atomic<std::uint64_t> link_confirmation_ids{0};

// Characters that can make an address read differently from what it opens: controls,
// invisible and bidirectional formatting characters, and the backslash that browsers read
// as a slash.
bool is_refused_in_link(char32_t cp) {
    return cp <= 0x20 || mx::is_white_space(cp) || (cp >= 0x7F && cp <= 0x9F) ||
           (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF || cp == U'\\';
}

// Zero means that the character opens no wrapper, and `unwrap_token` then uses the token whole.
char closer_of(char opener) {
    switch (opener) {
    case '"':
        return '"';
    case '(':
        return ')';
    case '<':
        return '>';
    case '[':
        return ']';
    default:
        return 0;
    }
}

bool is_trailing_punctuation(char c) {
    return c == ',' || c == '.' || c == '!' || c == ';';
}

// The candidate inside a token: the text between a wrapper's opener and its closer, or the
// whole token. Answers the offset and the length in the token.
std::pair<std::size_t, std::size_t> unwrap_token(std::string_view token) {
    const char closer = closer_of(token.front());
    if (closer == 0)
        return {0, token.size()};
    std::size_t end = token.size();
    while (end > 1 && is_trailing_punctuation(token[end - 1]))
        --end;
    if (end >= 3 && token[end - 1] == closer)
        return {1, end - 2};
    // With no matching closer the opener stays in the candidate, so `parse_link_candidate` refuses
    // it.
    return {0, token.size()};
}

std::uint64_t next_link_instance_id() {
    return domain::next_or_exhausted(link_instance_ids, "link instance IDs");
}

// The registry is asked first, so its pruning of other rows happens even when the cell is empty.
// The ID tells the confirmation now open from an earlier one for the same link.
bool captured_is_current(const std::optional<LinkConfirmation>& cell,
                         const LinkConfirmation& captured, LinkRegistry& registry) {
    return link_is_registered(registry, captured.link) && cell && cell->id == captured.id;
}

} // namespace

std::optional<std::string> parse_link_candidate(std::string_view candidate) {
    if (candidate.size() > max_link_candidate)
        return std::nullopt;
    const auto separator = candidate.find("://");
    if (separator == std::string_view::npos)
        return std::nullopt;
    const std::string_view scheme = candidate.substr(0, separator);
    const std::string_view rest = candidate.substr(separator + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string_view::npos)
        return std::nullopt;
    if (!mx::equals_ascii_ignoring_case(scheme, "http") &&
        !mx::equals_ascii_ignoring_case(scheme, "https"))
        return std::nullopt;
    for (std::size_t at = 0; at < candidate.size();) {
        // One code point that cannot be decoded refuses the whole candidate.
        const auto cp = mx::next_code_point(candidate, at);
        if (!cp || is_refused_in_link(*cp))
            return std::nullopt;
    }
    const auto url = mx::parse_url(candidate);
    if (!url || url->host.empty() || !url->username.empty() || !url->password.empty())
        return std::nullopt;
    return url->serialize();
}

std::vector<LinkSpan> find_links(std::string_view text) {
    std::vector<LinkSpan> spans;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t token_start = at;
        if (mx::is_white_space(mx::next_code_point_or_replacement(text, at)))
            continue;
        // The first character is already taken, so the token is never empty, which `unwrap_token`
        // needs for `front()`. Looking ahead with `after` keeps the white space out of the token.
        while (at < text.size()) {
            std::size_t after = at;
            if (mx::is_white_space(mx::next_code_point_or_replacement(text, after)))
                break;
            at = after;
        }
        const std::string_view token = text.substr(token_start, at - token_start);
        const auto [offset, length] = unwrap_token(token);
        const std::string_view candidate = token.substr(offset, length);
        if (auto address = parse_link_candidate(candidate)) {
            const std::uint64_t start = token_start + offset;
            spans.push_back(LinkSpan{std::move(*address), start, start + candidate.size()});
        }
    }
    return spans;
}

std::vector<LinkInstance> make_link_instances(const RowIdentity& owner, std::string_view text,
                                              const std::vector<LinkSpan>& spans) {
    std::vector<LinkInstance> instances;
    instances.reserve(spans.size());
    for (const auto& span : spans)
        instances.push_back(LinkInstance{owner, std::string(text), span.address,
                                         next_link_instance_id(), span.start, span.end});
    return instances;
}

std::vector<LinkInstance> row_link_instances(LinkRegistry& registry, const RowIdentity& owner,
                                             std::string_view text) {
    auto it = registry.find(owner);
    // An entry's instances all come from one text, so the first speaks for them. Unchanged text
    // keeps its IDs from call to call; changed text gets new ones, which ends the validity of
    // links captured before.
    if (it != registry.end() && !it->second.empty() && it->second.front().text == text)
        return it->second;
    const auto spans = find_links(text);
    // A row without links keeps no entry: the registry's pruning drops empty ones anyway, and
    // an entry made again on every frame only to go again costs more than the search.
    if (spans.empty()) {
        registry.erase(owner);
        return {};
    }
    auto instances = make_link_instances(owner, text, spans);
    registry.insert_or_assign(owner, instances);
    return instances;
}

// Compares IDs only, within the owner's entry. A miss leaves the registry as it was.
bool link_is_registered(LinkRegistry& registry, const LinkInstance& link) {
    const auto it = registry.find(link.owner);
    if (it == registry.end())
        return false;
    const bool found = std::any_of(it->second.begin(), it->second.end(),
                                   [&](const LinkInstance& held) { return held.id == link.id; });
    if (!found)
        return false;
    std::erase_if(registry, [&](const auto& entry) { return entry.first != link.owner; });
    return true;
}

// Replaces a confirmation that is still open. The copy captured from the old one then carries an
// outdated ID and can neither cancel nor confirm the new one.
bool request_link_confirmation(std::optional<LinkConfirmation>& cell, const LinkInstance& link) {
    cell = LinkConfirmation{
        link, domain::next_or_exhausted(link_confirmation_ids, "link confirmation IDs")};
    return true;
}

bool cancel_link_confirmation(std::optional<LinkConfirmation>& cell,
                              const LinkConfirmation& captured, LinkRegistry& registry) {
    if (!captured_is_current(cell, captured, registry))
        return false;
    cell.reset();
    return true;
}

std::optional<std::string> confirm_link(std::optional<LinkConfirmation>& cell,
                                        const LinkConfirmation& captured, LinkRegistry& registry) {
    if (!captured_is_current(cell, captured, registry))
        return std::nullopt;
    // The address is copied out before the reset destroys it. With the cell empty, confirming the
    // same capture again answers nothing.
    std::string address = cell->link.address;
    cell.reset();
    return address;
}

bool take_link_request(std::optional<LinkInstance>& menu, LinkRegistry& registry,
                       std::optional<LinkConfirmation>& cell) {
    std::optional<LinkInstance> link = std::move(menu);
    // An optional that was moved from still holds a value, so the menu is emptied explicitly. The
    // request is used up even if the link turns out to be no longer registered.
    menu.reset();
    if (!link || !link_is_registered(registry, *link))
        return false;
    return request_link_confirmation(cell, *link);
}

} // namespace pomeli
