// Finding the partial name after an "@", ranking the room's members against it, and putting
// the chosen member's label into the draft.
#include "dezazo-rurodir/src/composer/mentions.hpp"

#include "dezazo-rurodir/src/composer/composer_view.hpp"
#include "dezazo-rurodir/src/room_list/sidebar.hpp"
#include "matrix-client/src/core/characters.hpp"
#include "matrix-client/src/core/utf8.hpp"

#include <algorithm>

namespace pomeli::composer_view {
namespace {

// A name or user ID as a query is matched against: leading "@" gone, lower case, so that
// "@an" and "an" find the same people.
std::string match_form(std::string_view text) {
    // `substr` would throw for the `npos` a name made only of "@" gives, so that case becomes an
    // empty string here. More than one leading "@" is dropped: "@@An" gives "an".
    const std::size_t first = text.find_first_not_of('@');
    return lower_text(first == std::string_view::npos ? std::string_view() : text.substr(first));
}

// `next_code_point_or_replacement` moves `i` past the character it reads, which is what ends the
// loop. Empty text passes, so a bare "@" already counts as a query.
bool all_non_white_space(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size())
        if (mx::is_white_space(mx::next_code_point_or_replacement(text, i)))
            return false;
    return true;
}

} // namespace

std::optional<MentionQuery> mention_query(std::string_view text, std::uint64_t caret) {
    // A caret at 0 has to leave here: `caret - 1` below would wrap around and search the whole
    // draft.
    if (!is_composer_boundary(text, caret) || caret == 0)
        return std::nullopt;
    // Only the nearest "@" counts. In "hi @an" with the caret at 6 it is found at 3 and the query
    // is "an"; in "@a@b" the second one is taken and then refused for following a letter, and the
    // first is not tried.
    const std::size_t at = text.rfind('@', caret - 1);
    if (at == std::string_view::npos)
        return std::nullopt;
    if (at > 0) {
        // White space can take several bytes, so step back to the start of the character before
        // decoding it.
        std::size_t before = mx::char_start(text, at - 1);
        if (!mx::is_white_space(mx::next_code_point_or_replacement(text, before)))
            return std::nullopt;
    }
    const std::string_view query = text.substr(at + 1, caret - at - 1);
    if (!all_non_white_space(query) || query.size() > mention_query_cap)
        return std::nullopt;
    return MentionQuery{at, std::string(query)};
}

std::optional<std::uint8_t> mention_rank(std::string_view query, const RoomMember& member) {
    const std::string name = match_form(member.display_name);
    const std::string id = match_form(member.user_id);
    // An empty query is a prefix of every name, so right after a bare "@" all members rank 0. For
    // "Anna", "an" ranks 0 and "nn" ranks 1.
    if (name.starts_with(query) || id.starts_with(query))
        return 0;
    if (name.find(query) != std::string::npos || id.find(query) != std::string::npos)
        return 1;
    return std::nullopt;
}

std::vector<RoomMember> filter_mention_candidates(const std::vector<RoomMember>& members,
                                                  std::string_view query) {
    const std::string lowered = lower_text(query);
    struct Ranked {
        std::uint8_t rank;
        std::string name;
        // Points into `members`, so only the members that make the final list are copied.
        const RoomMember* member;
    };
    std::vector<Ranked> ranked;
    for (const RoomMember& member : members)
        if (const auto rank = mention_rank(lowered, member))
            ranked.push_back(Ranked{*rank, lower_text(member.display_name), &member});
    // Stable, so members whose names differ only in case keep the room's order.
    std::ranges::stable_sort(ranked, [](const Ranked& a, const Ranked& b) {
        if (a.rank != b.rank)
            return a.rank < b.rank;
        return a.name < b.name;
    });
    std::vector<RoomMember> out;
    // The cap applies after the sort; stopping earlier would keep the room's first matches instead
    // of the best ones.
    for (const Ranked& r : ranked) {
        if (out.size() == mention_suggestion_cap)
            break;
        out.push_back(*r.member);
    }
    return out;
}

std::vector<RoomMember> mention_suggestions(const ComposerView& view) {
    const ComposerBuffer& buffer = view.buffer;
    if (!view.online || buffer.marked_range || buffer.selection.start != buffer.selection.end)
        return {};
    const auto query = mention_query(buffer.text, view.cursor);
    // A dismissal is compared by the position of the "@" alone, so typing more of the name after
    // it does not bring the rows back.
    if (!query || view.dismissed_mention == query->at)
        return {};
    return filter_mention_candidates(view.members, query->query);
}

void insert_mention(ComposerView& view, std::uint64_t index) {
    // Worked out again from the draft as it is now, so an index past the current rows changes
    // nothing.
    const std::vector<RoomMember> suggestions = mention_suggestions(view);
    if (index >= suggestions.size())
        return;
    const RoomMember& member = suggestions[index];
    const auto query = mention_query(view.buffer.text, view.cursor);
    if (!query)
        return;
    const std::string label =
        member.display_name.starts_with('@') ? member.display_name : "@" + member.display_name;
    // The selection has to come first, as the replacement is given no range of its own. With
    // "Anna" chosen in "hi @an", bytes 3 to 6 are selected and the draft becomes "hi @Anna ".
    select_composer_range(view.buffer, query->at, view.cursor);
    // The mention is recorded only if the text went in, and its label leaves out the trailing
    // space.
    if (replace_composer_range(view.buffer, std::nullopt, label + " "))
        view.mentions.push_back(Mention{member.user_id, label});
    bump_send_generation(view);
}

} // namespace pomeli::composer_view
