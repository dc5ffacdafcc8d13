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

namespace pomeli::engine {
namespace {

namespace fs = std::filesystem;
using testing::make_dir;
using testing::read_file;
using testing::snapshot;
using testing::TempDir;
using testing::write_file;

constexpr std::string_view key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class ProfileRootKeyring : public ::testing::Test {
  public:
    TempDir temp;
    fs::path root = temp / "profile";

    void SetUp() override {
        make_dir(root);
        write_file(root / ".profile-lock", "");
    }
    void TearDown() override {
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
        ASSERT_TRUE(keyring_store(account(number), bytes(key)));
    }
    void sealed(std::uint64_t number) {
        make_dir(account(number));
        write_file(account(number) / "session.sealed", "{}");
    }
    bool has_item(std::uint64_t number) {
        auto found = keyring_lookup(keyring_application, account(number));
        return found || found.error() != KeyringFailure::no_item;
    }
};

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
        fs::remove_all(root);
        SetUp();
        c.arrange(*this);
        std::optional<UniqueFd> holder;
        if (c.held) {
            auto lock = lock_account_dir(account(c.kept));
            ASSERT_TRUE(lock);
            holder = std::move(*lock);
        }
        const auto before = snapshot(account(c.kept));
        auto opened = open_profile_root(root);
        ASSERT_TRUE(opened);
        EXPECT_EQ(snapshot(account(c.kept)), before);
        EXPECT_EQ(has_item(c.kept), c.name != "sealed beside the active one");
        TearDown();
    }
}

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
    EXPECT_FALSE(fs::exists(root / "protection-mode"));
    EXPECT_EQ(read_file(root / "active-account"), "1");
}

TEST_F(ProfileRootKeyring, LockedKeyringLeavesTheLoneAccountForTheNextOpen) {
    sealed(1);
    ASSERT_TRUE(keyring_store(account(1), bytes(key)));
    test::KeyringProbe probe;
    {
        test::LockedLogin locked(probe);
        const auto before = snapshot(root);
        auto opened = open_profile_root(root);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), StoreFailure::bad_state);
        EXPECT_EQ(snapshot(root), before);
    }
    auto opened = open_profile_root(root);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->active_account, 1u);
    EXPECT_EQ(opened->protection, ProtectionMode::Keyring);
}

} // namespace
} // namespace pomeli::engine
