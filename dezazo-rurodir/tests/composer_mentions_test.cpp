// Mention suggestions: the partial name after an "@", ranking members against it, the keys
// of the suggestion list, dismissal, and the chosen member's label going into the draft.
#include "dezazo-rurodir/src/composer/mentions.hpp"

#include "dezazo-rurodir/src/composer/composer_view.hpp"
#include "matrix-client/src/rooms/room_info.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pomeli::composer_view {
namespace {

// Leaves the avatar unset, so a failing comparison in these tests can come from the ID or the name
// alone.
RoomMember member(std::string user_id, std::string name) {
    return RoomMember{std::move(user_id), std::move(name), std::nullopt};
}

// Keeps the order of the input, so one comparison of the result checks which members came back and
// how they were ranked.
std::vector<std::string> names(const std::vector<RoomMember>& members) {
    std::vector<std::string> out;
    for (const auto& m : members)
        out.push_back(m.display_name);
    return out;
}

// The paste comes last because it leaves the caret after the text: with "ciao @an" the caret ends
// at byte 8, right behind the partial name. The editor has the focus and the view is online, so a
// suggestion list can open at once.
ComposerView composing_in_room(std::string_view text, std::vector<RoomMember> members) {
    ComposerView view = create_composer_view(RoomKey{"!a:example.org", 1}, default_palette(), true);
    focus_composer(view);
    set_composer_members(view, std::move(members));
    paste_composer_text(view, text);
    return view;
}

// Sets no modifier; the keys of the suggestion list are plain ones.
ComposerKey press(std::string name) {
    ComposerKey key;
    key.name = std::move(name);
    return key;
}

// Offsets are bytes, and the result holds the offset of the "@" and the text between it and the
// caret. For "ciao @an" with the caret at 8, the "@" is byte 5 and the query is bytes 6 and 7,
// "an". No value means that no list is to open.
TEST(MentionQuery, FindsTheAtAndPartialNameBeforeTheCaret) {
    struct Case {
        const char* name;
        std::string text;
        std::uint64_t caret;
        std::optional<MentionQuery> want;
    };
    // The cap counts the name without its "@": exactly mention_query_cap letters still give a
    // query, one letter more gives none.
    const std::string longest = "@" + std::string(mention_query_cap, 'a');
    const Case cases[] = {
        {"after a word and a space", "ciao @an", 8, MentionQuery{5, "an"}},
        {"glued to the word before", "ciao@an", 7, std::nullopt},
        {"at the draft's start", "@an", 3, MentionQuery{0, "an"}},
        {"right after the @", "ciao @", 6, MentionQuery{5, ""}},
        {"a lone @", "@", 1, MentionQuery{0, ""}},
        {"a space before the caret", "@an x", 5, std::nullopt},
        {"the caret before that space", "@an x", 3, MentionQuery{0, "an"}},
        {"the caret before the @", "ciao @an", 5, std::nullopt},
        {"a glued @ hides an earlier one", "@an@b", 5, std::nullopt},
        {"after an ideographic space", "x\u3000@a", 6, MentionQuery{4, "a"}},
        {"a no-break space ends the name", "@a\u00A0b", 5, std::nullopt},
        {"a query of 64 bytes", longest, longest.size(), MentionQuery{0, longest.substr(1)}},
        {"a query of 65 bytes", longest + "a", longest.size() + 1, std::nullopt},
        {"the caret inside a character", "@\u00E8", 2, std::nullopt},
        {"a draft without @", "ciao", 4, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mention_query(c.text, c.caret), c.want);
    }
}

TEST(MentionCandidates, RankPrefixesFirstThenNamesInAnyCase) {
    // Each member stands for one way to match "an": Giovanna has it inside the name, Zed only at
    // the start of the user ID, and Bob nowhere. The two spellings of Anna show how ties are
    // ordered.
    const std::vector<RoomMember> members = {
        member("@bob:example.org", "Bob"),     member("@g:example.org", "Giovanna"),
        member("@anselmo:example.org", "Zed"), member("@a2:example.org", "anna"),
        member("@a1:example.org", "Anna"),     member("@c:example.org", "@Ann"),
    };
    // A lower rank is listed earlier: 0 for a match at the start, 1 for one further in, and no
    // value drops the member. That is why Zed, at 0, comes before Giovanna, at 1, although "g"
    // sorts before "z".
    EXPECT_EQ(mention_rank("an", members[0]), std::nullopt);
    EXPECT_EQ(mention_rank("an", members[1]), 1);
    EXPECT_EQ(mention_rank("an", members[2]), 0) << "the user ID after its @";
    // An empty query starts every name, so a freshly typed "@" already has members to offer.
    EXPECT_EQ(mention_rank("", members[0]), 0);
    // Sorted on the whole lower-cased name, its "@" included; names equal but for case keep
    // the room's order.
    EXPECT_EQ(names(filter_mention_candidates(members, "AN")),
              (std::vector<std::string>{"@Ann", "anna", "Anna", "Zed", "Giovanna"}));
}

TEST(MentionCandidates, CaseFoldingCoversLettersBeyondAscii) {
    // The query is a small accented letter with a capital V, the name a capital accented letter
    // with a small v. They meet only if both sides are folded, and not just in their ASCII
    // letters.
    const std::vector<RoomMember> members = {member("@e:example.org", "\u00C8va"),
                                             member("@o:example.org", "Ottavio")};
    EXPECT_EQ(names(filter_mention_candidates(members, "\u00E8V")),
              (std::vector<std::string>{"\u00C8va"}));
}

TEST(MentionCandidates, AMemberWithoutANameIsOfferedByItsUserId) {
    // A name that was never set and one that is an empty string are different values here, yet
    // both must fall back to the user ID; otherwise the list would show a blank row.
    mx::RoomMember unnamed;
    unnamed.user_id = "@zoe:example.org";
    mx::RoomMember blank = unnamed;
    blank.display_name = "";
    mx::RoomMember named = unnamed;
    named.display_name = "Zoe";
    named.avatar_url = "mxc://example.org/z";
    EXPECT_EQ(room_member_of(unnamed).display_name, "@zoe:example.org");
    EXPECT_EQ(room_member_of(blank).display_name, "@zoe:example.org");
    EXPECT_EQ(room_member_of(named),
              (RoomMember{"@zoe:example.org", "Zoe", "mxc://example.org/z"}));
}

TEST(MentionCandidates, AtMostSixAndAnEmptyQueryOrdersEveryoneByName) {
    std::vector<RoomMember> members;
    // The names arrive in reverse order and alternate in case. A plain byte sort would put the
    // capitals B, D and F first, and cutting to six before sorting would keep "g", which must be
    // the one to go.
    for (const char* name : {"g", "F", "e", "D", "c", "B", "a"})
        members.push_back(member(std::string("@") + name + ":example.org", name));
    EXPECT_EQ(names(filter_mention_candidates(members, "")),
              (std::vector<std::string>{"a", "B", "c", "D", "e", "F"}));
}

TEST(MentionSuggestions, OnlyForAnOnlineCaretOutsideACompositionAndSelection) {
    const std::vector<RoomMember> room = {member("@anna:example.org", "Anna")};
    ComposerView view = composing_in_room("ciao @an", room);
    EXPECT_EQ(mention_suggestions(view).size(), 1u);

    // The true extends the selection: the caret goes from byte 8 back to 5, leaving "@an"
    // selected.
    move_cursor(view, 5, true);
    EXPECT_TRUE(mention_suggestions(view).empty()) << "a selection";

    ComposerView composing = composing_in_room("ciao @a", room);
    // The draft now reads "ciao @an", as in the first view, but its "n" is still marked by the
    // input method, and that alone closes the list.
    replace_and_mark_text_in_range(composing, std::nullopt, "n", std::nullopt);
    EXPECT_TRUE(mention_suggestions(composing).empty());

    ComposerView offline = composing_in_room("ciao @an", room);
    offline.online = false;
    EXPECT_TRUE(mention_suggestions(offline).empty());
}

TEST(InsertMention, ReplacesTheQueryWithTheLabelAndASpace) {
    // "@Annette" is given second but is row 0, because the "@" of its name takes part in the sort
    // and comes before letters.
    ComposerView view = composing_in_room(
        "ciao @an", {member("@anna:example.org", "Anna"), member("@x:example.org", "@Annette")});
    // Two members match, so the rows are 0 and 1, and 2 lies just past them.
    insert_mention(view, 2);
    EXPECT_EQ(view.buffer.text, "ciao @an") << "no such row";

    // The edit replaces the query from its "@" on. A name that already starts with "@" gets no
    // second one, while "Anna" becomes "@Anna" further down.
    insert_mention(view, 0);
    EXPECT_EQ(view.buffer.text, "ciao @Annette ");
    paste_composer_text(view, "e @ann");
    ASSERT_EQ(names(mention_suggestions(view)), (std::vector<std::string>{"@Annette", "Anna"}));
    insert_mention(view, 1);
    EXPECT_EQ(view.buffer.text, "ciao @Annette e @Anna ");
    // "ciao @Annette " takes 14 bytes, "e " 2 and "@Anna " 6, so the caret stands at 22, behind
    // the added space.
    EXPECT_EQ(view.buffer.selection, (ComposerRange{22, 22}));
    // Each record pairs the user ID with the label as it stands in the draft, in the order of
    // insertion.
    EXPECT_EQ(view.mentions, (std::vector<Mention>{{"@x:example.org", "@Annette"},
                                                   {"@anna:example.org", "@Anna"}}));
    // The label went in as one edit.
    undo_composer(view.buffer);
    EXPECT_EQ(view.buffer.text, "ciao @Annette e @ann");

    // Removing a label's text leaves its record: the send path decides what still links.
    move_cursor(view, 0, false);
    // Extending from 0 to the end selects the whole draft, so a single backspace empties it.
    move_cursor(view, view.buffer.text.size(), true);
    (void)composer_key_down(view, press("backspace"));
    EXPECT_EQ(view.mentions.size(), 2u);
}

TEST(InsertMention, AtTheSizeCapRecordsNothingAndKeepsTheQuerySelected) {
    // The " @an" adds four bytes, which fills the draft to exactly the cap. Putting "@Anna " in
    // place of "@an" would need three bytes more, so the edit is refused.
    const std::string text = std::string(composer_text_cap - 4, 'x') + " @an";
    ComposerView view = composing_in_room(text, {member("@anna:example.org", "Anna")});
    insert_mention(view, 0);
    EXPECT_EQ(view.buffer.text, text);
    EXPECT_TRUE(view.mentions.empty());
    // The selection covers the last three bytes, "@an": the query stays selected although the
    // replacement was refused.
    EXPECT_EQ(view.buffer.selection, (ComposerRange{text.size() - 3, text.size()}));
}

TEST(MentionKeys, MoveTheHighlightWithWrapAndInsertIt) {
    const std::vector<RoomMember> room = {member("@a:example.org", "Anna"),
                                          member("@b:example.org", "Anselmo"),
                                          member("@c:example.org", "Antonio")};
    ComposerView view = composing_in_room("@an", room);
    // A highlight past the list, as when the matches shrink, is first pulled back to the last row.
    // Here 5 becomes 2 of the rows 0 to 2, and "down" then wraps it to 0.
    view.mention_selected = 5;
    EXPECT_TRUE(composer_key_down(view, press("down")).handled);
    EXPECT_EQ(view.mention_selected, 0u);
    EXPECT_TRUE(composer_key_down(view, press("up")).handled);
    EXPECT_EQ(view.mention_selected, 2u);
    EXPECT_TRUE(composer_key_down(view, press("up")).handled);
    EXPECT_EQ(view.mention_selected, 1u);

    // Enter applies the same correction before it chooses, so 5 picks row 2, Antonio, and the
    // highlight starts at 0 for the next list.
    view.mention_selected = 5;
    EXPECT_TRUE(composer_key_down(view, press("enter")).handled);
    EXPECT_EQ(view.buffer.text, "@Antonio ");
    EXPECT_EQ(view.mention_selected, 0u);

    ComposerView tabbed = composing_in_room("@an", room);
    (void)composer_key_down(tabbed, press("down"));
    EXPECT_TRUE(composer_key_down(tabbed, press("tab")).handled);
    EXPECT_EQ(tabbed.buffer.text, "@Anselmo ");
    EXPECT_EQ(tabbed.focus, ComposerFocus::editor) << "tab chose, it did not move on";

    // Any other key first brings the highlight back onto the list, then edits.
    ComposerView other = composing_in_room("@an", room);
    // From 7 the highlight returns to row 2, and the same key press still moves the caret from 3
    // to 2.
    other.mention_selected = 7;
    EXPECT_TRUE(composer_key_down(other, press("left")).handled);
    EXPECT_EQ(other.mention_selected, 2u);
    EXPECT_EQ(other.cursor, 2u);
}

TEST(MentionKeys, EscapeHidesTheListUntilAnotherAt) {
    ComposerView view = composing_in_room("ciao @a", {member("@anna:example.org", "Anna")});
    EXPECT_TRUE(composer_key_down(view, press("escape")).handled);
    // The dismissal is remembered as the byte offset of the "@", so typing more of the same name
    // keeps the list hidden.
    EXPECT_EQ(view.dismissed_mention, 5u);
    EXPECT_TRUE(mention_suggestions(view).empty());
    // Enter sends now rather than choosing a row nobody sees.
    paste_composer_text(view, "n");
    EXPECT_TRUE(mention_suggestions(view).empty());
    EXPECT_EQ(view.dismissed_mention, 5u);

    // The new "@" is byte 9 of "ciao @an @". It no longer matches the remembered 5, so the
    // dismissal is cleared and the empty query offers Anna.
    paste_composer_text(view, " @");
    EXPECT_FALSE(view.dismissed_mention);
    EXPECT_EQ(mention_suggestions(view).size(), 1u);

    // Deleting the dismissed "@" forgets the dismissal too.
    ComposerView deleted = composing_in_room("@a", {member("@anna:example.org", "Anna")});
    (void)composer_key_down(deleted, press("escape"));
    (void)composer_key_down(deleted, press("backspace"));
    (void)composer_key_down(deleted, press("backspace"));
    EXPECT_FALSE(deleted.dismissed_mention);
    // The new "@" lands at offset 0, just where the dismissed one was. A dismissal that outlived
    // the deletion would hide this list as well.
    paste_composer_text(deleted, "@a");
    EXPECT_EQ(mention_suggestions(deleted).size(), 1u);
}

} // namespace
} // namespace pomeli::composer_view
