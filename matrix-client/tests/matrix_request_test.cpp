// Building client-server API URLs: the homeserver's own path kept, every segment and query
// value encoded so that no value can change the URL's shape.
#include "matrix-client/src/http/matrix_request.hpp"

#include <gtest/gtest.h>

namespace pomeli::mx {
namespace {

// Compares whole URLs built by api_url from a parsed base, a list of path segments and optional
// query pairs. The inputs carry characters that would otherwise split a segment, start a query or
// climb a directory.
TEST(ApiUrl, JoinsEncodedSegmentsUnderTheHomeserversPath) {
    const auto root = parse_url("https://example.org/");
    const auto nested = parse_url("https://example.org:8448/matrix/");
    ASSERT_TRUE(root && nested);
    // The slashes in this ID become %2F, so the whole ID stays one segment and its ".." may remain
    // as it is.
    const auto user = UserId::parse("@alice/../x:example.org");
    const auto alias = RoomAlias::parse("#caf\xC3\xA9?#:example.org");
    ASSERT_TRUE(user && alias);

    EXPECT_EQ(api_url(*root, {"_matrix", "client", "versions"}),
              "https://example.org/_matrix/client/versions");
    EXPECT_EQ(api_url(*nested, {"_matrix", "client", "v3", "profile", *user}),
              "https://example.org:8448/matrix/_matrix/client/v3/profile/"
              "%40alice%2F..%2Fx%3Aexample.org");
    EXPECT_EQ(api_url(*root, {"_matrix", "client", "v3", "directory", "room", *alias}),
              "https://example.org/_matrix/client/v3/directory/room/"
              "%23caf%C3%A9%3F%23%3Aexample.org");
    // Dots need no encoding by themselves, so a segment made of nothing else is the special case.
    // The empty last segment still adds its slash.
    EXPECT_EQ(api_url(*root, {"_matrix", "client", "v3", "sendToDevice", PathSegment::text(".."),
                              PathSegment::text("")}),
              "https://example.org/_matrix/client/v3/sendToDevice/%2E%2E/")
        << "a segment of dots must not climb out of its endpoint";
    // Names are encoded like values: "a&b" turns into a%26b, and the pairs keep the order they
    // were given in.
    EXPECT_EQ(api_url(*root, {"_matrix", "client", "v3", "sync"},
                      {{"since", "s72594_4483_1934"}, {"filter", "{\"room\":{}}"}, {"a&b", "c=d"}}),
              "https://example.org/_matrix/client/v3/sync?since=s72594_4483_1934&"
              "filter=%7B%22room%22%3A%7B%7D%7D&a%26b=c%3Dd");
}

TEST(ApiUrl, DropsAnyQueryOrFragmentOfTheBase) {
    auto base = parse_url("https://example.org/");
    ASSERT_TRUE(base);
    // Both parts are set on the parsed URL directly; the result must hold only its origin, its
    // path and the new segment.
    base->query = "x=1";
    base->fragment = "top";
    EXPECT_EQ(api_url(*base, {"_matrix"}), "https://example.org/_matrix");
}

} // namespace
} // namespace pomeli::mx
