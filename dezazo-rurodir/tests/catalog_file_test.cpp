// accounts.json on disk: a missing, damaged or good file read back, the written file and its
// modes, a damaged file never written over, and concurrent updates from several processes and
// threads that lose no entry.
#include "dezazo-rurodir/src/app/catalog_file.hpp"

#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

namespace pomeli {
namespace {

// Reads without translating anything, so comparisons are byte for byte. A file that cannot be
// opened gives an empty string.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the content and closes the file before returning. The directory has to exist already,
// which is why some tests create it first.
void write_text(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The mask keeps the permission, set-ID and sticky bits and drops the file type. If stat fails,
// the zeroed struct gives mode 0, which matches none of the modes expected here.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(dir))
        names.push_back(item.path().filename().native());
    // A directory is listed in no particular order, so the names are sorted to compare with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// Registers the next numbered account for `user`, as a sign-in of an added account does.
bool register_next(AccountCatalog& catalog, const ProfileDirs& dirs, const std::string& user) {
    // The directory is worked out from the same catalog the account goes into. With several
    // writers, both steps have to run inside one update_catalog callback, or another writer could
    // take the number in between.
    return register_account(catalog, dirs, next_account_dir(catalog, dirs), user, "label " + user);
}

class CatalogFileTest : public ::testing::Test {
  protected:
    testing::TempDir temp;
    // Each directory lies two levels below the temporary one and none exists yet, so the first
    // write has to create the parents as well. `temp` is declared first because these paths are
    // built from it.
    ProfileDirs dirs{temp / "config" / "pomeli", temp / "data" / "pomeli",
                     temp / "cache" / "pomeli"};
    std::filesystem::path file() const { return dirs.config / "accounts.json"; }
};

// Reading a missing file is not damage: it gives an empty catalog with next_id 1, which may be
// written, unlike a damaged one.
TEST_F(CatalogFileTest, MissingFileIsTheEmptyCatalogAndWritingItCreatesPrivateFiles) {
    const auto catalog = read_account_catalog(dirs);
    EXPECT_FALSE(catalog.damaged);
    EXPECT_TRUE(catalog.accounts.empty());
    EXPECT_EQ(catalog.next_id, 1u);

    ASSERT_TRUE(write_account_catalog(catalog, dirs));
    EXPECT_EQ(read_text(file()), R"({"version":1,"next_id":1,"accounts":[]})");
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(mode_of(dirs.config), 0700u);
    EXPECT_EQ(mode_of(temp / "config"), 0700u) << "missing parents are private too";
    EXPECT_EQ(names_in(dirs.config), std::vector<std::string>{"accounts.json"})
        << "no temporary file stays behind";
}

TEST_F(CatalogFileTest, AWrittenCatalogReadsBackTheSame) {
    AccountCatalog catalog;
    ASSERT_TRUE(register_account(catalog, dirs, dirs.data / "profile", "@a:h", "Àlfa"));
    ASSERT_TRUE(register_next(catalog, dirs, "@b:h"));
    catalog.accounts[1].homeserver = "https://h";
    ASSERT_TRUE(write_account_catalog(catalog, dirs));
    // A second write replaces the file rather than failing on the one already there.
    ASSERT_TRUE(write_account_catalog(catalog, dirs));

    const auto back = read_account_catalog(dirs);
    EXPECT_FALSE(back.damaged);
    EXPECT_EQ(account_catalog_json(back), account_catalog_json(catalog));
    // The comparison above is between two JSON texts, so a field the JSON left out would go
    // unnoticed there. Checking the value itself closes that gap.
    EXPECT_EQ(back.accounts[1].homeserver, "https://h");
}

TEST_F(CatalogFileTest, ADamagedFileIsNeverWrittenOver) {
    std::filesystem::create_directories(dirs.config);
    // A complete catalog followed by the byte 0xff, which cannot occur in UTF-8. The byte is in
    // its own ordinary literal because a raw string does not interpret escapes.
    const std::string valid_then_broken = R"({"version":1,"next_id":2,"accounts":[]})"
                                          "\xff";
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"syntax", [&] { write_text(file(), R"({"version":1,"next_id":1,"accounts":[],})"); }},
        {"not UTF-8", [&] { write_text(file(), valid_then_broken); }},
        {"empty", [&] { write_text(file(), ""); }},
        {"a directory", [&] { std::filesystem::create_directory(file()); }},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all also clears the directory and the pipe that earlier cases leave at this path.
        std::filesystem::remove_all(file());
        c.make();
        // Just a regular file is read here, because opening the pipe would block with no writer on
        // the other end.
        const auto before = std::filesystem::is_regular_file(file()) ? read_text(file()) : "";

        const auto catalog = read_account_catalog(dirs);
        EXPECT_TRUE(catalog.damaged);
        const auto written = write_account_catalog(catalog, dirs);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), "damaged catalog is not overwritten");

        // The update itself succeeds and hands back the damaged catalog with nothing written. The
        // next update differs in that its callback always claims a change, and that turns into the
        // error of the refused write.
        const auto update = update_catalog(dirs, [&](AccountCatalog& read) {
            return register_account(read, dirs, dirs.data / "profile", "@a:h", "");
        });
        ASSERT_TRUE(update);
        EXPECT_TRUE(update->catalog.damaged);
        EXPECT_FALSE(update->written);

        const auto forced = update_catalog(dirs, [](AccountCatalog&) { return true; });
        ASSERT_FALSE(forced);
        EXPECT_EQ(forced.error(), "damaged catalog is not overwritten");

        if (std::filesystem::is_regular_file(file()))
            EXPECT_EQ(read_text(file()), before);
        else
            EXPECT_FALSE(std::filesystem::is_regular_file(file()));
    }
}

TEST_F(CatalogFileTest, AFailedWriteReportsTheErrorAndLeavesNothingBehind) {
    std::filesystem::create_directories(temp / "config");
    write_text(dirs.config, "a file where the directory belongs");
    const auto written = write_account_catalog(AccountCatalog{}, dirs);
    ASSERT_FALSE(written);
    // The expected text is the system's own message for ENOTDIR, so the check follows the
    // platform's wording.
    EXPECT_EQ(written.error(), std::generic_category().message(ENOTDIR));
    EXPECT_FALSE(update_catalog(dirs, [](AccountCatalog&) { return true; }));
}

TEST_F(CatalogFileTest, AnUpdateWritesOnlyWhatChanged) {
    // The callback's return value decides whether the file is written. With false, accounts.json
    // is not even created.
    const auto unchanged = update_catalog(dirs, [](AccountCatalog&) { return false; });
    ASSERT_TRUE(unchanged);
    EXPECT_FALSE(unchanged->written);
    EXPECT_FALSE(std::filesystem::exists(file()));

    const auto registered = update_catalog(dirs, [&](AccountCatalog& catalog) {
        return register_account(catalog, dirs, dirs.data / "profile", "@a:h", "A");
    });
    ASSERT_TRUE(registered);
    EXPECT_TRUE(registered->written);
    ASSERT_EQ(registered->catalog.accounts.size(), 1u);
    // The returned catalog is the one now on disk, so a caller need not read the file again. The
    // lock file, by contrast, stays in the directory after the update.
    EXPECT_EQ(read_text(file()), account_catalog_json(registered->catalog));
    EXPECT_EQ(mode_of(dirs.config / "accounts.json.lock"), 0600u);
    EXPECT_EQ(names_in(dirs.config),
              (std::vector<std::string>{"accounts.json", "accounts.json.lock"}));
}

// Each writer registers its own users one update at a time; without the lock, two writers
// reading the same catalog would both take the same next ID and one entry would be lost.
void expect_every_user_registered(const ProfileDirs& dirs, const std::set<std::string>& users) {
    // The order of the entries is left open, since it depends on how the writers interleaved; sets
    // compare the users and IDs without it.
    const auto catalog = read_account_catalog(dirs);
    ASSERT_FALSE(catalog.damaged);
    std::set<std::string> found;
    std::set<domain::AccountId> ids;
    for (const auto& entry : catalog.accounts) {
        found.insert(entry.user_id.value_or(""));
        ids.insert(entry.id);
        EXPECT_EQ(entry.dir, "accounts/" + std::to_string(entry.id));
    }
    EXPECT_EQ(found, users);
    // A user registered twice would vanish in the set of names but add an ID, so the sizes would
    // differ. With 80 users there must be 80 IDs, and next_id must be 81.
    EXPECT_EQ(ids.size(), users.size());
    EXPECT_EQ(catalog.next_id, users.size() + 1);
}

// Two processes make 80 updates in all. The thread test gives each of its four writers a quarter
// of this, 10 each, so 40 in all.
constexpr int updates_per_writer = 40;

std::string user_name(int writer, int i) {
    return "@w" + std::to_string(writer) + "u" + std::to_string(i) + ":h";
}

TEST_F(CatalogFileTest, TwoProcessesRegisteringAtOnceLoseNothing) {
    std::vector<pid_t> children;
    for (int writer = 0; writer < 2; ++writer) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit, which runs no destructors, so its copy of the fixture
        // does not remove the temporary directory the others still use. Failed updates travel back
        // as the exit status, because a check failing in the child would not reach the parent's
        // results.
        if (pid == 0) {
            int failures = 0;
            for (int i = 0; i < updates_per_writer; ++i) {
                const auto update = update_catalog(dirs, [&](AccountCatalog& catalog) {
                    return register_next(catalog, dirs, user_name(writer, i));
                });
                failures += (!update || !update->written) ? 1 : 0;
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    // Every child has to end before the catalog is read, or the final count could miss updates
    // still to come.
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a child's update failed";
    }
    std::set<std::string> users;
    for (int writer = 0; writer < 2; ++writer)
        for (int i = 0; i < updates_per_writer; ++i)
            users.insert(user_name(writer, i));
    expect_every_user_registered(dirs, users);
    EXPECT_EQ(names_in(dirs.config),
              (std::vector<std::string>{"accounts.json", "accounts.json.lock"}));
}

// Threads need their own test, since some file locks belong to the process as a whole and would
// keep out another process but not another thread.
TEST_F(CatalogFileTest, ThreadsRegisteringAtOnceLoseNothing) {
    constexpr int writers = 4;
    std::vector<std::thread> threads;
    std::atomic<int> failures = 0;
    // The writer's number is captured by value because the loop variable moves on while the
    // threads run; the counter is shared by reference and therefore atomic.
    for (int writer = 0; writer < writers; ++writer)
        threads.emplace_back([&, writer] {
            for (int i = 0; i < updates_per_writer / 4; ++i) {
                const auto update = update_catalog(dirs, [&](AccountCatalog& catalog) {
                    return register_next(catalog, dirs, user_name(writer, i));
                });
                if (!update || !update->written)
                    ++failures;
            }
        });
    // Joining first makes the failure count final and the file complete before either is checked.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);
    std::set<std::string> users;
    for (int writer = 0; writer < writers; ++writer)
        for (int i = 0; i < updates_per_writer / 4; ++i)
            users.insert(user_name(writer, i));
    expect_every_user_registered(dirs, users);
}

} // namespace
} // namespace pomeli
