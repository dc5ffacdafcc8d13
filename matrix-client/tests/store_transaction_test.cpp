// A write transaction on a real store file: what it wrote is there after its commit and gone
// when it was dropped, those who wrote through it hear how it ended, and one store's transaction
// is never taken for another's.
#include "matrix-client/src/store/crypto_store.hpp"
#include "matrix-client/src/store/state_store.hpp"
#include "matrix-client/src/store/store_set.hpp"

#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pomeli::mx {
namespace {

// The span borrows the characters of `text`, so they must outlive its use; the tests pass string
// literals, which always do.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string text_of(const SecretBuffer& buffer) {
    return {reinterpret_cast<const char*>(buffer.bytes().data()), buffer.bytes().size()};
}

class StoreTransactionTest : public ::testing::Test {
  protected:
    // Every call uses the same directory and secret, so a later open within one test reads what
    // the earlier one left on disk.
    StoreSet open() {
        auto stores = testing::run_awaitable(
            io, open_store_set(dir.path(), SecretBuffer::copy_of(std::string_view("secret")),
                               pool.get_executor()));
        EXPECT_TRUE(stores.has_value());
        return std::move(*stores);
    }

    std::optional<std::string> value(StateStore& store, std::string_view key) {
        auto got = store.get(key);
        EXPECT_TRUE(got.has_value());
        // The outer layer says whether the read worked, the inner one whether the key exists. A
        // failed read also yields nullopt, but the expectation above has already failed the test
        // by then.
        if (!got || !*got)
            return std::nullopt;
        return text_of(**got);
    }

    // Members are destroyed in reverse order, so the pool and the io context are gone before the
    // directory object is.
    testing::TempDir dir;
    boost::asio::io_context io;
    boost::asio::thread_pool pool{1};
};

TEST_F(StoreTransactionTest, CommittedWritesSurviveReopeningAndDroppedOnesLeaveNothing) {
    {
        auto stores = open();
        auto& state = *stores.state;
        // Declared ahead of both transactions because their callbacks hold a reference to it.
        std::vector<bool> heard;
        {
            auto kept = state.begin_transaction();
            ASSERT_TRUE(kept.has_value());
            kept->on_end([&](bool committed) { heard.push_back(committed); });
            // Writes go to the store itself, not through the transaction object; the open
            // transaction covers them.
            ASSERT_TRUE(state.put("kept", bytes_of("one")));
            ASSERT_TRUE(state.put_room_record("!kept:example.org", bytes_of("room one")));
            ASSERT_TRUE(kept->commit());
        }
        {
            auto dropped = state.begin_transaction();
            ASSERT_TRUE(dropped.has_value());
            dropped->on_end([&](bool committed) { heard.push_back(committed); });
            // One overwrite, one new key, one removal and one new record, so each kind of change
            // has to be undone when the scope ends without a commit.
            ASSERT_TRUE(state.put("kept", bytes_of("overwritten")));
            ASSERT_TRUE(state.put("dropped", bytes_of("two")));
            ASSERT_TRUE(state.remove_room_record("!kept:example.org"));
            ASSERT_TRUE(state.put_room_record("!dropped:example.org", bytes_of("room two")));
        }
        EXPECT_EQ(heard, (std::vector<bool>{true, false}));
        EXPECT_EQ(value(state, "kept"), "one");
        EXPECT_EQ(value(state, "dropped"), std::nullopt);
    }
    auto stores = open();
    EXPECT_EQ(value(*stores.state, "kept"), "one");
    EXPECT_EQ(value(*stores.state, "dropped"), std::nullopt);
    auto rooms = stores.state->load_room_records();
    ASSERT_TRUE(rooms.has_value());
    // A count of one proves both halves of the rollback: the removed record is back and the
    // dropped one never arrived.
    ASSERT_EQ(rooms->size(), 1u);
    EXPECT_EQ(text_of(rooms->front()), "room one");
}

TEST_F(StoreTransactionTest, OneOpenTransactionPerStoreAndEachKnowsItsOwnStore) {
    auto stores = open();
    auto first = stores.state->begin_transaction();
    ASSERT_TRUE(first.has_value());
    // A nested begin would fold its writes into the outer transaction unasked.
    EXPECT_FALSE(stores.state->begin_transaction().has_value());
    EXPECT_TRUE(stores.state->is_written_by(*first));
    EXPECT_FALSE(stores.crypto->is_written_by(*first));
    // This moves the transaction, not the optional around it, so `first` stays engaged and can
    // still be dereferenced below.
    auto moved = std::move(*first);
    EXPECT_FALSE(stores.state->is_written_by(*first));
    EXPECT_TRUE(stores.state->is_written_by(moved));
    ASSERT_TRUE(moved.commit());
    EXPECT_FALSE(stores.state->is_written_by(moved));
    EXPECT_FALSE(moved.commit().has_value());
    // The commit freed the store for a new transaction, even though `moved` is still alive.
    EXPECT_TRUE(stores.state->begin_transaction().has_value());
}

TEST_F(StoreTransactionTest, ATransactionOutlivingItsStoreEndsUncommitted) {
    std::vector<bool> heard;
    // Lives outside the block so that it outlasts the stores, and after `heard` so that its
    // callback never outlasts the vector.
    std::optional<StoreTransaction> left;
    {
        auto stores = open();
        auto transaction = stores.state->begin_transaction();
        ASSERT_TRUE(transaction.has_value());
        transaction->on_end([&](bool committed) { heard.push_back(committed); });
        ASSERT_TRUE(stores.state->put("written", bytes_of("late")));
        // Without this move the local transaction would be destroyed before `stores`, and the case
        // under test would not arise.
        left.emplace(std::move(*transaction));
    }
    EXPECT_FALSE(left->commit().has_value());
    // Destroying the transaction after its failed commit must not report a second ending: exactly
    // one false is expected.
    left.reset();
    EXPECT_EQ(heard, std::vector<bool>{false});
    auto stores = open();
    EXPECT_EQ(value(*stores.state, "written"), std::nullopt);
}

} // namespace
} // namespace pomeli::mx
