// The zeroing buffer: contents, bounds, and that every way out wipes the storage.
#include "matrix-client/src/core/secret_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace pomeli::mx {
namespace {

// Holds for an empty range too, so a size of zero passes without reading anything.
bool all_zero(const std::uint8_t* data, std::size_t size) {
    return std::all_of(data, data + size, [](std::uint8_t b) { return b == 0; });
}

TEST(SecretBuffer, HoldsWhatWasAppendedWithinItsCapacity) {
    // The two words fill the eight bytes exactly. The ninth is refused whole, and the contents
    // stay as they were.
    SecretBuffer buffer(8);
    EXPECT_TRUE(buffer.append(std::string_view("pass")));
    EXPECT_TRUE(buffer.append(std::string_view("word")));
    EXPECT_FALSE(buffer.append(std::string_view("!"))) << "growing would leave a copy behind";
    EXPECT_EQ(buffer.view(), "password");
}

TEST(SecretBuffer, ClearWipesTheWholeCapacity) {
    SecretBuffer buffer = SecretBuffer::copy_of(std::string_view("correct horse"));
    // Taken before the wipe so the old bytes can be inspected afterwards. This relies on clear()
    // keeping the allocation instead of freeing it.
    const std::uint8_t* storage = buffer.data();
    // Shrinking to 3 leaves the other ten of the 13 bytes beyond the size. A clear() that wiped
    // only the current size would miss them.
    buffer.resize(3);
    buffer.clear();
    EXPECT_TRUE(buffer.empty());
    EXPECT_TRUE(all_zero(storage, buffer.capacity()));
}

TEST(SecretBuffer, MoveLeavesTheSourceWithoutStorage) {
    SecretBuffer first = SecretBuffer::copy_of(std::string_view("first secret"));
    SecretBuffer moved(std::move(first));
    EXPECT_EQ(moved.view(), "first secret");
    EXPECT_EQ(first.size(), 0u); // the moved-from state is what this checks
    EXPECT_EQ(first.data(), nullptr);

    SecretBuffer other = SecretBuffer::copy_of(std::string_view("other"));
    // The target already holds a secret here, so this covers replacing contents as well as taking
    // over storage.
    other = std::move(moved);
    EXPECT_EQ(other.view(), "first secret");
    EXPECT_EQ(moved.data(), nullptr);
}

TEST(SecretBuffer, TakeWipesTheSourceString) {
    std::string typed = "a passphrase of some length";
    // Pointer and capacity are noted first because take() empties the string. The check then
    // covers the string's whole capacity, not just its 27 characters.
    const char* storage = typed.data();
    const std::size_t capacity = typed.capacity();
    SecretBuffer secret = SecretBuffer::take(std::move(typed));
    EXPECT_EQ(secret.view(), "a passphrase of some length");
    EXPECT_TRUE(typed.empty());
    EXPECT_TRUE(std::all_of(storage, storage + capacity, [](char c) { return c == 0; }));
}

TEST(SecretBuffer, EqualsComparesContents) {
    EXPECT_TRUE(SecretBuffer::copy_of(std::string_view("abc"))
                    .equals(SecretBuffer::copy_of(std::string_view("abc"))));
    EXPECT_FALSE(SecretBuffer::copy_of(std::string_view("abc"))
                     .equals(SecretBuffer::copy_of(std::string_view("abd"))));
    // One value is a prefix of the other, so comparing only the shorter length would wrongly call
    // them equal.
    EXPECT_FALSE(SecretBuffer::copy_of(std::string_view("abc"))
                     .equals(SecretBuffer::copy_of(std::string_view("ab"))));
}

} // namespace
} // namespace pomeli::mx
