// Opening profile roots: creation, the path rules, the lock, the marker files, and the tidying of
// an update of `active-account` that a dead process left half done.
#include "zidaru-zozado/src/profile/profile_root.hpp"

#include "testing/temp_dir.hpp"
#include "zidaru-zozado/tests/support/profile_files.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace pomeli::engine {
namespace {

using testing::make_dir;
using testing::mode_of;
using testing::read_file;
using testing::snapshot;
using testing::TempDir;
using testing::write_file;

// `root` is a path and nothing more until `make_root` runs, so tests can also start from a root
// that does not exist. The usual order is `make_root`, then `seal_account` and the marker files,
// then an open.
class ProfileRootTest : public ::testing::Test {
  protected:
    TempDir temp;
    std::filesystem::path root = temp / "profile";

    // A root as the first open leaves it: the directory and its empty lock file. (The lock file
    // is the one thing an open may add, since the marker files are only read under its lock.)
    void make_root() {
        make_dir(root);
        write_file(root / ".profile-lock", "");
    }
    // A `session.sealed` file is what makes an account count as signed in; these tests need no
    // real content in it.
    void seal_account(std::uint64_t number) {
        make_dir(account_dir_path(root, number));
        write_file(account_dir_path(root, number) / "session.sealed", "{}");
    }
    // The root must be refused with `want` and left exactly as it was.
    void expect_refused_unchanged(StoreFailure want) {
        // The lock file must be there already, or the open would add it and the snapshots would
        // differ; `make_root` sees to that.
        const auto before = snapshot(root);
        auto opened = open_profile_root(root);
        // Leaves this helper alone if the open succeeds; the calling test carries on, already
        // marked as failed.
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), want);
        EXPECT_EQ(snapshot(root), before);
    }
};

// Does not call `make_root`, since the open itself must create the directory and its lock file.
// With no marker files there is no active account, and the protection falls back to passphrase.
TEST_F(ProfileRootTest, MissingRootIsCreatedPrivateAndOpensEmpty) {
    auto opened = open_profile_root(root);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->path, root);
    EXPECT_FALSE(opened->active_account);
    EXPECT_EQ(opened->protection, ProtectionMode::Passphrase);
    EXPECT_EQ(mode_of(root), 0700u);
    EXPECT_EQ(mode_of(root / ".profile-lock"), 0600u);
    // The lock file must stay empty: a later open refuses one that holds even a single byte.
    EXPECT_EQ(std::filesystem::file_size(root / ".profile-lock"), 0u);
}

TEST_F(ProfileRootTest, PrivateFilesKeepTheirModesUnderAWideUmask) {
    // This mask takes away the owner's write bit and all bits of group and others: 0700 would come
    // out as 0500 and 0600 as 0400, so the right modes appear only if they are set explicitly
    // after creation. The umask belongs to the whole process and is put back right after the open,
    // before an ASSERT can leave the test.
    const mode_t old = ::umask(0277);
    auto opened = open_profile_root(root);
    ::umask(old);
    ASSERT_TRUE(opened);
    EXPECT_EQ(mode_of(root), 0700u);
    EXPECT_EQ(mode_of(root / ".profile-lock"), 0600u);
}

// An open creates the last directory of the path but not its parents, and the failure is
// `bad_state`, not the `root_unusable` given for a path of the wrong kind.
TEST_F(ProfileRootTest, MissingParentGivesBadState) {
    auto opened = open_profile_root(temp / "missing" / "profile");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), StoreFailure::bad_state);
    EXPECT_FALSE(std::filesystem::exists(temp / "missing"));
}

// The path is judged as written, not by where it leads. Several cases reach a directory that would
// open under its plain name, through a symlink, a linked parent, "." or "..", and are refused all
// the same.
TEST_F(ProfileRootTest, UnusablePathsGiveRootUnusable) {
    make_root();
    make_dir(temp / "wide", 0755);
    std::filesystem::create_directory_symlink(root, temp / "link-to-root");
    make_dir(temp / "real-parent");
    // A private directory in its own right, so the refusal of `linked-parent/profile` comes from
    // the link in the middle of the path.
    make_dir(temp / "real-parent" / "profile");
    std::filesystem::create_directory_symlink(temp / "real-parent", temp / "linked-parent");
    write_file(temp / "plain-file", "");

    const std::filesystem::path cases[] = {
        "",
        "relative/profile",
        temp / "wide",
        temp / "link-to-root",
        temp / "linked-parent" / "profile",
        temp / "plain-file",
        temp.path().string() + "/./profile",
        temp.path().string() + "/real-parent/../profile",
    };
    for (const auto& path : cases) {
        SCOPED_TRACE(path.string());
        auto opened = open_profile_root(path);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), StoreFailure::root_unusable);
    }
    // The refusal comes before the lock file is made, so an unsuitable directory gets nothing
    // written into it.
    EXPECT_FALSE(std::filesystem::exists(temp / "wide" / ".profile-lock"));
}

TEST_F(ProfileRootTest, DoubledAndTrailingSlashesAreStillCanonical) {
    make_root();
    // Both spellings lead to the same root. The second open works because the first result, and
    // its lock, is dropped at the end of the iteration.
    for (const auto& path : {root.string() + "/", temp.path().string() + "//profile"}) {
        SCOPED_TRACE(path);
        auto opened = open_profile_root(path);
        ASSERT_TRUE(opened);
        // The path is kept as the caller spelled it, with the doubled or trailing slash.
        EXPECT_EQ(opened->path.string(), path);
    }
}

TEST_F(ProfileRootTest, SecondOpenIsRefusedAsLockedWithoutLeakingADescriptor) {
    auto first = open_profile_root(root);
    ASSERT_TRUE(first);
    // Counted while the first root is open, so its own descriptors are included and just those
    // leaked by the refused open would change the number.
    const auto descriptors = testing::open_descriptor_count();
    auto second = open_profile_root(root);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), StoreFailure::profile_locked);
    EXPECT_EQ(testing::open_descriptor_count(), descriptors);

    // Overwriting the result with an error destroys the root it held; the error value chosen is
    // not looked at.
    first = std::unexpected(StoreFailure::done); // dropping the root releases the lock
    EXPECT_TRUE(open_profile_root(root));
}

TEST_F(ProfileRootTest, ActiveAccountMustBeACanonicalNumberFromOneTo128) {
    struct Case {
        std::string_view content;
        std::optional<std::uint64_t> want; // nothing: refused with bad_state
    };
    // 1 and 128 are the limits, 0 and 129 lie just outside. "01", "+1" and "1\n" would give 1 to a
    // lenient parser but are not the canonical spelling. No account is sealed here, so there is
    // nothing to rebuild a bad marker from and it is refused.
    const Case cases[] = {
        {"1", 1},   {"128", 128}, {"0", {}}, {"129", {}}, {"01", {}},
        {"+1", {}}, {"1\n", {}},  {"", {}},  {"1a", {}},  {"1280", {}},
    };
    make_root();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.content));
        write_file(root / "active-account", c.content);
        if (c.want) {
            auto opened = open_profile_root(root);
            // The number is accepted although the root has no `account-1` or `account-128`
            // directory: the open takes the marker's word for it.
            ASSERT_TRUE(opened);
            EXPECT_EQ(opened->active_account, c.want);
        } else {
            expect_refused_unchanged(StoreFailure::bad_state);
        }
    }
}

TEST_F(ProfileRootTest, MarkerFilesThatAreNotPrivateAreRefusedUnchanged) {
    make_root();
    // Holds a valid account number, so a symlink to it from `active-account` is refused for being
    // a link, not for its content.
    write_file(temp / "elsewhere", "1");
    struct Case {
        std::string_view name;
        std::function<void()> arrange;
    };
    // Each entry breaks one rule for files in the root: private mode, a single name, a regular
    // file, or exact content. The last four break them for the lock file itself.
    const Case cases[] = {
        {"active-account 0644", [&] { write_file(root / "active-account", "1", 0644); }},
        {"active-account two links",
         [&] {
             write_file(root / "active-account", "1");
             // The second name lies outside the root, so the snapshot of the root does not list
             // it; the link count alone gives it away.
             std::filesystem::create_hard_link(root / "active-account", temp / "second-name");
         }},
        {"active-account symlink",
         [&] { std::filesystem::create_symlink(temp / "elsewhere", root / "active-account"); }},
        {"active-account directory", [&] { make_dir(root / "active-account"); }},
        {"protection-mode with line end",
         [&] { write_file(root / "protection-mode", "vault-v1\n"); }},
        {"protection-mode other text", [&] { write_file(root / "protection-mode", "vault-v2"); }},
        {"protection-mode 0640", [&] { write_file(root / "protection-mode", "vault-v1", 0640); }},
        {"lock of one byte", [&] { write_file(root / ".profile-lock", "x"); }},
        {"lock 0644", [&] { write_file(root / ".profile-lock", "", 0644); }},
        {"lock with two links",
         [&] { std::filesystem::create_hard_link(root / ".profile-lock", temp / "lock-name"); }},
        {"lock symlink",
         [&] {
             std::filesystem::remove(root / ".profile-lock");
             std::filesystem::create_symlink(temp / "elsewhere", root / ".profile-lock");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        std::filesystem::remove_all(root);
        // These names lie beside the root, where `remove_all(root)` does not reach. Removing a
        // name that does not exist is no error, so this works in the cases that never made them.
        std::filesystem::remove(temp / "second-name");
        std::filesystem::remove(temp / "lock-name");
        make_root();
        c.arrange();
        expect_refused_unchanged(StoreFailure::bad_state);
    }
}

TEST_F(ProfileRootTest, ProtectionModeVaultMeansKeyring) {
    make_root();
    // The mode is read even when no account is active.
    write_file(root / "protection-mode", "vault-v1");
    auto opened = open_profile_root(root);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->protection, ProtectionMode::Keyring);
}

TEST_F(ProfileRootTest, SeveralSealedSessionsWithoutActiveAccountAreBadState) {
    make_root();
    seal_account(3);
    seal_account(5);
    // With accounts 3 and 5 both sealed and no marker, nothing says which one is active, so the
    // open refuses rather than pick one.
    expect_refused_unchanged(StoreFailure::bad_state);
    // Naming one of them is enough to settle it.
    write_file(root / "active-account", "3");
    auto opened = open_profile_root(root);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->active_account, 3u);
}

// A crash after the seal and `protection-mode` but before `active-account`: the one sealed
// account is what the sign-in was making active. (Without `protection-mode` the keyring decides;
// that case is in the keyring tests.)
TEST_F(ProfileRootTest, LoneSealedKeyringAccountIsAdoptedAsActive) {
    make_root();
    seal_account(3);
    write_file(root / "protection-mode", "vault-v1");
    auto opened = open_profile_root(root);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->active_account, 3u);
    EXPECT_EQ(opened->protection, ProtectionMode::Keyring);
    EXPECT_EQ(read_file(root / "active-account"), "3");
    EXPECT_EQ(mode_of(root / "active-account"), 0600u);
    // The adopted marker must meet the rules the next open checks, mode 0600 and a single link;
    // otherwise the root would be refused next time.
    EXPECT_EQ(std::filesystem::hard_link_count(root / "active-account"), 1u);
    EXPECT_FALSE(std::filesystem::exists(root / "active-account.pending"));
}

TEST_F(ProfileRootTest, NoSealedSessionsLooksAtEveryAccountDirectory) {
    make_root();
    // A directory without `session.sealed` is no obstacle.
    make_dir(account_dir_path(root, 1));
    EXPECT_TRUE(no_sealed_sessions(root));
    // 128 is the highest account number, so this fails if the search stops short of the end of the
    // range.
    seal_account(128);
    EXPECT_EQ(no_sealed_sessions(root).error(), StoreFailure::bad_state);
    // Takes the first sealed session away, so the next refusal can come from the link alone.
    std::filesystem::remove(account_dir_path(root, 128) / "session.sealed");
    // A dangling link counts as present: its metadata can be read.
    std::filesystem::create_symlink(temp / "nowhere", account_dir_path(root, 1) / "session.sealed");
    EXPECT_EQ(no_sealed_sessions(root).error(), StoreFailure::bad_state);
}

// A new account is recorded by writing `active-account.pending`, linking it to `active-account`
// and removing the pending name. These are the states a process dying on the way leaves.
TEST_F(ProfileRootTest, PendingLeftAfterTheLinkIsDropped) {
    make_root();
    seal_account(2);
    write_file(root / "active-account.pending", "2");
    // Both names now belong to one file with a link count of two. Two links normally make a marker
    // unacceptable; here the other name is the pending one, so it is removed and the count returns
    // to one.
    std::filesystem::create_hard_link(root / "active-account.pending", root / "active-account");

    auto opened = open_profile_root(root);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->active_account, 2u);
    EXPECT_FALSE(std::filesystem::exists(root / "active-account.pending"));
    EXPECT_EQ(std::filesystem::hard_link_count(root / "active-account"), 1u);
}

TEST_F(ProfileRootTest, LinkedPendingWithABadNumberIsRefusedUnchanged) {
    make_root();
    seal_account(2);
    // "02" is not canonical, so the number is checked before the pending name is removed, and both
    // names stay.
    write_file(root / "active-account.pending", "02");
    std::filesystem::create_hard_link(root / "active-account.pending", root / "active-account");
    expect_refused_unchanged(StoreFailure::bad_state);
}

TEST_F(ProfileRootTest, CompletePendingBeforeTheLinkIsFinished) {
    make_root();
    seal_account(12);
    write_file(root / "protection-mode", "vault-v1");
    // The pending number is whole and account 12 is sealed, so the missing link can be made and
    // the pending name dropped.
    write_file(root / "active-account.pending", "12");

    auto opened = open_profile_root(root);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->active_account, 12u);
    EXPECT_EQ(opened->protection, ProtectionMode::Keyring);
    EXPECT_EQ(read_file(root / "active-account"), "12");
    EXPECT_FALSE(std::filesystem::exists(root / "active-account.pending"));
}

TEST_F(ProfileRootTest, UnfinishedPendingWithoutAnySealedSessionIsDropped) {
    make_root();
    write_file(root / "active-account.pending", ""); // died before the digits reached the disk
    auto opened = open_profile_root(root);
    ASSERT_TRUE(opened);
    EXPECT_FALSE(opened->active_account);
    EXPECT_FALSE(std::filesystem::exists(root / "active-account.pending"));
}

TEST_F(ProfileRootTest, UnfinishedPendingBesideASealedSessionIsRefusedUnchanged) {
    make_root();
    seal_account(1);
    // An empty pending file names no account, yet a sealed session exists. Without the pending
    // file a lone sealed account would be adopted; beside an unreadable one the root is refused.
    write_file(root / "active-account.pending", "");
    expect_refused_unchanged(StoreFailure::bad_state);
}

TEST_F(ProfileRootTest, PendingNamingAnAccountWithoutSessionIsNotFinished) {
    make_root();
    // The number is well formed, but account 4 has no sealed session, so making it active would
    // point at nothing. The root opens as if nobody had signed in.
    write_file(root / "active-account.pending", "4");
    auto opened = open_profile_root(root);
    ASSERT_TRUE(opened);
    EXPECT_FALSE(opened->active_account);
    EXPECT_FALSE(std::filesystem::exists(root / "active-account"));
}

TEST_F(ProfileRootTest, StrayPendingBesideAValidActiveAccountIsDropped) {
    make_root();
    seal_account(1);
    write_file(root / "active-account", "1");
    // The two files disagree on purpose: the valid `active-account` wins with 1, and the 7 is
    // thrown away unused.
    write_file(root / "active-account.pending", "7");
    auto opened = open_profile_root(root);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->active_account, 1u);
    EXPECT_FALSE(std::filesystem::exists(root / "active-account.pending"));
}

TEST_F(ProfileRootTest, PendingThatIsNotOursIsRefusedUnchanged) {
    make_root();
    write_file(temp / "elsewhere", "1");
    // A pending name that is a directory or a symlink cannot come from the write, link and remove
    // steps, so it is refused and not cleaned up.
    make_dir(root / "active-account.pending");
    expect_refused_unchanged(StoreFailure::bad_state);
    std::filesystem::remove(root / "active-account.pending");
    // The target holds a valid "1", so the link itself is the reason for the refusal.
    std::filesystem::create_symlink(temp / "elsewhere", root / "active-account.pending");
    expect_refused_unchanged(StoreFailure::bad_state);
}

TEST_F(ProfileRootTest, PendingIsLeftAloneWhileAnotherProcessHoldsTheLock) {
    // Two opens within one process conflict just as two processes would, so no second process is
    // needed here.
    auto holder = open_profile_root(root);
    ASSERT_TRUE(holder);
    // The same empty file is dropped by an open that gets the lock; here the lock is refused first
    // and the file must stay.
    write_file(root / "active-account.pending", "");
    const auto before = snapshot(root);
    auto second = open_profile_root(root);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), StoreFailure::profile_locked);
    EXPECT_EQ(snapshot(root), before);
}

} // namespace
} // namespace pomeli::engine
