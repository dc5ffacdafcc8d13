// Account stores: creation, opening with the tree check, locks, the wipe after sign-out, the
// sibling directories, and the tidying of a seal that died half way.
#include "zidaru-zozado/src/profile/account_store.hpp"

#include "zidaru-zozado/src/profile/profile_root.hpp"

#include "testing/temp_dir.hpp"
#include "zidaru-zozado/tests/support/profile_files.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace pomeli::engine {
namespace {

using testing::make_dir;
using testing::mode_of;
using testing::snapshot;
using testing::TempDir;
using testing::write_file;

// Each test gets its own temporary directory with the profile root one level below it. Files
// placed directly in `temp` therefore stay outside the root, and outside what snapshot(root)
// compares.
class AccountStoreTest : public ::testing::Test {
  protected:
    TempDir temp;
    // Must stay declared after `temp`, because its initializer reads that member.
    std::filesystem::path root = temp / "profile";
    void SetUp() override { make_dir(root); }
    std::filesystem::path dir(std::uint64_t number) { return account_dir_path(root, number); }
    // A store as a finished sign-in leaves it.
    void make_store(std::uint64_t number) {
        make_dir(dir(number));
        write_file(dir(number) / ".lock", "");
        write_file(dir(number) / "session.sealed", "sealed");
        // The 0644 mode is deliberate: the tests that open this store successfully show that the
        // private-mode rule applies to the directories, not to this file.
        write_file(dir(number) / "state.sqlite3", "db", 0644);
    }
};

TEST_F(AccountStoreTest, CreateMakesAPrivateLockedDirectory) {
    auto store = create_account_store(root, 3);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->account_dir, dir(3));
    EXPECT_EQ(store->account_number, 3u);
    EXPECT_EQ(mode_of(dir(3)), 0700u);
    EXPECT_EQ(mode_of(dir(3) / ".lock"), 0600u);
    ASSERT_TRUE(store->avatars);
    EXPECT_EQ(store->avatars->avatar_dir, root / "account-3-avatars");
    EXPECT_EQ(store->avatars->fetch_limit, 262144u);
    EXPECT_EQ(store->avatars->max_files, 512u);
    // Creating a store only works out where avatars will go; the directory itself is not made yet.
    EXPECT_FALSE(std::filesystem::exists(root / "account-3-avatars"));
}

TEST_F(AccountStoreTest, CreateRefusesAnExistingDirectoryUnchanged) {
    make_store(2);
    // Comparing snapshots from before and after shows that the refusal left nothing behind and
    // altered nothing under the root.
    const auto before = snapshot(root);
    auto store = create_account_store(root, 2);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error(), StoreFailure::exists);
    EXPECT_EQ(snapshot(root), before);
}

TEST_F(AccountStoreTest, RootThatIsNotPrivateIsRefused) {
    // 0750 lets the group in. Account 1 is otherwise well formed and account 2 does not exist, so
    // the mode of the root is the only reason left for either call to fail.
    std::filesystem::permissions(root, std::filesystem::perms(0750));
    make_store(1);
    const auto before = snapshot(root);
    EXPECT_EQ(create_account_store(root, 2).error(), StoreFailure::not_private);
    EXPECT_EQ(open_account_store(root, 1).error(), StoreFailure::not_private);
    EXPECT_EQ(snapshot(root), before);
}

TEST_F(AccountStoreTest, OpenRefusesAnythingButSingleLinkFilesUnchanged) {
    write_file(temp / "outside", "x");
    struct Case {
        std::string_view name;
        std::function<void()> arrange;
    };
    // Every entry spoils a freshly made store in one way, so a wrongly accepted store points at
    // one rule. The lambdas capture by reference and run later, inside the loop.
    const Case cases[] = {
        {"missing directory", [&] { std::filesystem::remove_all(dir(1)); }},
        {"directory 0755",
         [&] { std::filesystem::permissions(dir(1), std::filesystem::perms(0755)); }},
        {"subdirectory", [&] { make_dir(dir(1) / "nested"); }},
        {"symbolic link",
         [&] { std::filesystem::create_symlink(temp / "outside", dir(1) / "link"); }},
        {"hard-linked file",
         [&] { std::filesystem::create_hard_link(dir(1) / "state.sqlite3", temp / "copy"); }},
        {"account directory is a link",
         [&] {
             // The moved directory is still a complete, private store; only reaching it through a
             // link makes it unacceptable.
             std::filesystem::rename(dir(1), temp / "moved");
             std::filesystem::create_directory_symlink(temp / "moved", dir(1));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        // remove_all on a symbolic link removes the link and not its target, so `moved` needs its
        // own removal. `copy` has to go too, or creating the hard link again would fail on an
        // existing name.
        std::filesystem::remove_all(dir(1));
        std::filesystem::remove_all(temp / "moved");
        std::filesystem::remove(temp / "copy");
        make_store(1);
        c.arrange();
        // Taken after the case was arranged, so the comparison covers only what the open itself
        // does.
        const auto before = snapshot(root);
        auto store = open_account_store(root, 1);
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error(), StoreFailure::not_private);
        EXPECT_EQ(snapshot(root), before);
    }
}

TEST_F(AccountStoreTest, SecondOpenOfTheSameStoreIsLockedUntilTheFirstIsDropped) {
    make_store(1);
    auto first = open_account_store(root, 1);
    ASSERT_TRUE(first);
    // Both opens happen in this one process, so the lock has to conflict between two holders and
    // not merely between two processes.
    auto second = open_account_store(root, 1);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), StoreFailure::store_locked);
    EXPECT_EQ(lock_account_dir(dir(1)).error(), StoreFailure::store_locked);
    // Assigning an error destroys the store held in `first`, and that releases its lock. The error
    // value itself is never looked at.
    first = std::unexpected(StoreFailure::done);
    EXPECT_TRUE(open_account_store(root, 1));
}

TEST_F(AccountStoreTest, LockFileThatCannotBeOpenedIsIo) {
    make_dir(dir(1));
    // The link points at a name that does not exist. The failure must be told apart from
    // store_locked, which would suggest that another holder exists.
    std::filesystem::create_symlink(temp / "nowhere", dir(1) / ".lock");
    EXPECT_EQ(lock_account_dir(dir(1)).error(), StoreFailure::io);
}

TEST_F(AccountStoreTest, CheckStoreTreeAcceptsOnlySingleLinkRegularFiles) {
    make_store(1);
    EXPECT_TRUE(check_store_tree(dir(1)));
    // Both names now share one file with a link count of 2. The check makes no exception for the
    // pending name; tolerating it is left to open_account_store, which accepts this same
    // arrangement.
    std::filesystem::create_hard_link(dir(1) / "session.sealed", dir(1) / "session.pending");
    EXPECT_FALSE(check_store_tree(dir(1)));
    // Account 2 was never made: a missing directory fails the check too.
    EXPECT_FALSE(check_store_tree(dir(2)));
}

// A seal links `session.pending` to `session.sealed` and then removes the pending name; dying in
// between must not leave the account unopenable for good.
TEST_F(AccountStoreTest, OpenDropsThePendingNameOfAnInterruptedSeal) {
    make_store(1);
    // The state between the two steps of a seal: one file, two names, link count 2.
    std::filesystem::create_hard_link(dir(1) / "session.sealed", dir(1) / "session.pending");
    auto store = open_account_store(root, 1);
    ASSERT_TRUE(store);
    EXPECT_FALSE(std::filesystem::exists(dir(1) / "session.pending"));
    // Dropping the pending name brings the count from 2 back to 1, which is what the single-link
    // rule asks for.
    EXPECT_EQ(std::filesystem::hard_link_count(dir(1) / "session.sealed"), 1u);
    EXPECT_EQ(testing::read_file(dir(1) / "session.sealed"), "sealed");
}

TEST_F(AccountStoreTest, OpenDropsAPendingWriteThatWasNeverLinked) {
    make_store(1);
    // Here the pending name is a separate file with a link count of 1, as when the write stopped
    // before the link step. The sealed session must survive its removal.
    write_file(dir(1) / "session.pending", "half");
    auto store = open_account_store(root, 1);
    ASSERT_TRUE(store);
    EXPECT_FALSE(std::filesystem::exists(dir(1) / "session.pending"));
    EXPECT_TRUE(std::filesystem::exists(dir(1) / "session.sealed"));
}

TEST_F(AccountStoreTest, PendingLinkedToAnotherFileIsNotTolerated) {
    make_store(1);
    write_file(temp / "other", "x");
    // The count is 2 as in an interrupted seal, but the other name is not `session.sealed`.
    // Tidying must therefore compare the files and not just trust the name or the count.
    std::filesystem::create_hard_link(temp / "other", dir(1) / "session.pending");
    const auto before = snapshot(root);
    EXPECT_EQ(open_account_store(root, 1).error(), StoreFailure::not_private);
    EXPECT_EQ(snapshot(root), before);
}

TEST_F(AccountStoreTest, PendingIsLeftAloneWhileTheStoreIsLocked) {
    make_store(1);
    auto holder = lock_account_dir(dir(1));
    ASSERT_TRUE(holder);
    // With the lock held elsewhere, this file may belong to a seal still under way. Opening has to
    // take the lock before it tidies, or it would delete the holder's work.
    write_file(dir(1) / "session.pending", "in progress");
    EXPECT_EQ(open_account_store(root, 1).error(), StoreFailure::store_locked);
    EXPECT_TRUE(std::filesystem::exists(dir(1) / "session.pending"));
}

TEST_F(AccountStoreTest, SiblingDirectoriesAreNamedAfterTheAccountDirectory) {
    EXPECT_EQ(avatar_dir_path(dir(7)), root / "account-7-avatars");
    // A path ending in a slash has an empty filename(), so the sibling's name cannot simply be
    // built from the last component.
    EXPECT_EQ(avatar_dir_path(dir(7).string() + "/"), root / "account-7-avatars");
    make_store(7);
    auto store = open_account_store(root, 7);
    ASSERT_TRUE(store);
    EXPECT_EQ(account_video_dir(*store), root / "account-7-video");
}

TEST_F(AccountStoreTest, PrepareVideoDirCreatesOrReusesADirectory) {
    // A null store is allowed and yields no directory.
    EXPECT_FALSE(prepare_video_dir(nullptr));
    make_store(1);
    auto store = open_account_store(root, 1);
    ASSERT_TRUE(store);
    EXPECT_EQ(prepare_video_dir(&*store), root / "account-1-video");
    EXPECT_EQ(mode_of(root / "account-1-video"), 0700u);
    // The second call finds the directory made by the first and returns the same path.
    EXPECT_EQ(prepare_video_dir(&*store), root / "account-1-video");

    // This plain remove works because the directory is still empty; it frees the name for the
    // link.
    std::filesystem::remove(root / "account-1-video");
    std::filesystem::create_directory_symlink(temp.path(), root / "account-1-video");
    // The link leads to a real directory, yet it is refused, so reuse depends on the entry itself
    // and not on what it resolves to.
    EXPECT_FALSE(prepare_video_dir(&*store));
}

TEST_F(AccountStoreTest, WipeKeepsOnlyTheLockAndTheDirectory) {
    make_store(1);
    write_file(dir(1) / "crypto.sqlite3", "db");
    auto store = open_account_store(root, 1);
    ASSERT_TRUE(store);
    make_dir(root / "account-1-avatars");
    write_file(root / "account-1-avatars" / "a", "png");
    make_dir(root / "account-1-video");
    write_file(root / "account-1-video" / "v", "mp4");

    ASSERT_TRUE(wipe_store_dir(*store));
    EXPECT_FALSE(std::filesystem::exists(root / "account-1-avatars"));
    EXPECT_FALSE(std::filesystem::exists(root / "account-1-video"));
    std::vector<std::string> left;
    // The iterator skips the dot entries, so the list holds exactly what the wipe left, including
    // names the test did not foresee.
    for (const auto& entry : std::filesystem::directory_iterator(dir(1)))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{".lock"});
    // Still locked: nobody else may use the directory until the store is dropped.
    EXPECT_EQ(lock_account_dir(dir(1)).error(), StoreFailure::store_locked);
    // Nothing left to remove is no failure.
    EXPECT_TRUE(wipe_store_dir(*store));
}

TEST_F(AccountStoreTest, WipeStopsAtASubdirectoryAfterRemovingTheSealedSession) {
    make_store(1);
    auto store = open_account_store(root, 1);
    ASSERT_TRUE(store);
    // Made after the open, which would have refused a store with a subdirectory.
    make_dir(dir(1) / "nested");
    EXPECT_EQ(wipe_store_dir(*store).error(), StoreFailure::io);
    // A wipe that fails part way must already have removed the sealed session, so that file cannot
    // be left to come after an entry that may stop the wipe.
    EXPECT_FALSE(std::filesystem::exists(dir(1) / "session.sealed"));
}

TEST_F(AccountStoreTest, WipeRefusesADirectoryThatIsNoLongerPrivate) {
    make_store(1);
    auto store = open_account_store(root, 1);
    ASSERT_TRUE(store);
    // Loosened only after the open succeeded: the wipe has to check the mode again and not rely on
    // the earlier result.
    std::filesystem::permissions(dir(1), std::filesystem::perms(0755));
    const auto before = snapshot(root);
    EXPECT_EQ(wipe_store_dir(*store).error(), StoreFailure::not_private);
    // Unlike the subdirectory case, this refusal comes before the first removal, so even the
    // sealed session is still there.
    EXPECT_EQ(snapshot(root), before);
}

} // namespace
} // namespace pomeli::engine
