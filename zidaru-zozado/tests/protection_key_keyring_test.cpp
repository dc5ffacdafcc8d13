// Store protection keys against a real gnome-keyring-daemon on a private bus: storing, reading,
// deleting, locked collections, malformed items made by other tools, and the copy of keys left
// by the earlier program.
#include "zidaru-zozado/src/profile/keyring.hpp"
#include "zidaru-zozado/src/profile/protection_key.hpp"

#include "testing/temp_dir.hpp"
#include "zidaru-zozado/tests/support/keyring_probe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli::engine {
namespace {

namespace fs = std::filesystem;
using test::Attributes;
using test::KeyringProbe;
using test::LockedLogin;
using test::session_collection;

// Makes an ordinary string copy of the secret so that it can be compared and printed by the test
// macros.
std::string text_of(const mx::SecretBuffer& buffer) {
    return std::string(buffer.view());
}

// Written out here instead of taken from `keyring_attributes`, so a changed name or value there
// makes the searches below come up empty.
Attributes attributes_for(std::string_view application, const fs::path& dir) {
    return {{"application", std::string(application)},
            {"purpose", "sdk-protection-v1"},
            {"account-store", dir.string()}};
}

// The older way of filing, with `account-id` in place of `account-store`. A search by directory
// does not match such an item, nor the other way round, so each kind has its own delete call.
Attributes attributes_for(std::string_view application, std::uint64_t number) {
    return {{"application", std::string(application)},
            {"purpose", "sdk-protection-v1"},
            {"account-id", std::to_string(number)}};
}

// A number no other test of this program uses, so items filed by number never collide.
std::uint64_t fresh_account_number() {
    // Numbers, unlike the temporary paths, are not unique to a test by themselves. The counter is
    // raised before it is returned, so the first number is 1001.
    static std::uint64_t next = 1000;
    return ++next;
}

// Upper case on purpose: a read or a copy that changed the case of the digits would show up in the
// comparisons.
constexpr std::string_view upper_key =
    "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
constexpr std::string_view lower_key =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The account directory is never created on disk. The keyring calls use its path as an attribute
// value, so the name is enough.
class ProtectionKeys : public ::testing::Test {
  protected:
    testing::TempDir root;
    KeyringProbe probe;
    fs::path account = root / "account-1";
};

TEST_F(ProtectionKeys, ACreatedKeyIsStoredAsOurItemAndReadBack) {
    // Goes through the `ProtectionKeySource` interface, while most other tests call the free
    // functions directly.
    std::shared_ptr<ProtectionKeySource> source = std::make_shared<KeyringKeySource>();
    // The second argument is the deadline; `std::nullopt` sets none.
    auto created = source->create_key(account, std::nullopt);
    ASSERT_TRUE(created) << int(keyring_code(created.error()));
    ASSERT_EQ(created->size(), 64u);
    EXPECT_TRUE(std::all_of(created->view().begin(), created->view().end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    }));

    auto items = probe.find(attributes_for("pomeli", account));
    ASSERT_EQ(items.size(), 1u);
    // The slash keeps a collection whose name merely begins like the login collection's from
    // passing.
    EXPECT_TRUE(items[0].starts_with(probe.login() + "/"));
    // A Secret Service search also matches items carrying more attributes than were asked for, so
    // the whole set is compared to rule out extras.
    EXPECT_EQ(probe.attributes_of(items[0]), attributes_for("pomeli", account));
    EXPECT_EQ(probe.label_of(items[0]), "Pomeli SDK protection");
    const auto [secret, content_type] = probe.secret_of(items[0]);
    EXPECT_EQ(secret, text_of(*created));
    EXPECT_EQ(content_type, "text/plain");

    auto read = source->read_key(account, std::nullopt);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->equals(*created));
}

// A key that depended on nothing specific to the call would come out the same twice; each
// directory must get its own.
TEST_F(ProtectionKeys, TwoKeysForTwoDirectoriesDiffer) {
    auto first = create_protection_key(account);
    auto second = create_protection_key(root / "account-2");
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(first->equals(*second));
}

TEST_F(ProtectionKeys, AnExistingKeyIsNeverReplaced) {
    auto first = create_protection_key(account);
    ASSERT_TRUE(first);
    auto second = create_protection_key(account);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), KeyringFailure::item_exists);
    // Storing a given key is refused just like creating one. `lower_key` is offered so that an
    // overwrite would be noticed when the first key is read back below.
    auto stored = keyring_store(account, mx::SecretBuffer::copy_of(lower_key).bytes());
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), KeyringFailure::item_exists);

    auto read = read_current_protection_key(account);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->equals(*first));
    EXPECT_EQ(probe.find(attributes_for("pomeli", account)).size(), 1u);
}

TEST_F(ProtectionKeys, ReadingWithoutAnItemGivesNoItem) {
    // Nothing was stored for this path. `no_item` is kept apart from `locked` and `ambiguous`,
    // because only this answer means there is no key.
    auto read = read_current_protection_key(account);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), KeyringFailure::no_item);
}

TEST_F(ProtectionKeys, OnlyWellFormedSecretsAreKeys) {
    struct Case {
        std::string_view name;
        std::string secret;
        bool accepted;
    };
    // A key is exactly 64 hex digits of either case. `lower_key.substr(1)` has 63, so adding "g"
    // or a leading space brings the length back to 64 and leaves the character itself as the
    // fault.
    const Case cases[] = {
        {"upper-case digits are read as written", std::string(upper_key), true},
        {"lower-case digits", std::string(lower_key), true},
        {"63 digits", std::string(lower_key.substr(1)), false},
        {"65 digits", std::string(lower_key) + "0", false},
        {"64 characters that are not all digits", std::string(lower_key.substr(1)) + "g", false},
        {"64 digits with a space", " " + std::string(lower_key.substr(1)), false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A directory of its own for each case: two items under one path would be refused as
        // ambiguous whatever their secrets held.
        const fs::path dir = root / ("account-" + std::to_string(++n));
        // Added through the probe, as another tool would do it, so that malformed secrets reach
        // the keyring too.
        probe.add_item(probe.login(), attributes_for("pomeli", dir), c.secret);
        auto read = read_current_protection_key(dir);
        if (c.accepted) {
            ASSERT_TRUE(read);
            EXPECT_EQ(text_of(*read), c.secret);
        } else {
            ASSERT_FALSE(read);
            // An item is there but cannot be used, so the answer is not `no_item`, which would
            // read as an account without a key.
            EXPECT_EQ(read.error(), KeyringFailure::ambiguous);
        }
    }
}

TEST_F(ProtectionKeys, TwoItemsWithOurAttributesRefuseEveryLookUpAndStore) {
    ASSERT_TRUE(create_protection_key(account));
    // The duplicate goes into another collection, which shows that look-ups are not confined to
    // the login collection.
    probe.add_item(std::string(session_collection), attributes_for("pomeli", account), lower_key);

    auto read = read_current_protection_key(account);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), KeyringFailure::ambiguous);
    auto stored = keyring_store(account, mx::SecretBuffer::copy_of(lower_key).bytes());
    ASSERT_FALSE(stored);
    // A store needs no single clear match to refuse; one or more existing items are enough.
    EXPECT_EQ(stored.error(), KeyringFailure::item_exists);
}

TEST_F(ProtectionKeys, ItemsOfOtherApplicationsAndDirectoriesAreNotOurs) {
    // Same directory and purpose, but another application, so it must neither be read nor deleted
    // as ours.
    probe.add_item(probe.login(), attributes_for("yorv", account), lower_key);
    auto extra = attributes_for("pomeli", root / "account-2");
    extra["purpose"] = "something-else";
    probe.add_item(probe.login(), extra, lower_key);

    auto read = read_current_protection_key(account);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), KeyringFailure::no_item);
    // The application name is a parameter here, which is how keys of the earlier program are
    // reached.
    auto legacy = read_protection_key("yorv", account);
    ASSERT_TRUE(legacy);
    EXPECT_EQ(text_of(*legacy), lower_key);
    // Succeeds although no item of ours matches, and the other application's item must still be
    // there.
    ASSERT_TRUE(delete_keyring_items(account));
    EXPECT_EQ(probe.find(attributes_for("yorv", account)).size(), 1u);
}

TEST_F(ProtectionKeys, DeletingRemovesEveryUnlockedMatchAndNothingElse) {
    const auto number = fresh_account_number();
    ASSERT_TRUE(create_protection_key(account));
    probe.add_item(std::string(session_collection), attributes_for("pomeli", account), lower_key);
    probe.add_item(probe.login(), attributes_for("pomeli", number), lower_key);
    const fs::path other = root / "account-2";
    ASSERT_TRUE(create_protection_key(other));

    // Removes both items for this path, the one in the login collection and the one in the session
    // collection. The item filed by number and the other directory's item do not match.
    ASSERT_TRUE(delete_keyring_items(account));
    EXPECT_TRUE(probe.find(attributes_for("pomeli", account)).empty());
    EXPECT_EQ(probe.find(attributes_for("pomeli", number)).size(), 1u);
    EXPECT_EQ(probe.find(attributes_for("pomeli", other)).size(), 1u);

    ASSERT_TRUE(delete_keyring_items(number));
    EXPECT_TRUE(probe.find(attributes_for("pomeli", number)).empty());
    // Nothing left to delete is no failure.
    EXPECT_TRUE(delete_keyring_items(account));
    EXPECT_TRUE(delete_keyring_items(number));
}

TEST_F(ProtectionKeys, ALockedDefaultCollectionIsReportedAndNeverUnlocked) {
    // Stored while the collection is still open, so that reading and deleting under the lock have
    // an existing item to meet.
    const fs::path stored_before = root / "account-9";
    ASSERT_TRUE(create_protection_key(stored_before));
    {
        LockedLogin locked(probe);
        auto created = create_protection_key(account);
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error(), KeyringFailure::locked);

        auto read = read_current_protection_key(stored_before);
        ASSERT_FALSE(read);
        // The item is reported as locked, not as missing, so a caller can tell a key it cannot
        // reach now from one that does not exist.
        EXPECT_EQ(read.error(), KeyringFailure::locked);

        auto deleted = delete_keyring_items(stored_before);
        ASSERT_FALSE(deleted);
        EXPECT_EQ(deleted.error(), KeyringFailure::locked);
        // The calls above must fail without opening the collection themselves.
        EXPECT_TRUE(probe.locked(probe.login()));
    }
    // Looked up once the lock is gone, to make sure the refused creation left no item behind.
    EXPECT_TRUE(probe.find(attributes_for("pomeli", account)).empty());
    EXPECT_TRUE(read_current_protection_key(stored_before));
}

TEST_F(ProtectionKeys, OneLockedMatchKeepsEveryMatchFromDeletion) {
    probe.add_item(probe.login(), attributes_for("pomeli", account), lower_key);
    // This copy lies in the session collection, which stays unlocked, and could be deleted on its
    // own.
    probe.add_item(std::string(session_collection), attributes_for("pomeli", account), lower_key);
    {
        LockedLogin locked(probe);
        // All matches are checked for locks before the first is deleted. Otherwise the session
        // copy would go and the call would still fail, half done.
        auto deleted = delete_keyring_items(account);
        ASSERT_FALSE(deleted);
        EXPECT_EQ(deleted.error(), KeyringFailure::locked);
    }
    EXPECT_EQ(probe.find(attributes_for("pomeli", account)).size(), 2u);
}

TEST_F(ProtectionKeys, AFailedDeleteByNumberStillDeletesByPath) {
    // A sign-in that failed after storing its key: the store's key must go even when the
    // older items filed by number cannot be deleted, or the next sign-in into the same
    // directory would find an item and be refused for good.
    const auto number = fresh_account_number();
    // This item lies in the login collection, about to be locked, and the one filed by path in the
    // session collection. So the delete by number must fail while the delete by path can succeed.
    probe.add_item(probe.login(), attributes_for("pomeli", number), lower_key);
    probe.add_item(std::string(session_collection), attributes_for("pomeli", account), lower_key);
    {
        LockedLogin locked(probe);
        auto deleted = delete_account_keyring_items(number, account);
        ASSERT_FALSE(deleted);
        // The failure by number is still reported although the other half worked, so the caller
        // knows that older items remain.
        EXPECT_EQ(deleted.error(), KeyringFailure::locked);
        EXPECT_TRUE(probe.find(attributes_for("pomeli", account)).empty());
    }
    EXPECT_EQ(probe.find(attributes_for("pomeli", number)).size(), 1u);
    // Calling again after unlocking finishes the job; the half already done is no obstacle.
    ASSERT_TRUE(delete_account_keyring_items(number, account));
    EXPECT_TRUE(probe.find(attributes_for("pomeli", number)).empty());
    EXPECT_TRUE(create_protection_key(account));
}

TEST_F(ProtectionKeys, APathThatIsNotUtf8CannotBeAnAttribute) {
    // The byte 0xFF never occurs in valid UTF-8, and keyring attributes travel over D-Bus as
    // strings, which must be UTF-8. A Linux file name may hold such a byte all the same.
    const fs::path bad = root / "account-\xff";
    auto attributes = keyring_attributes("pomeli", bad);
    ASSERT_FALSE(attributes);
    EXPECT_EQ(attributes.error(), KeyringFailure::unusable);
    auto created = create_protection_key(bad);
    // Creation stops with the same failure as building the attributes, rather than storing under
    // an altered path.
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), KeyringFailure::unusable);

    // Filing by number involves no path, so it has no such failure.
    auto by_number = keyring_attributes("yorv", std::uint64_t{12});
    ASSERT_TRUE(by_number);
    const KeyringAttributes want{
        {"application", "yorv"}, {"purpose", "sdk-protection-v1"}, {"account-id", "12"}};
    EXPECT_EQ(*by_number, want);
}

TEST_F(ProtectionKeys, APassedDeadlineStopsTheCallAndStoresNothing) {
    // One second in the past, so the call has run out of time before it begins; the test does not
    // depend on the daemon's speed.
    const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    auto created = create_protection_key(account, past);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), KeyringFailure::unusable);
    // A key stored after the caller had been told of failure would block the next creation for
    // this directory.
    EXPECT_TRUE(probe.find(attributes_for("pomeli", account)).empty());

    // A deadline that is not reached changes nothing.
    const auto later = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    auto stored = create_protection_key(account, later);
    ASSERT_TRUE(stored);
    auto read = read_current_protection_key(account, later);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->equals(*stored));
}

// Needs no fixture, since it checks a key handed over directly, without the keyring.
TEST(TakeProtectionKey, KeepsKeysOfOneTo4096Bytes) {
    struct Case {
        std::string_view name;
        std::size_t length;
        bool accepted;
    };
    constexpr Case cases[] = {
        {"empty", 0, false},
        {"one byte", 1, true},
        {"a protection key", 64, true},
        {"longest", 4096, true},
        {"one byte too long", 4097, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled with "k", which is no hex digit: the length alone decides here, unlike for
        // secrets read from the keyring.
        auto taken = take_protection_key(mx::SecretBuffer::copy_of(std::string(c.length, 'k')));
        // An ASSERT, because the lines below use the value or the error and may do so only when
        // the result is of that kind.
        ASSERT_EQ(taken.has_value(), c.accepted);
        if (c.accepted)
            EXPECT_EQ(taken->size(), c.length);
        else
            EXPECT_EQ(taken.error(), KeyringFailure::no_item);
    }
}

// Two roots, the earlier program's and the current one. An account qualifies when the current root
// has its directory and the keyring holds an item of the earlier application under the same name
// in the earlier root.
class LegacyKeys : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(earlier.path());
        fs::create_directories(current.path());
    }
    // An account directory of the current root whose earlier counterpart has a key.
    void legacy_account(const std::string& name, std::string_view key,
                        std::string_view collection = {}) {
        // Made in the current root alone. On the earlier side the path exists just as an attribute
        // of the item.
        fs::create_directory(current / name);
        probe.add_item(collection.empty() ? probe.login() : collection,
                       attributes_for("yorv", earlier / name), key, "earlier");
    }

    testing::TempDir earlier;
    testing::TempDir current;
    KeyringProbe probe;
};

TEST_F(LegacyKeys, OnlyDirectoriesWithAnEarlierKeyAndNoneOfOursQualify) {
    legacy_account("account-1", upper_key);
    legacy_account("account-abc", lower_key);
    // Already has a key of ours.
    legacy_account("account-2", lower_key);
    // Gives account-2 both keys, so it no longer needs a copy.
    ASSERT_TRUE(create_protection_key(current / "account-2"));
    // Not account directories.
    probe.add_item(probe.login(), attributes_for("yorv", earlier / "account-file"), lower_key);
    std::ofstream(current / "account-file") << "x";
    legacy_account("other-3", lower_key);
    // No earlier key.
    fs::create_directory(current / "account-4");
    // A link to a directory counts as one.
    fs::create_directory(current / "elsewhere");
    // The earlier item is filed under the link's own name, so the name in the root decides, not
    // the directory it leads to.
    fs::create_directory_symlink(current / "elsewhere", current / "account-link");
    probe.add_item(probe.login(), attributes_for("yorv", earlier / "account-link"), lower_key);

    EXPECT_TRUE(legacy_key_only(earlier / "account-1", current / "account-1"));
    EXPECT_FALSE(legacy_key_only(earlier / "account-2", current / "account-2"));
    EXPECT_FALSE(legacy_key_only(earlier / "account-4", current / "account-4"));
    // The three are account-1, account-abc and account-link. A name needs the `account-` prefix
    // but no number after it.
    EXPECT_EQ(has_legacy_profile_key(earlier.path(), current.path()), 3u);
}

TEST_F(LegacyKeys, CopiesKeysAsWrittenAndLeavesTheEarlierItems) {
    legacy_account("account-1", upper_key);
    legacy_account("account-2", lower_key);

    // Each key is read under its earlier path and stored as our item under the current path of the
    // same name.
    auto copied = copy_legacy_profile_keys(earlier.path(), current.path());
    ASSERT_TRUE(copied);
    EXPECT_EQ(*copied, 2u);

    auto first = read_current_protection_key(current / "account-1");
    auto second = read_current_protection_key(current / "account-2");
    ASSERT_TRUE(first && second);
    // Upper-case digits must stay as they are: the key is used as text, so a change of case would
    // make it another key.
    EXPECT_EQ(text_of(*first), upper_key);
    EXPECT_EQ(text_of(*second), lower_key);
    auto items = probe.find(attributes_for("pomeli", current / "account-1"));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(probe.attributes_of(items[0]), attributes_for("pomeli", current / "account-1"));
    EXPECT_EQ(probe.label_of(items[0]), "Pomeli SDK protection");
    // Copying leaves the earlier item in place, so the earlier root still has its key.
    EXPECT_EQ(probe.find(attributes_for("yorv", earlier / "account-1")).size(), 1u);

    // Once copied, an account has a key of ours and no longer qualifies, so a second run finds
    // nothing and copies 0 instead of failing on existing items.
    EXPECT_EQ(has_legacy_profile_key(earlier.path(), current.path()), 0u);
    auto again = copy_legacy_profile_keys(earlier.path(), current.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
}

TEST_F(LegacyKeys, ACopyStopsAtTheFirstFailure) {
    // The earlier keys stay readable, but new items go to the default collection, now locked.
    legacy_account("account-1", lower_key, session_collection);
    legacy_account("account-2", lower_key, session_collection);
    // Declared without a block of its own, so the login collection stays locked to the end of the
    // test.
    LockedLogin locked(probe);
    // Counting needs no write and both earlier keys are in the unlocked session collection, so the
    // count is still 2 while the copy fails.
    EXPECT_EQ(has_legacy_profile_key(earlier.path(), current.path()), 2u);
    auto copied = copy_legacy_profile_keys(earlier.path(), current.path());
    ASSERT_FALSE(copied);
    // The caller gets the failure and no count of keys copied so far.
    EXPECT_EQ(copied.error(), KeyringFailure::locked);
}

TEST_F(LegacyKeys, AnUnreadableCurrentRootHasNothingToCopy) {
    // A current root that cannot be listed has no account directories to fill, so both calls treat
    // it as zero keys, not as a failure.
    EXPECT_EQ(has_legacy_profile_key(earlier.path(), current / "missing"), 0u);
    auto copied = copy_legacy_profile_keys(earlier.path(), current / "missing");
    ASSERT_TRUE(copied);
    EXPECT_EQ(*copied, 0u);
}

} // namespace
} // namespace pomeli::engine
