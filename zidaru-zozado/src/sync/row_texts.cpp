// Member names, state-change sentences and attachment names for timeline rows.
#include "zidaru-zozado/src/sync/row_texts.hpp"

#include "matrix-client/src/core/characters.hpp"
#include "matrix-client/src/core/utf8.hpp"
#include "matrix-client/src/rooms/room_info.hpp"

#include <algorithm>
#include <initializer_list>

namespace pomeli::engine {
namespace {

// Builds the short texts a timeline row shows besides its message. Names are trimmed and, where a
// display name adds nothing, derived from the user ID; state changes pick an Italian sentence by
// variant alternative and fill its marks with names the caller has already chosen; attachment
// names are cleaned and cut. Lengths are counted in code points, so a cut never splits a UTF-8
// sequence. The functions share no mutable state and return owned strings, though they work on
// views inside.
constexpr std::string_view someone = "Un utente";
// A display name equal to this in any ASCII case counts as no name at all.
constexpr std::string_view unknown_user = "unknown user";
constexpr std::string_view no_attachment_name = "allegato";
constexpr std::string_view ellipsis = "\u2026";
// Counts the ellipsis too: a longer name keeps 23 characters and gets the mark as its 24th.
constexpr std::size_t derived_name_limit = 24;
constexpr std::size_t attachment_name_limit = 120;

// Texts of the state rows; `{}` stands for the names and values in the order given.
constexpr std::string_view created_text = "{} ha creato questa stanza.";
constexpr std::string_view invited_text = "{} ha invitato {}";
constexpr std::string_view joined_text = "{} è entrato/a nella stanza";
constexpr std::string_view left_text = "{} è uscito/a dalla stanza";
constexpr std::string_view banned_text = "{} ha bandito {}";
constexpr std::string_view unbanned_text = "{} ha revocato il ban a {}";
constexpr std::string_view kicked_text = "{} ha rimosso {} dalla stanza";
constexpr std::string_view direct_created_text = "{} ha avviato questa conversazione diretta.";
constexpr std::string_view invitation_rejected_text = "{} ha rifiutato l'invito";
constexpr std::string_view invitation_revoked_text = "{} ha revocato l'invito a {}";
constexpr std::string_view name_removed_text = "{} ha rimosso il nome della stanza";
constexpr std::string_view name_set_text = "{} ha cambiato il nome della stanza in «{}»";
constexpr std::string_view topic_removed_text = "{} ha rimosso l'argomento della stanza";
constexpr std::string_view topic_set_text = "{} ha cambiato l'argomento della stanza in «{}»";
constexpr std::string_view room_avatar_text = "{} ha cambiato l'avatar della stanza";
constexpr std::string_view display_name_removed_text = "{} ha rimosso il nome visualizzato";
constexpr std::string_view display_name_set_text = "{} ha impostato il nome {}";
// The first mark takes the old name here, not the member's current one.
constexpr std::string_view display_name_changed_text = "{} ha cambiato il nome in {}";
constexpr std::string_view member_avatar_text = "{} ha cambiato l'avatar";

// Gathers the lambdas' call operators into one visitor, so std::visit picks by the alternative's
// type; C++20 deduces F without a guide.
template <class... F> struct overloaded : F... { using F::operator()...; };

// Puts the values in place of the text's `{}` marks, in order.
std::string fill(std::string_view text, std::initializer_list<std::string_view> values) {
    // One pass over the text, never over inserted values, so a member named "{}" is shown as such.
    // With "Anna" and "Bo", "{} ha invitato {}" gives "Anna ha invitato Bo". Marks left over once
    // the values run out stay in the text; surplus values are ignored.
    std::string out;
    auto value = values.begin();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.substr(i, 2) == "{}" && value != values.end()) {
            out.append(*value++);
            // Skips the opening brace; the loop's own increment skips the closing one.
            ++i;
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

// The first `limit` characters of a text, and whether it had more.
std::pair<std::string_view, bool> first_characters(std::string_view text, std::size_t limit) {
    // The limit is tested only while text remains, so exactly 24 characters at limit 24 come back
    // whole with false, and a 25th gives the first 24 with true. The result views the caller's
    // text and must not outlive it.
    std::size_t i = 0;
    for (std::size_t count = 0; i < text.size(); ++count) {
        if (count == limit)
            return {text.substr(0, i), true};
        (void)mx::next_code_point_or_replacement(text, i);
    }
    return {text, false};
}

} // namespace

MemberProfile member_profile_of(std::string_view user_id,
                                const std::optional<mx::RoomMember>& member) {
    MemberProfile profile{std::string(user_id), std::nullopt, std::nullopt};
    if (!member)
        return profile;
    if (member->display_name) {
        // Works on a copy, because the ID is appended before trimming and the trimmed view points
        // into this string.
        std::string name = *member->display_name;
        if (member->display_name_ambiguous)
            name += " (" + member->user_id + ")";
        const std::string_view trimmed = mx::trim_white_space(name);
        if (!trimmed.empty())
            profile.display_name = std::string(trimmed);
    }
    // Taken over even when the display name was missing or blank.
    profile.avatar_url = member->avatar_url;
    return profile;
}

std::string member_display_name(const std::optional<std::string>& display_name,
                                std::string_view user_id) {
    const std::string_view id = mx::trim_white_space(user_id);
    if (display_name) {
        // A name that merely repeats the ID or is the placeholder falls through to the localpart.
        // A name that passes is returned at full length; only derived ones are shortened.
        const std::string_view name = mx::trim_white_space(*display_name);
        if (!name.empty() && !mx::equals_ascii_ignoring_case(name, id) &&
            !mx::equals_ascii_ignoring_case(name, unknown_user))
            return std::string(name);
    }
    // For "@anna:server" this leaves "anna:server", and the next line "anna". The min turns npos,
    // from an ID that is empty or all "@", into the size, since substr throws beyond the end.
    std::string_view derived = id.substr(std::min(id.find_first_not_of('@'), id.size()));
    derived = derived.substr(0, derived.find(':'));
    // An ID such as "@:server" has no localpart, so the whole ID stands in.
    if (derived.empty())
        derived = id;
    // Reached only when the ID itself is blank.
    if (derived.empty())
        return std::string(someone);
    // Asks first whether the name fits, so one of exactly 24 characters keeps its last instead of
    // losing it to the ellipsis.
    const auto [head, longer] = first_characters(derived, derived_name_limit);
    if (!longer)
        return std::string(derived);
    const auto [shortened, _] = first_characters(derived, derived_name_limit - 1);
    return std::string(shortened) + std::string(ellipsis);
}

std::string state_event_summary(const StateChange& change, std::string_view actor,
                                std::string_view subject) {
    namespace sc = state_change;
    // There is no catch-all lambda, so a new alternative in StateChange won't compile until it
    // gets its sentence here. The order of the values must match the marks of the chosen text.
    return std::visit(
        overloaded{
            [&](const sc::Created&) { return fill(created_text, {actor}); },
            [&](const sc::Invited&) {
                return fill(invited_text, {actor, subject});
            },
            [&](const sc::Joined&) { return fill(joined_text, {subject}); },
            [&](const sc::Left&) { return fill(left_text, {subject}); },
            [&](const sc::Banned&) {
                return fill(banned_text, {actor, subject});
            },
            [&](const sc::Unbanned&) {
                return fill(unbanned_text, {actor, subject});
            },
            [&](const sc::Kicked&) {
                return fill(kicked_text, {actor, subject});
            },
            [&](const sc::DirectCreated&) { return fill(direct_created_text, {actor}); },
            [&](const sc::InvitationRejected&) {
                return fill(invitation_rejected_text, {subject});
            },
            [&](const sc::InvitationRevoked&) {
                return fill(invitation_revoked_text, {actor, subject});
            },
            [&](const sc::RoomName& c) {
                return c.name.empty() ? fill(name_removed_text, {actor})
                                      : fill(name_set_text, {actor, c.name});
            },
            [&](const sc::Topic& c) {
                return c.topic.empty() ? fill(topic_removed_text, {actor})
                                       : fill(topic_set_text, {actor, c.topic});
            },
            [&](const sc::RoomAvatar&) { return fill(room_avatar_text, {actor}); },
            [&](const sc::DisplayName& c) {
                // The missing new name is tested first, so a change with neither name reads as a
                // removal, and both optionals are set by the time the last line dereferences them.
                if (!c.new_name)
                    return fill(display_name_removed_text, {subject});
                if (!c.old_name)
                    return fill(display_name_set_text, {subject, *c.new_name});
                return fill(display_name_changed_text, {*c.old_name, *c.new_name});
            },
            [&](const sc::MemberAvatar&) { return fill(member_avatar_text, {subject}); },
        },
        change);
}

std::string attachment_display_name(std::string_view name) {
    // Cuts after the last separator of either kind: "C:\docs\a.pdf" becomes "a.pdf", while "foto/"
    // leaves nothing and ends as the fallback name.
    if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos)
        name = name.substr(slash + 1);
    std::string kept;
    kept.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        // Remembers where the character began, because decoding moves i past it; the two together
        // give its original bytes.
        const std::size_t at = i;
        const char32_t c = mx::next_code_point_or_replacement(name, i);
        // Drops the C0 controls, DEL and the C1 controls, so a tab or line break vanishes without
        // leaving a space.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
            continue;
        if (c == mx::replacement_character && name.substr(at, i - at) != "\uFFFD")
            kept += "\uFFFD"; // a broken sequence never reaches a file name as raw bytes
        else
            kept.append(name.substr(at, i - at));
    }
    // Runs after the controls are gone, so one placed before a dot can't shield it: a control
    // followed by ".profile" still gives "profile". A name of only dots and spaces becomes empty.
    const std::string_view rest =
        std::string_view(kept).substr(std::min(kept.find_first_not_of(". "), kept.size()));
    // Cuts without an ellipsis, so an extension beyond the 120th character is lost.
    const auto [head, _] = first_characters(rest, attachment_name_limit);
    if (head.empty())
        return std::string(no_attachment_name);
    return std::string(head);
}

} // namespace pomeli::engine
