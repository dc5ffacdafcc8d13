// The tidying a profile root gets when it opens, where it involves the keyring: account
// directories a stopped sign-in left half made go with their keyring items, and a lone sealed
// account that a crash kept from becoming active is adopted, its protection read from the keyring.
#include "zidaru-zozado/src/profile/profile_root.hpp"

#include "zidaru-zozado/src/profile/account_store.hpp"
#include "zidaru-zozado/src/profile/keyring.hpp"

#include "testing/temp_dir.hpp"
#include "zidaru-zozado/tests/support/keyring_probe.hpp"
#include "zidaru-zozado/tests/support/profile_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pomeli::engine {
namespace {

namespace fs = std::filesystem;
using testing::make_dir;
using testing::read_file;
using testing::snapshot;
using testing::TempDir;
using testing::write_file;

// Sixty-four hex digits, the length and form a key must have to be read back from the keyring. The
// digits themselves are stored as text, not the 32 bytes they spell.
constexpr std::string_view key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The span borrows the text without copying it, so the text must outlive the call that uses it;
// `key` is a constant and does.
std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The members are public because the case lambdas below reach them through a plain
// `ProfileRootKeyring&`. The test bodies are classes derived from this one, and protected access
// through a base reference would not compile there.
class ProfileRootKeyring : public ::testing::Test {
  public:
    TempDir temp;
    // Initialised from `temp`, so it must stay declared after it.
    fs::path root = temp / "profile";

    // Runs before each test, and the loops below call it again by hand to rebuild the root after
    // removing it.
    void SetUp() override {
        make_dir(root);
        write_file(root / ".profile-lock", "");
    }
    void TearDown() override {
        // Keyring items live outside the temporary directory and would outlast it. Numbers 1 to 4
        // cover the accounts these tests use (1, 2 and 3). The result is dropped because a failed
        // clean-up is not what a test is about.
        for (std::uint64_t number = 1; number <= 4; ++number)
            (void)delete_keyring_items(account_dir_path(root, number));
    }

    fs::path account(std::uint64_t number) { return account_dir_path(root, number); }
    // What a sign-in stopped before sealing leaves: the directory, its lock, a store file, its
    // siblings and the keyring item made for it.
    void half_made(std::uint64_t number) {
        make_dir(account(number));
        write_file(account(number) / ".lock", "");
        write_file(account(number) / "state.sqlite3", "x");
        make_dir(root / ("account-" + std::to_string(number) + "-video"));
        make_dir(root / ("account-" + std::to_string(number) + "-avatars"));
        // An ASSERT in a helper returns from the helper alone: the calling test goes on, with the
        // failure recorded.
        ASSERT_TRUE(keyring_store(account(number), bytes(key)));
    }
    // Leaves no keyring item and no `.lock`. A test that wants a keyring-protected account stores
    // the item itself, and without one the account counts as protected by a passphrase.
    void sealed(std::uint64_t number) {
        make_dir(account(number));
        write_file(account(number) / "session.sealed", "{}");
    }
    bool has_item(std::uint64_t number) {
        auto found = keyring_lookup(keyring_application, account(number));
        // A failure other than `no_item`, such as a locked keyring, counts as having an item, so
        // EXPECT_FALSE(has_item(n)) passes just when the keyring clearly says there is none.
        return found || found.error() != KeyringFailure::no_item;
    }
};

// Neither directory has a `session.sealed`, no `active-account` names one and nobody holds their
// locks, so both may go.
TEST_F(ProfileRootKeyring, HalfMadeAccountsGoWithTheirSiblingsAndKeyringItems) {
    half_made(1);
    half_made(2);
    auto opened = open_profile_root(root);
    ASSERT_TRUE(opened);
    EXPECT_FALSE(opened->active_account);
    for (const char* name : {"account-1", "account-1-video", "account-1-avatars", "account-2",
                             "account-2-video", "account-2-avatars"})
        EXPECT_FALSE(fs::exists(root / name)) << name;
    EXPECT_FALSE(has_item(1));
    EXPECT_FALSE(has_item(2));
}

TEST_F(ProfileRootKeyring, AccountsInUseOrSignedInStay) {
    struct Case {
        std::string_view name;
        std::function<void(ProfileRootKeyring&)> arrange;
        std::uint64_t kept;
        bool held = false; // somebody holds the kept directory's `.lock`
    };
    // Each case gives one reason to keep a directory that the tidying might otherwise take: a held
    // lock, the `active-account` marker, or a sealed session beside the active account.
    const Case cases[] = {
        // A keyring job that outlived its wait may still hold the directory locked.
        {"locked by someone", [](ProfileRootKeyring& t) { t.half_made(2); }, 2, true},
        // The active account after a sign-out: its files are wiped, its directory stays.
        {"active without a sealed session",
         [](ProfileRootKeyring& t) {
             t.half_made(1);
             write_file(t.root / "active-account", "1");
         },
         1},
        {"sealed beside the active one",
         [](ProfileRootKeyring& t) {
             t.sealed(1);
             t.sealed(3);
             write_file(t.root / "active-account", "1");
         },
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        // The fixture has already built a root for the first case; removing and rebuilding it each
        // time keeps markers and directories of one case out of the next.
        fs::remove_all(root);
        SetUp();
        c.arrange(*this);
        // Declared outside the `if` so that the lock is held through the open and the comparisons
        // and is released when the iteration ends.
        std::optional<UniqueFd> holder;
        if (c.held) {
            auto lock = lock_account_dir(account(c.kept));
            ASSERT_TRUE(lock);
            holder = std::move(*lock);
        }
        // Taken after locking, so that a change in the directory can be put down to the open
        // alone.
        const auto before = snapshot(account(c.kept));
        auto opened = open_profile_root(root);
        ASSERT_TRUE(opened);
        EXPECT_EQ(snapshot(account(c.kept)), before);
        // `half_made` stored an item in the first two cases and it must survive along with the
        // directory. `sealed` stored none, so the third case expects none.
        EXPECT_EQ(has_item(c.kept), c.name != "sealed beside the active one");
        TearDown();
    }
}

// With neither `active-account` nor `protection-mode` present, the open has just the directory and
// the keyring to go by: account 2 is the one sealed account, and its item means keyring
// protection. Both markers are then written, so later opens can read them.
TEST_F(ProfileRootKeyring, LoneSealedAccountTakesItsProtectionFromTheKeyring) {
    sealed(2);
    ASSERT_TRUE(keyring_store(account(2), bytes(key)));
    auto opened = open_profile_root(root);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->active_account, 2u);
    EXPECT_EQ(opened->protection, ProtectionMode::Keyring);
    EXPECT_EQ(read_file(root / "protection-mode"), "vault-v1");
    EXPECT_EQ(read_file(root / "active-account"), "2");
    EXPECT_FALSE(fs::exists(root / "active-account.pending"));
    EXPECT_TRUE(has_item(2)); // it protects the sealed session
}

TEST_F(ProfileRootKeyring, LoneSealedAccountWithoutAnItemIsAPassphraseAccount) {
    sealed(1);
    auto opened = open_profile_root(root);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->active_account, 1u);
    EXPECT_EQ(opened->protection, ProtectionMode::Passphrase);
    // Passphrase protection has no marker text of its own; a missing `protection-mode` stands for
    // it.
    EXPECT_FALSE(fs::exists(root / "protection-mode"));
    EXPECT_EQ(read_file(root / "active-account"), "1");
}

// A locked keyring cannot say whether the account has an item, so the protection stays unknown.
// The open gives `bad_state` and writes no marker, because a guess of passphrase would be recorded
// as fact.
TEST_F(ProfileRootKeyring, LockedKeyringLeavesTheLoneAccountForTheNextOpen) {
    sealed(1);
    ASSERT_TRUE(keyring_store(account(1), bytes(key)));
    test::KeyringProbe probe;
    {
        // Keeps the login collection locked until the block ends.
        test::LockedLogin locked(probe);
        const auto before = snapshot(root);
        auto opened = open_profile_root(root);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), StoreFailure::bad_state);
        EXPECT_EQ(snapshot(root), before);
    }
    // The same call now succeeds, which also shows that the refused open let go of the profile
    // lock.
    auto opened = open_profile_root(root);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->active_account, 1u);
    EXPECT_EQ(opened->protection, ProtectionMode::Keyring);
}

// A damaged marker beside a single sealed account is set aside, never deleted, and written again
// from what the account directory and the keyring say; the sealed session is not touched.
TEST_F(ProfileRootKeyring, DamagedMarkersAreSetAsideAndWrittenAgain) {
    struct Case {
        std::string_view name;
        std::optional<std::string> active; // nothing: no file
        std::optional<std::string> mode;
        bool item;
        std::optional<ProtectionMode> want; // nothing: refused, the root left as it was
        // Names and exact contents of the files the damaged markers must have been moved to.
        std::vector<std::pair<std::string, std::string>> aside;
        // Files put there before the open under names a set-aside marker would take; they must
        // keep their content.
        std::vector<std::string> earlier = {};
    };
    // A damaged `protection-mode` takes a valid `active-account` with it: "vault-v2" beside "1"
    // leaves both as `.damaged` files, and both markers are written anew. If `.damaged` and
    // `.damaged-2` are taken, the next copy becomes `.damaged-3`. In the last two cases the
    // directories do not settle which account is meant: the marker says 2 while account 1 is
    // sealed, or 1 and 3 are both sealed.
    const Case cases[] = {
        {"active-account of garbage",
         "x",
         "vault-v1",
         true,
         ProtectionMode::Keyring,
         {{"active-account.damaged", "x"}}},
        {"active-account too long",
         "1000",
         std::nullopt,
         false,
         ProtectionMode::Passphrase,
         {{"active-account.damaged", "1000"}}},
        {"protection-mode of other bytes",
         "1",
         "vault-v2",
         true,
         ProtectionMode::Keyring,
         {{"protection-mode.damaged", "vault-v2"}, {"active-account.damaged", "1"}}},
        {"protection-mode with a line end and no item",
         "1",
         "vault-v1\n",
         false,
         ProtectionMode::Passphrase,
         {{"protection-mode.damaged", "vault-v1\n"}, {"active-account.damaged", "1"}}},
        {"both damaged",
         "",
         "garbage!",
         true,
         ProtectionMode::Keyring,
         {{"protection-mode.damaged", "garbage!"}, {"active-account.damaged", ""}}},
        {"earlier copies kept",
         "01",
         "vault-v1",
         true,
         ProtectionMode::Keyring,
         {{"active-account.damaged-3", "01"}},
         {"active-account.damaged", "active-account.damaged-2"}},
        {"active-account naming another account", "2", "vault-v2", true, std::nullopt, {}},
        {"several sealed accounts", "x", "vault-v1", true, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        // Cleaning comes first because refused cases leave through `continue` and would skip a
        // clean-up at the end. An item left for account 1 would make the next `keyring_store`
        // fail, since an existing item is not replaced.
        TearDown();
        fs::remove_all(root);
        SetUp();
        sealed(1);
        if (c.name == "several sealed accounts")
            sealed(3);
        if (c.item) {
            ASSERT_TRUE(keyring_store(account(1), bytes(key)));
        }
        if (c.active)
            write_file(root / "active-account", *c.active);
        if (c.mode)
            write_file(root / "protection-mode", *c.mode);
        for (const auto& name : c.earlier)
            write_file(root / name, "earlier");
        const auto before = snapshot(root);
        const auto account_before = snapshot(account(1));

        auto opened = open_profile_root(root);
        // Checked before the outcomes part ways, so it holds for repaired and refused roots alike.
        EXPECT_EQ(snapshot(account(1)), account_before);
        if (!c.want) {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error(), StoreFailure::bad_state);
            EXPECT_EQ(snapshot(root), before);
            continue;
        }
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->active_account, 1u);
        EXPECT_EQ(opened->protection, *c.want);
        EXPECT_EQ(read_file(root / "active-account"), "1");
        // Just the keyring cases have the file afterwards. For "vault-v1\n" without an item, the
        // damaged file is moved away and nothing takes its place.
        EXPECT_EQ(fs::exists(root / "protection-mode"), c.want == ProtectionMode::Keyring);
        for (const auto& [name, content] : c.aside)
            EXPECT_EQ(read_file(root / name), content) << name;
        for (const auto& name : c.earlier)
            EXPECT_EQ(read_file(root / name), "earlier") << name;
    }
}

} // namespace
} // namespace pomeli::engine
