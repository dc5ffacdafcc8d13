// The stored text form of room keys.
#include "matrix-domain/src/room_key.hpp"

#include <gtest/gtest.h>

namespace pomeli::domain {
namespace {

TEST(RoomKey, TextFormRoundTrips) {
    const RoomKey key{"!abc:example.org", 42};
    EXPECT_EQ(room_key_text(key), "42|!abc:example.org");
    EXPECT_EQ(parse_room_key_text("42|!abc:example.org"), key);
}

TEST(RoomKey, MalformedTextsAreRefused) {
    for (const char* text :
         {"", "|!a:b", "42|", "42", "042|!a:b", "-1|!a:b", "x|!a:b", "18446744073709551616|!a:b"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_room_key_text(text));
    }
    // Only the first bar separates; room IDs never hold one, but the text must not be lost.
    EXPECT_EQ(parse_room_key_text("1|a|b")->room_id, "a|b");
}

} // namespace
} // namespace pomeli::domain
