// The identifier grammars: what may reach a URL or a file name.
#include "matrix-client/src/core/identifiers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pomeli::mx {
namespace {

// One row of the tables below. The input is a std::string because some rows compute their length
// or contain a NUL byte; the name appears in the trace of a failing row, where the input itself
// might be unreadable.
struct Case {
    std::string_view name;
    std::string input;
    bool valid;
};

TEST(Identifiers, ServerNamesFollowTheGrammar) {
    // The length limit is 255 bytes, with a row on either side of it, and a port needs one to five
    // digits. The non-ASCII row is split into two literals because the "c" after \xBC is a hex
    // digit and would be read as part of the escape.
    const Case cases[] = {
        {"dns name", "example.org", true},
        {"with port", "example.org:8448", true},
        {"ipv4", "1.2.3.4", true},
        {"ipv4 with port", "1.2.3.4:1234", true},
        {"ipv6", "[1234:5678::abcd]", true},
        {"ipv6 with port", "[1234:5678::abcd]:5678", true},
        {"localhost", "localhost", true},
        {"empty", "", false},
        {"empty port", "example.org:", false},
        {"six-digit port", "example.org:123456", false},
        {"port with a letter", "example.org:80a", false},
        {"slash", "example.org/x", false},
        {"dot dot slash", "../../etc", false},
        {"underscore", "exa_mple.org", false},
        {"space", "exa mple.org", false},
        {"unclosed ipv6", "[::1", false},
        {"ipv6 with a letter past f", "[::g]", false},
        {"ipv6 then junk", "[::1]x", false},
        {"user info", "user@example.org", false},
        {"non-ascii",
         "b\xC3\xBC"
         "cher.de",
         false},
        {"too long", std::string(256, 'a'), false},
        {"longest", std::string(255, 'a'), true},
        // Names made of dots or with empty labels would be "." or ".." as a path segment.
        {"one dot", ".", false},
        {"two dots", "..", false},
        {"two dots with a port", "..:8448", false},
        {"empty label inside", "a..b", false},
        {"leading dot", ".example.org", false},
        {"trailing dot", "example.org.", false},
        {"only a port", ":8448", false},
        // What the grammar allows stays accepted.
        {"single-letter labels", "a.b.c", true},
        {"digit labels that are no ipv4", "1.2.3", true},
        {"hyphens in labels", "my-host.example-1.org", true},
        {"ipv6 with an embedded ipv4", "[::ffff:1.2.3.4]", true},
        {"capital letters", "Example.ORG", true},
    };
    // Each row goes through both the plain check and the parser, so the two cannot drift apart.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_server_name(c.input), c.valid);
        EXPECT_EQ(ServerName::parse(c.input).has_value(), c.valid);
    }
}

TEST(Identifiers, UserIds) {
    // The limit of 255 bytes covers the whole ID, sigil and server included: 1 for "@", 242 for
    // the localpart and 12 for ":example.org" make exactly 255, and one more "a" is refused. The
    // historical row shows that capitals and some punctuation are still accepted.
    const Case cases[] = {
        {"plain", "@alice:example.org", true},
        {"all modern characters", "@a-z.0_9=/+:example.org:8448", true},
        {"historical characters", "@Alice!~'*:example.org", true},
        {"no server", "@alice", false},
        {"empty localpart", "@:example.org", false},
        {"wrong sigil", "!alice:example.org", false},
        {"space in localpart", "@al ice:example.org", false},
        {"non-ascii localpart", "@\xC3\xA4:example.org", false},
        {"bad server", "@alice:exa mple.org", false},
        {"path in server", "@alice:example.org/../x", false},
        {"dot-dot server", "@a:..", false},
        {"server with an empty label", "@a:example..org", false},
        {"exactly 255 bytes", "@" + std::string(242, 'a') + ":example.org", true},
        {"256 bytes", "@" + std::string(243, 'a') + ":example.org", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UserId::parse(c.input).has_value(), c.valid);
    }
    // The ID has two colons. A localpart cannot contain one, so the split is at the first, and the
    // port stays with the server name.
    const auto id = UserId::parse("@alice:example.org:8448");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->localpart(), "alice");
    EXPECT_EQ(id->server_name(), "example.org:8448");
}

TEST(Identifiers, RoomAndEventIds) {
    // The server part is optional: without a colon the rest is taken as opaque, but once a server
    // is given it must be valid, so "!abc:.." is refused.
    const Case rooms[] = {
        {"older form", "!abcDEF123:example.org", true},
        {"hash form without server", "!31hneApxJ_1o-63DmFrpeqnkFfWppnzWso1JvH3ogLM", true},
        {"no opaque part", "!:example.org", false},
        {"bare sigil", "!", false},
        {"space", "!a b:example.org", false},
        {"bad server", "!abc:example.org/x", false},
        {"dot-dot server", "!abc:..", false},
        {"wrong sigil", "#abc:example.org", false},
    };
    for (const auto& c : rooms) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RoomId::parse(c.input).has_value(), c.valid);
    }
    // A slash is accepted, as standard base64 uses it, so a valid event ID can still hold a path
    // separator and must be encoded before it goes into a URL.
    const Case events[] = {
        {"older form", "$abc:example.org", true},
        {"standard base64", "$acR1l0raoZnm60CBwAVgqbZqoO/mYU81xysh1u7XcJk", true},
        {"url-safe base64", "$Rqnc-F-dvnEYJTyHq_iKxU2bZ1CI92-kuZq3a5lr5Zg", true},
        {"bare sigil", "$", false},
        {"control character", "$abc\n", false},
    };
    for (const auto& c : events) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EventId::parse(c.input).has_value(), c.valid);
    }
}

TEST(Identifiers, RoomAliases) {
    // Alias localparts are much freer than those of user IDs: spaces, "&" and non-ASCII text pass,
    // while NUL and broken UTF-8 do not. The NUL row gives its length, 18, because a string built
    // from the bare literal would end at "#ro" and be refused for its missing server instead.
    const Case cases[] = {
        {"plain", "#room:example.org", true},
        {"unicode localpart", "#caf\xC3\xA9 & co:example.org", true},
        {"no server", "#room", false},
        {"empty localpart", "#:example.org", false},
        {"nul", std::string("#ro\0om:example.org", 18), false},
        {"invalid utf-8", "#ro\xFFom:example.org", false},
        {"bad server", "#room:exa/mple.org", false},
        {"dot-dot server", "#a:..", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RoomAlias::parse(c.input).has_value(), c.valid);
    }
}

TEST(Identifiers, ContentUrisAreSafeAsPathsAndFileNames) {
    const Case cases[] = {
        {"plain", "mxc://example.org/SEsfnsuifSDFSSEF", true},
        {"dash and underscore", "mxc://example.org:8448/a-b_c", true},
        {"dot dot", "mxc://example.org/..", false},
        {"slash in media id", "mxc://example.org/a/b", false},
        {"dot in media id", "mxc://example.org/a.png", false},
        {"percent", "mxc://example.org/a%2F", false},
        {"no media id", "mxc://example.org/", false},
        {"no slash", "mxc://example.org", false},
        {"server with a slash", "mxc://../etc/passwd", false},
        {"dot-dot server", "mxc://../a", false},
        {"dot server", "mxc://./a", false},
        {"server with a trailing dot", "mxc://example.org./a", false},
        {"other scheme", "https://example.org/abc", false},
        {"capital scheme", "MXC://example.org/abc", false},
        {"overlong media id", "mxc://example.org/" + std::string(256, 'a'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ContentUri::parse(c.input).has_value(), c.valid);
    }
    // The port belongs to the server name, and the media ID comes back without the slash before
    // it.
    const auto uri = ContentUri::parse("mxc://example.org:8448/abc");
    ASSERT_TRUE(uri);
    EXPECT_EQ(uri->server_name(), "example.org:8448");
    EXPECT_EQ(uri->media_id(), "abc");
}

} // namespace
} // namespace pomeli::mx
