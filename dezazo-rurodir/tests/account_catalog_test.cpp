// The account catalog's rules: which accounts.json texts are usable, the exact text written,
// registering and adopting accounts, and finding an account by its directory.
#include "dezazo-rurodir/src/app/account_catalog.hpp"

#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <limits>
#include <utility>

namespace pomeli {
namespace {

// The second root is the data directory, under which account directories are stored as relative
// paths, and the third is the root of the cache directories. Tests using this constant only
// compare paths as text; those needing real directories build their own from a TempDir.
const ProfileDirs dirs{"/c/pomeli", "/d/pomeli", "/k/pomeli"};

// Builds an entry with an empty label and no homeserver, so a test sets those fields afterwards
// when it needs them. The designated initializers have to follow the order in which AccountEntry
// declares its members, which is why id comes last there but first in the parameters.
AccountEntry entry(domain::AccountId id, std::string dir, std::optional<std::string> user = {}) {
    return AccountEntry{.label = {},
                        .dir = std::move(dir),
                        .user_id = std::move(user),
                        .homeserver = std::nullopt,
                        .id = id};
}

// One unusable part spoils the whole text: the parser keeps no entry, not even the valid ones, and
// falls back to next_id 1 with the damaged flag set.
TEST(AccountCatalogTest, UnusableTextsGiveTheEmptyDamagedCatalog) {
    struct Case {
        const char* name;
        std::string_view text;
    };
    // Each text breaks one rule. The version must be the integer 1, so 1.0 is refused as well.
    // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer can hold. Every id
    // must lie below next_id: with next_id 2, id 1 would pass while 2 and 9 fail.
    const Case cases[] = {
        {"version 2", R"({"version":2,"next_id":1,"accounts":[]})"},
        {"version 1.0", R"({"version":1.0,"next_id":1,"accounts":[]})"},
        {"version as text", R"({"version":"1","next_id":1,"accounts":[]})"},
        {"no version", R"({"next_id":1,"accounts":[]})"},
        {"no next_id", R"({"version":1,"accounts":[]})"},
        {"negative next_id", R"({"version":1,"next_id":-1,"accounts":[]})"},
        {"next_id past 64 bits", R"({"version":1,"next_id":18446744073709551616,"accounts":[]})"},
        {"no accounts", R"({"version":1,"next_id":1})"},
        {"accounts holding an object", R"({"version":1,"next_id":1,"accounts":{}})"},
        {"element not an object", R"({"version":1,"next_id":2,"accounts":[1]})"},
        {"negative id", R"({"version":1,"next_id":2,"accounts":[{"id":-1,"dir":"profile"}]})"},
        {"id with a fraction",
         R"({"version":1,"next_id":2,"accounts":[{"id":1.5,"dir":"profile"}]})"},
        {"id equal to next_id",
         R"({"version":1,"next_id":2,"accounts":[{"id":2,"dir":"profile"}]})"},
        {"id above next_id", R"({"version":1,"next_id":2,"accounts":[{"id":9,"dir":"profile"}]})"},
        {"no id", R"({"version":1,"next_id":2,"accounts":[{"dir":"profile"}]})"},
        {"no dir", R"({"version":1,"next_id":2,"accounts":[{"id":1}]})"},
        {"dir not text", R"({"version":1,"next_id":2,"accounts":[{"id":1,"dir":5}]})"},
        {"empty dir", R"({"version":1,"next_id":2,"accounts":[{"id":1,"dir":""}]})"},
        {"absolute dir", R"({"version":1,"next_id":2,"accounts":[{"id":1,"dir":"/abs"}]})"},
        {"dir leaving upwards", R"({"version":1,"next_id":2,"accounts":[{"id":1,"dir":"../x"}]})"},
        {"dir with a leading dot",
         R"({"version":1,"next_id":2,"accounts":[{"id":1,"dir":"./x"}]})"},
        {"dir with an inner dot-dot",
         R"({"version":1,"next_id":2,"accounts":[{"id":1,"dir":"a/../b"}]})"},
        {"two entries with one id",
         R"({"version":1,"next_id":3,"accounts":[{"id":1,"dir":"a"},{"id":1,"dir":"b"}]})"},
        {"trailing comma", R"({"version":1,"next_id":1,"accounts":[],})"},
        {"empty file", ""},
        {"not an object", "[]"},
        {"two values", R"({"version":1,"next_id":1,"accounts":[]}{})"},
    };
    for (const auto& c : cases) {
        // Adds the case name to a failure message, since all cases share the same three
        // expectations.
        SCOPED_TRACE(c.name);
        const auto catalog = parse_account_catalog(c.text);
        EXPECT_TRUE(catalog.damaged);
        EXPECT_TRUE(catalog.accounts.empty());
        EXPECT_EQ(catalog.next_id, 1u);
    }
}

// Members may come in any order, and unknown ones are skipped and not written back. A label that
// is not text reads as empty instead of damaging the catalog.
TEST(AccountCatalogTest, ReadingIsLenientAboutOptionalMembersAndTheNextWriteIsCanonical) {
    const auto catalog = parse_account_catalog(
        R"({"accounts":[{"dir":"a/./b","label":5,"user_id":null,"extra":[1],"id":1},)"
        R"({"id":4,"dir":"accounts//5/","homeserver":"https://h","user_id":"@u:h","label":"Ùna"}],)"
        R"("next_id":7,"unknown":{"x":1},"version":1})");
    ASSERT_FALSE(catalog.damaged);
    ASSERT_EQ(catalog.accounts.size(), 2u);
    EXPECT_EQ(catalog.next_id, 7u);
    // The directory keeps its exact spelling through reading and writing; equivalent spellings are
    // matched when paths are compared, not by rewriting the stored text.
    EXPECT_EQ(catalog.accounts[0].dir, "a/./b");
    EXPECT_EQ(catalog.accounts[0].label, "");
    EXPECT_EQ(catalog.accounts[0].user_id, std::nullopt);
    EXPECT_EQ(catalog.accounts[1].dir, "accounts//5/");
    // The writer uses a fixed member order whatever the input had, and writes an absent user ID or
    // homeserver as null rather than leaving it out.
    EXPECT_EQ(account_catalog_json(catalog),
              R"({"version":1,"next_id":7,"accounts":[)"
              R"({"id":1,"user_id":null,"homeserver":null,"label":"","dir":"a/./b"},)"
              R"({"id":4,"user_id":"@u:h","homeserver":"https://h","label":"Ùna",)"
              R"("dir":"accounts//5/"}]})");
}

TEST(AccountCatalogTest, WrittenTextIsCompactEscapedJson) {
    EXPECT_EQ(account_catalog_json(AccountCatalog{}), R"({"version":1,"next_id":1,"accounts":[]})");

    AccountCatalog catalog;
    catalog.next_id = 2;
    catalog.accounts.push_back(entry(1, "profile", "@a\"b:h"));
    // In memory this label holds a real tab and a single backslash. The written text turns them
    // into \t and a doubled backslash, while the slash and the UTF-8 letter stay as they are.
    catalog.accounts[0].label = "tab\there \\ / é";
    const auto text = account_catalog_json(catalog);
    EXPECT_EQ(text, R"({"version":1,"next_id":2,"accounts":[{"id":1,"user_id":"@a\"b:h",)"
                    R"("homeserver":null,"label":"tab\there \\ / é","dir":"profile"}]})");
    // Reading the text back shows that escaping loses nothing. The size check has to stop the test
    // first, because indexing an empty list would be undefined.
    const auto back = parse_account_catalog(text);
    ASSERT_EQ(back.accounts.size(), 1u);
    EXPECT_EQ(back.accounts[0].label, catalog.accounts[0].label);
    EXPECT_EQ(back.accounts[0].user_id, catalog.accounts[0].user_id);
}

TEST(AccountCatalogTest, PlainRelativePaths) {
    // The rule works on whole path components. A ".." component is refused anywhere, and a single
    // "." only at the front, so "a/b/." passes and "./x" does not. "..." and "..a" are ordinary
    // names that merely begin with dots.
    const std::pair<std::string_view, bool> cases[] = {
        {"profile", true}, {"accounts/7", true}, {"a/./b", true}, {"accounts//5/", true},
        {"", false},       {"/abs", false},      {"../x", false}, {"./x", false},
        {"a/../b", false}, {".", false},         {"/", false},    {"a/..", false},
        {"a/b/.", true},   {"...", true},        {"..a", true},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(is_plain_relative_path(text), want);
    }
}

TEST(AccountCatalogTest, SamePathIgnoresSeparatorsAndInnerDots) {
    EXPECT_TRUE(same_path("/d/pomeli/profile", "/d/pomeli/profile/"));
    EXPECT_TRUE(same_path("/d/pomeli/profile", "/d//pomeli/./profile"));
    // The ".." is not folded away: if x were a symbolic link, x/.. could be a different directory
    // from the one the text suggests.
    EXPECT_FALSE(same_path("/d/pomeli/profile", "/d/pomeli/x/../profile"));
    EXPECT_FALSE(same_path("/d/pomeli/profile", "d/pomeli/profile"));
    // A leading dot still counts as a difference, unlike an inner one.
    EXPECT_FALSE(same_path("./a", "a"));
}

TEST(AccountCatalogTest, RegisteringTheDefaultProfileAndNumberedAccounts) {
    AccountCatalog catalog;
    // An empty catalog accepts the default profile directory as its first account. It takes id 1
    // from next_id, and the directory is stored relative to the data root.
    EXPECT_TRUE(register_account(catalog, dirs, "/d/pomeli/profile", "@a:h", "A"));
    ASSERT_EQ(catalog.accounts.size(), 1u);
    EXPECT_EQ(catalog.accounts[0].id, 1u);
    EXPECT_EQ(catalog.accounts[0].dir, "profile");
    EXPECT_EQ(catalog.accounts[0].user_id, "@a:h");
    EXPECT_EQ(catalog.accounts[0].label, "A");
    EXPECT_EQ(catalog.next_id, 2u);

    // The jump to 7 with a single entry shows that the new account's number comes from next_id and
    // not from the number of entries.
    catalog.next_id = 7;
    EXPECT_FALSE(register_account(catalog, dirs, "/d/pomeli/accounts/9", "@b:h", "B"))
        << "only the next account's directory is a new account";
    EXPECT_FALSE(register_account(catalog, dirs, "/elsewhere", "@b:h", "B"));
    // The directory is the right one this time, so the refusal comes from the user ID alone, which
    // entry 1 already holds.
    EXPECT_FALSE(register_account(catalog, dirs, "/d/pomeli/accounts/7", "@a:h", "again"))
        << "a user ID another entry has is not registered twice";
    // Refused calls use up no number, so accounts/7 is still the next directory.
    EXPECT_EQ(catalog.next_id, 7u);
    EXPECT_TRUE(register_account(catalog, dirs, "/d/pomeli/accounts/7", "@b:h", "B"));
    ASSERT_EQ(catalog.accounts.size(), 2u);
    EXPECT_EQ(catalog.accounts[1].dir, "accounts/7");
    EXPECT_EQ(catalog.accounts[1].id, 7u);
    EXPECT_EQ(catalog.next_id, 8u);
}

// A directory that is already listed is updated in place: it keeps its id, stored spelling and
// homeserver, and next_id does not move. The result tells whether anything changed.
TEST(AccountCatalogTest, RegisteringAnExistingDirectoryUpdatesItsEntry) {
    AccountCatalog catalog;
    catalog.next_id = 3;
    catalog.accounts.push_back(entry(1, "profile"));
    catalog.accounts[0].homeserver = "https://h";
    catalog.accounts.push_back(entry(2, "accounts//2/", "@b:h"));

    EXPECT_TRUE(register_account(catalog, dirs, "/d/pomeli//profile/", "@a:h", ""))
        << "an absent user ID becomes the given one";
    EXPECT_EQ(catalog.accounts[0].user_id, "@a:h");
    EXPECT_EQ(catalog.accounts[0].homeserver, "https://h");
    EXPECT_EQ(catalog.accounts[0].dir, "profile");
    // The entry already has this user ID and an empty label, so there is nothing to change and the
    // result is false. The next call differs only in its label, which is enough for true.
    EXPECT_FALSE(register_account(catalog, dirs, "/d/pomeli/profile", "@a:h", ""));
    EXPECT_TRUE(register_account(catalog, dirs, "/d/pomeli/profile", "@a:h", "new label"));
    EXPECT_EQ(catalog.accounts[0].label, "new label");
    EXPECT_FALSE(register_account(catalog, dirs, "/d/pomeli/accounts/2", "@b:h", ""));
    EXPECT_EQ(catalog.accounts.size(), 2u);
    EXPECT_EQ(catalog.next_id, 3u);
}

TEST(AccountCatalogTest, NoChangeToADamagedOrExhaustedCatalog) {
    testing::TempDir temp;
    const ProfileDirs real{temp / "c", temp / "d", temp / "k"};
    // The profile is made non-empty so that adoption would otherwise succeed; the refusals below
    // then come from the state of the catalog.
    std::filesystem::create_directories(real.data / "profile" / "account-1");

    // An empty list in a damaged catalog does not mean that there are no accounts, because the
    // parser drops all entries when one is unusable.
    auto damaged = damaged_account_catalog();
    EXPECT_FALSE(register_account(damaged, real, real.data / "profile", "@a:h", ""));
    EXPECT_FALSE(adopt_default_profile(damaged, real));
    EXPECT_TRUE(damaged.accounts.empty());

    AccountCatalog full;
    // With next_id at the 64-bit maximum, handing out that number would wrap next_id round to 0
    // and break the rule that ids stay below it.
    full.next_id = std::numeric_limits<std::uint64_t>::max();
    EXPECT_FALSE(register_account(full, real, real.data / "profile", "@a:h", ""));
    EXPECT_FALSE(adopt_default_profile(full, real));
    EXPECT_TRUE(full.accounts.empty());
    EXPECT_EQ(full.next_id, std::numeric_limits<std::uint64_t>::max());
}

TEST(AccountCatalogTest, AdoptingTheDefaultProfileOnlyWhenItHoldsSomething) {
    testing::TempDir temp;
    const ProfileDirs real{temp / "c", temp / "d", temp / "k"};
    const auto profile = real.data / "profile";

    AccountCatalog catalog;
    EXPECT_FALSE(adopt_default_profile(catalog, real)) << "missing";
    std::filesystem::create_directories(profile);
    EXPECT_FALSE(adopt_default_profile(catalog, real)) << "empty";
    // Any directory entry makes the profile count as in use. The file is only created and closed
    // again; no lock is taken on it.
    const int fd = ::open((profile / ".lock").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(adopt_default_profile(catalog, real)) << "holding a lock file";
    // The adopted entry has no user ID yet. Registering the same directory later can fill it in,
    // as the update test above shows.
    EXPECT_EQ(account_catalog_json(catalog),
              R"({"version":1,"next_id":2,"accounts":[{"id":1,"user_id":null,)"
              R"("homeserver":null,"label":"","dir":"profile"}]})");
    EXPECT_FALSE(adopt_default_profile(catalog, real)) << "the catalog already has an entry";
    EXPECT_EQ(catalog.accounts.size(), 1u);
}

// Lookup accepts a match by path text or by the directory the path resolves to on disk. Only
// accounts/3 exists here, so entry 1 can be found by text alone.
TEST(AccountCatalogTest, FindingAnAccountByItsDirectory) {
    testing::TempDir temp;
    const ProfileDirs real{temp / "c", temp / "d", temp / "k"};
    std::filesystem::create_directories(real.data / "accounts" / "3");
    // x must exist, since the file system can resolve "x/.." only through a real directory.
    std::filesystem::create_directories(real.data / "x");
    std::filesystem::create_directory_symlink(real.data / "accounts" / "3", temp / "link");

    AccountCatalog catalog;
    catalog.next_id = 4;
    catalog.accounts.push_back(entry(1, "profile"));
    catalog.accounts.push_back(entry(3, "accounts/3"));

    EXPECT_EQ(find_account_by_dir(catalog, real, real.data / "profile/"), 1u)
        << "compared as paths, without the directory on disk";
    EXPECT_EQ(find_account_by_dir(catalog, real, real.data / "accounts" / "3"), 3u);
    EXPECT_EQ(find_account_by_dir(catalog, real, temp / "link"), 3u) << "through a link";
    EXPECT_EQ(find_account_by_dir(catalog, real, real.data / "x" / ".." / "accounts" / "3"), 3u)
        << "resolved on disk";
    // A path that is neither listed nor present on disk gives no account.
    EXPECT_EQ(find_account_by_dir(catalog, real, temp / "missing"), std::nullopt);
}

TEST(AccountCatalogTest, AccountDirectories) {
    AccountCatalog catalog;
    catalog.next_id = 4;
    catalog.accounts.push_back(entry(1, "profile"));
    // The expected value is compared with native() because path equality would also accept other
    // spellings, such as doubled separators.
    EXPECT_EQ(next_account_dir(catalog, dirs).native(), "/d/pomeli/accounts/4");
    // The cache directory is named after the id, not the stored directory: account 1 lives in
    // "profile" but caches under accounts/1.
    EXPECT_EQ(account_cache_dir(catalog, dirs, 1)->native(), "/k/pomeli/accounts/1");
    // Id 2 lies below next_id, yet no entry has it, so there is no cache directory to give.
    EXPECT_EQ(account_cache_dir(catalog, dirs, 2), std::nullopt);
}

} // namespace
} // namespace pomeli
