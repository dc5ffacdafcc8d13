// Mention suggestions: the "@" and partial name before the caret, the room members that match
// it best, and putting the chosen member's label into the draft as one piece.
#pragma once

#include "dezazo-rurodir/src/composer/room_member.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli::composer_view {

struct ComposerView;

// Longer partial names are no longer someone being mentioned but a word that happens to
// follow an "@".
inline constexpr std::size_t mention_query_cap = 64;
inline constexpr std::size_t mention_suggestion_cap = 6;

struct MentionQuery {
    std::uint64_t at = 0; // byte position of the "@"
    std::string query;    // the bytes between the "@" and the caret

    friend bool operator==(const MentionQuery&, const MentionQuery&) = default;
};

// The "@" that starts the draft or follows white space (mx::is_white_space), with only
// non-white-space between it and the caret.
std::optional<MentionQuery> mention_query(std::string_view text, std::uint64_t caret);

// 0 when the member's name or user ID (leading "@" removed, lower case) starts with `query`,
// 1 when it holds it further on; none when it does not match. `query` is already lower case.
std::optional<std::uint8_t> mention_rank(std::string_view query, const RoomMember& member);

// The best matches in rank order, then by lower-cased name, up to mention_suggestion_cap.
std::vector<RoomMember> filter_mention_candidates(const std::vector<RoomMember>& members,
                                                  std::string_view query);

// The rows the composer shows now: none offline, during a composition, with a selection, or
// for a dismissed "@".
std::vector<RoomMember> mention_suggestions(const ComposerView& view);

// Replaces the "@" and partial name with suggestion `index`'s label and a space, and records
// the mention.
void insert_mention(ComposerView& view, std::uint64_t index);

} // namespace pomeli::composer_view
