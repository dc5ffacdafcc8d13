// Finding links in texts, the address checks, link instances and the confirmation guard.
#include "dezazo-rurodir/src/timeline/links.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pomeli {
namespace {

// The two rows differ only in their second field, so the tests below can tell whether link
// instances are kept per row.
const RowIdentity row_a{RowKind::event, "$a", "!r:x", 1};
const RowIdentity row_b{RowKind::event, "$b", "!r:x", 1};

TEST(FindLinks, CandidatesAndRanges) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<LinkSpan> want;
    };
    // Offsets count bytes, not characters: the no-break space takes two, so the second link starts
    // at 17 + 2 = 19. Normalising never changes the range either: port 80 disappears from the
    // address, yet the span still covers the 29 bytes typed.
    const Case cases[] = {
        {"bare host gets a trailing slash, range as typed",
         "vai su https://example.org ora",
         {{"https://example.org/", 7, 26}}},
        {"parentheses and a comma", "(https://example.org/a),", {{"https://example.org/a", 1, 22}}},
        {"angle brackets", "<https://example.org>", {{"https://example.org/", 1, 20}}},
        {"square brackets and quotes",
         "[http://a.example] \"https://b.example/x\"!",
         {{"http://a.example/", 1, 17}, {"https://b.example/x", 20, 39}}},
        {"unwrapped full stop stays in the range",
         "https://example.org.",
         {{"https://example.org./", 0, 20}}},
        {"capital scheme and host", "HTTPS://EXAMPLE.ORG/P", {{"https://example.org/P", 0, 21}}},
        {"unmatched opener keeps the whole token", "(https://example.org", {}},
        {"other schemes", "ftp://example.org javascript:alert(1) mailto:a@b.c", {}},
        {"user name", "https://user@example.org", {}},
        {"empty authority", "https:///path", {}},
        {"no scheme separator", "example.org www.example.org", {}},
        {"split at unicode white space",
         "https://a.example\u00A0https://b.example\u3000x",
         {{"https://a.example/", 0, 17}, {"https://b.example/", 19, 36}}},
        {"line breaks separate",
         "Link demo: https://docs.example/docs?x=1&y=2\nNon apribile",
         {{"https://docs.example/docs?x=1&y=2", 11, 44}}},
        {"port and query normalised",
         "http://example.org:80/a?b=c#d",
         {{"http://example.org/a?b=c#d", 0, 29}}},
        {"only punctuation after the opener", "(,,,", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find_links(c.text), c.want);
    }
}

TEST(ParseLinkCandidate, RefusedCharacters) {
    // Refused are invisible and direction-changing characters, control characters, a backslash, a
    // space, a port above 65535, and a lone 0xC3, which opens a two-byte UTF-8 sequence that never
    // ends.
    const std::string refused[] = {
        "https://exa\u200Bmple.org",  "https://example.org/\u202Eevil",
        "https://example.org/\uFEFF", "https://example.org\\@evil.example",
        "https://example.org/\u2066", "https://example.org/\x7F",
        "https://example.org/\u0085", "https://example.org/\x01",
        "https://example.org/\xC3",   "https://example.org:99999/",
        "https://exa mple.org",
    };
    for (const auto& candidate : refused) {
        SCOPED_TRACE(candidate);
        EXPECT_FALSE(parse_link_candidate(candidate));
    }
    // Text that is already percent-encoded isn't encoded again, and a typed "è", the bytes C3 A8
    // in UTF-8, ends up as the same address.
    EXPECT_EQ(parse_link_candidate("https://example.org/caff%C3%A8"),
              "https://example.org/caff%C3%A8");
    EXPECT_EQ(parse_link_candidate("https://example.org/caffè"), "https://example.org/caff%C3%A8");
}

TEST(ParseLinkCandidate, LengthLimit) {
    const std::string head = "https://example.org/";
    // The filler brings the candidate to exactly the limit, which is still accepted; one more byte
    // is refused.
    const std::string at_limit = head + std::string(max_link_candidate - head.size(), 'a');
    EXPECT_TRUE(parse_link_candidate(at_limit));
    EXPECT_FALSE(parse_link_candidate(at_limit + "a"));
}

TEST(LinkInstances, ReusedWhileTheTextIsUnchanged) {
    LinkRegistry registry;
    const std::string text = "https://a.example e https://b.example";
    // Two links in one text get separate ids, and asking again with the same text returns equal
    // instances, so an instance held by a menu or dialog stays valid across repaints.
    const auto first = row_link_instances(registry, row_a, text);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_NE(first[0].id, first[1].id);
    EXPECT_EQ(row_link_instances(registry, row_a, text), first);

    // Another row with the same text has its own instances.
    const auto other = row_link_instances(registry, row_b, text);
    EXPECT_NE(other[0].id, first[0].id);

    // A changed text makes new ones.
    const auto changed = row_link_instances(registry, row_a, "https://c.example");
    ASSERT_EQ(changed.size(), 1u);
    // Ids keep rising across rows: the new one is above the last id given to the other row, so a
    // replaced link can't share its id with a newer one.
    EXPECT_GT(changed[0].id, other[1].id);

    // A row whose text lost its links keeps none of the old ones.
    EXPECT_TRUE(row_link_instances(registry, row_b, "niente").empty());
    // Finding no links also removes the row's entry, not just its contents.
    EXPECT_FALSE(registry.contains(row_b));
}

TEST(LinkInstances, AnActionKeepsOnlyTheActingRowsLinks) {
    LinkRegistry registry;
    const auto a = row_link_instances(registry, row_a, "https://a.example");
    const auto b = row_link_instances(registry, row_b, "https://b.example");
    auto stale = a[0];
    // This id was never handed out. The row and address are real, so only the id can cause the
    // refusal.
    stale.id += 1000;
    EXPECT_FALSE(link_is_registered(registry, stale));
    // A failed lookup must leave the registry as it was; the successful one below drops the other
    // rows, so the order of these checks matters.
    EXPECT_EQ(registry.size(), 2u);
    EXPECT_TRUE(link_is_registered(registry, a[0]));
    EXPECT_EQ(registry.size(), 1u);
    EXPECT_FALSE(link_is_registered(registry, b[0]));
}

TEST(LinkConfirmation, OnlyTheCurrentConfirmationActs) {
    LinkRegistry registry;
    const auto link = row_link_instances(registry, row_a, "https://a.example")[0];
    std::optional<LinkConfirmation> cell;
    ASSERT_TRUE(request_link_confirmation(cell, link));
    const LinkConfirmation older = *cell;
    // Asking again for the same link replaces the open confirmation with one that has a new id,
    // even though the link is identical.
    request_link_confirmation(cell, link);
    const LinkConfirmation current = *cell;
    EXPECT_NE(older.id, current.id);

    // An outdated confirmation can neither open nor close anything, and the current one stays in
    // place.
    EXPECT_FALSE(confirm_link(cell, older, registry));
    EXPECT_FALSE(cancel_link_confirmation(cell, older, registry));
    EXPECT_TRUE(cell);
    // Confirming returns the normalised address, with its trailing slash, and empties the cell, so
    // one confirmation opens the link at most once.
    EXPECT_EQ(confirm_link(cell, current, registry), "https://a.example/");
    EXPECT_FALSE(cell);

    request_link_confirmation(cell, link);
    const LinkConfirmation again = *cell;
    EXPECT_TRUE(cancel_link_confirmation(cell, again, registry));
    EXPECT_FALSE(cell);
    EXPECT_FALSE(confirm_link(cell, again, registry));
}

TEST(LinkConfirmation, ALinkOfADroppedRowOpensNothing) {
    LinkRegistry registry;
    const auto link = row_link_instances(registry, row_a, "https://a.example")[0];
    std::optional<LinkConfirmation> cell;
    request_link_confirmation(cell, link);
    const LinkConfirmation captured = *cell;
    registry.erase(row_a);
    EXPECT_FALSE(confirm_link(cell, captured, registry));
    // The refusal doesn't close the confirmation; it stays until it is cancelled or replaced.
    EXPECT_TRUE(cell);
}

TEST(LinkMenu, OpenAsksForConfirmationFirst) {
    LinkRegistry registry;
    const auto link = row_link_instances(registry, row_a, "https://a.example")[0];
    std::optional<LinkInstance> menu = link;
    std::optional<LinkConfirmation> cell;
    // Choosing to open only moves the link from the menu to a confirmation. The address itself
    // comes out of confirm_link, as the check further down shows.
    EXPECT_TRUE(take_link_request(menu, registry, cell));
    EXPECT_FALSE(menu);
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->link, link);
    EXPECT_EQ(confirm_link(cell, *cell, registry), "https://a.example/");

    EXPECT_FALSE(take_link_request(menu, registry, cell)); // no menu open
    menu = link;
    // With the registry emptied the menu's link is no longer known. The menu is still closed, but
    // no confirmation appears.
    registry.clear();
    EXPECT_FALSE(take_link_request(menu, registry, cell));
    EXPECT_FALSE(menu);
    EXPECT_FALSE(cell);
}

} // namespace
} // namespace pomeli
