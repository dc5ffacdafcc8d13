// Removing an account with a throwaway keyring and real directories: its keyring items, its own
// files and its cache go, and nothing else does: not the other account, not the user's files in
// its profile directory, not what a link in its place or inside its store points to.

// First: glib names a member `signals`, which Qt's headers make a keyword.
#include "zidaru-zozado/tests/support/keyring_probe.hpp"

#include "dezazo-rurodir/src/app/account_removal.hpp"
#include "dezazo-rurodir/src/app/catalog_file.hpp"
#include "zidaru-zozado/src/profile/keyring.hpp"
#include "zidaru-zozado/src/profile/profile_root.hpp"
#include "zidaru-zozado/tests/support/profile_files.hpp"

#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pomeli {
namespace {

namespace fs = std::filesystem;
using engine::test::KeyringProbe;
using pomeli::testing::snapshot;
using pomeli::testing::write_file;

// Repeats one letter 64 times, so each number gives its own value: 0 gives all "a", 5 gives all
// "f". Numbers above 25 would leave the letters.
std::string key_for(int n) {
    return std::string(64, static_cast<char>('a' + n));
}

AccountEntry entry(AccountId id, std::string dir, std::string user_id) {
    // Designated initializers must follow the order in which the struct declares its members,
    // which is why id comes last here although it is the first parameter.
    return AccountEntry{.label = {},
                        .dir = std::move(dir),
                        .user_id = std::move(user_id),
                        .homeserver = std::nullopt,
                        .id = id};
}

// A profile as the program leaves it: its marker files and one account store, whose keyring
// item is filed under the store's path.
void make_profile(KeyringProbe& probe, const fs::path& root, int key) {
    pomeli::testing::make_dir(root);
    write_file(root / ".profile-lock", "");
    write_file(root / "active-account", "1");
    write_file(root / "protection-mode", "vault-v1");
    pomeli::testing::make_dir(root / "account-1");
    pomeli::testing::make_dir(root / "account-1" / "media");
    write_file(root / "account-1" / "session.sealed", "sealed");
    write_file(root / "account-1" / "media" / "blob", "bytes");
    // The item is filed with the same application and store path that has_key looks up, so the two
    // must change together.
    const auto attributes =
        engine::keyring_attributes(engine::keyring_application, root / "account-1");
    // A failed ASSERT returns from this helper alone; the fixture's constructor would carry on
    // without the keyring item.
    ASSERT_TRUE(attributes);
    probe.add_item(probe.login(), {attributes->begin(), attributes->end()}, key_for(key));
}

// Asks the keyring and not the disk, so the tests can check the key separately from the store's
// files. It finds items filed by store path, not those filed by account id.
bool has_key(const fs::path& store) {
    return engine::keyring_lookup(engine::keyring_application, store).has_value();
}

// Anna's default profile, Bob's profile beside the user's own notes, and Carla's profile
// directory a link to a place outside the data directory.
class AccountRemoval : public ::testing::Test {
  public:
    AccountRemoval() : dirs{temp / "config", temp / "data", temp / "cache"} {
        for (const auto& dir : {temp / "data", temp / "data" / "accounts", temp / "cache",
                                temp / "cache" / "accounts", temp / "outside"})
            pomeli::testing::make_dir(dir);
        make_profile(probe, dirs.data / "profile", 0);
        make_profile(probe, dirs.data / "accounts" / "2", 1);
        write_file(dirs.data / "accounts" / "2" / "notes.txt", "the user's own");
        // A link inside Bob's store leads out; it goes, what it names stays.
        write_file(temp / "outside" / "precious", "keep");
        fs::create_symlink(temp / "outside" / "precious",
                           dirs.data / "accounts" / "2" / "account-1" / "link");
        // Built at its real place, so the keyring item is filed from that path and not from the
        // link accounts/3 made below.
        make_profile(probe, temp / "outside" / "carla", 2);
        fs::create_directory_symlink(temp / "outside" / "carla", dirs.data / "accounts" / "3");
        // One cache folder per account id, each with a file in it, lets a test see both that the
        // removed account's cache went and that the others stayed.
        for (const char* id : {"1", "2", "3"}) {
            pomeli::testing::make_dir(dirs.cache / "accounts" / id);
            write_file(dirs.cache / "accounts" / id / "thumb", "t");
        }
        AccountCatalog catalog;
        catalog.accounts = {entry(1, "profile", "@anna:x"), entry(2, "accounts/2", "@bob:x"),
                            entry(3, "accounts/3", "@carla:x")};
        // One above the highest id in use, as the three entries take 1 to 3.
        catalog.next_id = 4;
        EXPECT_TRUE(write_account_catalog(catalog, dirs));
    }

    // Reads the catalog from disk on each call, so it sees what a removal wrote and not what the
    // fixture once held.
    bool in_catalog(AccountId id) const {
        const auto catalog = read_account_catalog(dirs);
        return std::ranges::any_of(catalog.accounts,
                                   [&](const AccountEntry& e) { return e.id == id; });
    }

    KeyringProbe probe;
    // Must stay declared before dirs: members are initialized in the order of declaration, and
    // dirs takes its paths from temp.
    pomeli::testing::TempDir temp;
    ProfileDirs dirs;
};

TEST_F(AccountRemoval, OnlyTheAccountsOwnFilesKeysAndEntryGo) {
    const auto anna = snapshot(dirs.data / "profile");
    const auto outside = snapshot(temp / "outside");
    // A second item for account 2, filed under its id instead of its store path. has_key cannot
    // see it, so the test looks for it through the probe afterwards.
    const auto bob_id_item = engine::keyring_attributes(engine::keyring_application,
                                                        engine::KeyringAccount{std::uint64_t{2}});
    ASSERT_TRUE(bob_id_item);
    probe.add_item(probe.login(), {bob_id_item->begin(), bob_id_item->end()}, key_for(5));

    // The last field is empty because no worker is running; the thread test below passes worker
    // flags there.
    ASSERT_TRUE(run_account_removal(RemovalRequest{dirs, 2, std::nullopt}));

    // Bob: his keys, his store, his markers and his cache are gone; the user's notes and the
    // directory holding them stay.
    EXPECT_FALSE(has_key(dirs.data / "accounts" / "2" / "account-1"));
    EXPECT_TRUE(probe.find({bob_id_item->begin(), bob_id_item->end()}).empty());
    // Listing what remains, instead of checking names one by one, also catches a leftover nobody
    // thought of. With one expected name, the unspecified order of the iterator does not matter.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dirs.data / "accounts" / "2"))
        left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});
    EXPECT_FALSE(fs::exists(dirs.cache / "accounts" / "2"));
    EXPECT_FALSE(in_catalog(2));
    // Nobody else lost anything.
    EXPECT_EQ(snapshot(dirs.data / "profile"), anna);
    EXPECT_TRUE(has_key(dirs.data / "profile" / "account-1"));
    EXPECT_TRUE(fs::exists(dirs.cache / "accounts" / "1" / "thumb"));
    EXPECT_TRUE(in_catalog(1));
    EXPECT_EQ(snapshot(temp / "outside"), outside) << "the link inside the store was not followed";

    // A profile with nothing of the user's goes whole.
    fs::remove(dirs.data / "accounts" / "2" / "notes.txt");
    // Leaves the directory with a marker file and nothing of the user's. The store, keys and cache
    // went in the first run, so this second removal must also succeed when they are already
    // absent.
    write_file(dirs.data / "accounts" / "2" / "active-account", "1");
    AccountCatalog catalog = read_account_catalog(dirs);
    // The first removal took the entry out, so it has to be put back before account 2 can be
    // removed again.
    catalog.accounts.push_back(entry(2, "accounts/2", "@bob:x"));
    ASSERT_TRUE(write_account_catalog(catalog, dirs));
    ASSERT_TRUE(run_account_removal(RemovalRequest{dirs, 2, std::nullopt}));
    EXPECT_FALSE(fs::exists(dirs.data / "accounts" / "2"));
}

TEST_F(AccountRemoval, AProfileThatIsALinkLosesTheLinkNotItsTarget) {
    const auto outside = snapshot(temp / "outside");
    ASSERT_TRUE(run_account_removal(RemovalRequest{dirs, 3, std::nullopt}));
    // symlink_status looks at the link itself. A plain fs::exists on the path would follow it, and
    // would report a dangling link as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dirs.data / "accounts" / "3")));
    EXPECT_EQ(snapshot(temp / "outside"), outside);
    EXPECT_FALSE(fs::exists(dirs.cache / "accounts" / "3"));
    EXPECT_FALSE(in_catalog(3));
    EXPECT_TRUE(in_catalog(1) && in_catalog(2));
}

TEST_F(AccountRemoval, FailuresLeaveEverythingInPlace) {
    // Each case sets up one obstacle and hands back a function that lifts it. All cases run on the
    // same fixture, so a refused removal must leave account 2 whole for the next one.
    struct Case {
        std::string_view name;
        std::function<std::function<void()>(AccountRemoval&)> arrange; // returns the undo
    };
    const Case cases[] = {
        {"the catalog is damaged",
         [](AccountRemoval& t) {
             write_file(t.dirs.config / "accounts.json", "{not json");
             // The catalog is written anew from scratch, since its old content was overwritten;
             // in_catalog needs it readable after the case.
             return [&t] {
                 AccountCatalog catalog;
                 catalog.accounts = {entry(1, "profile", "@anna:x"),
                                     entry(2, "accounts/2", "@bob:x"),
                                     entry(3, "accounts/3", "@carla:x")};
                 catalog.next_id = 4;
                 EXPECT_TRUE(write_account_catalog(catalog, t.dirs));
             };
         }},
        {"another instance holds the profile",
         [](AccountRemoval& t) {
             auto opened = engine::open_profile_root(t.dirs.data / "accounts" / "2");
             EXPECT_TRUE(opened);
             // std::function needs a copyable callable, so the moved profile root is kept behind a
             // shared_ptr. The returned undo becomes its last owner: calling it does nothing, and
             // destroying it lets the profile go.
             auto held = std::make_shared<std::optional<engine::ProfileRoot>>();
             if (opened)
                 held->emplace(std::move(*opened));
             return std::function<void()>([held] {});
         }},
        {"the keyring is locked",
         [](AccountRemoval& t) {
             // Held the same way as the profile root above: the login keyring stays locked until
             // the undo is destroyed.
             auto locked = std::make_shared<engine::test::LockedLogin>(t.probe);
             return std::function<void()>([locked] {});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The inner block is needed because two of the obstacles end when undo is destroyed at
            // the closing brace, not when it is called. The checks after it must come later, as
            // has_key could not read a locked keyring.
            auto undo = c.arrange(*this);
            EXPECT_FALSE(run_account_removal(RemovalRequest{dirs, 2, std::nullopt}));
            undo();
        }
        EXPECT_TRUE(has_key(dirs.data / "accounts" / "2" / "account-1"));
        EXPECT_TRUE(fs::exists(dirs.data / "accounts" / "2" / "account-1" / "session.sealed"));
        EXPECT_TRUE(fs::exists(dirs.cache / "accounts" / "2" / "thumb"));
        EXPECT_TRUE(in_catalog(2));
    }
}

// Another process that holds an account store's `.lock`, as a running session does for its
// whole life, until the test ends it.
class StoreLockHolder {
  public:
    explicit StoreLockHolder(const fs::path& store) {
        // The child reports through ready whether it got the lock, and the parent ends the child
        // by closing its end of release.
        int ready[2];
        int release[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(release), 0);
        // Built before the fork, so the child makes nothing but system calls. If another thread
        // held the allocator's lock during the fork, allocating memory in the child could hang.
        const auto lock = (store / ".lock").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            // Opened after the fork on purpose: a flock belongs to the open file description, and
            // one opened earlier would be shared with the parent.
            const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            // LOCK_NB makes a lock that is already taken come back as 'n' at once, instead of
            // leaving both processes waiting.
            const char taken = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
            (void)::write(ready[1], &taken, 1);
            // Nothing is ever written to this pipe. The read blocks until the parent closes its
            // end, which works because the child closed its own copy of that end above.
            char ignored = 0;
            (void)::read(release[0], &ignored, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char taken = 0;
        // Blocks until the child has tried the lock, so the store is locked once the constructor
        // returns. If the child dies early, the read returns 0 and the check fails instead of
        // hanging, as the parent's write end is already closed.
        EXPECT_EQ(::read(ready[0], &taken, 1), 1);
        EXPECT_EQ(taken, 'y');
        ::close(ready[0]);
    }
    // A copy would close the same descriptor and wait for the same child a second time.
    StoreLockHolder(const StoreLockHolder&) = delete;
    StoreLockHolder& operator=(const StoreLockHolder&) = delete;
    // The order matters: closing the pipe ends the child's read and lets it exit, while waiting
    // first would never return. After waitpid the child is gone and the kernel has dropped its
    // lock, so a removal that follows finds the store free.
    ~StoreLockHolder() {
        ::close(release_);
        ::waitpid(pid_, nullptr, 0);
    }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
};

// Another window's session holds its account store, not the profile: the removal must see that
// lock and leave everything of a live session alone.
TEST_F(AccountRemoval, AStoreLockedByAnotherProcessIsNeverRemoved) {
    {
        StoreLockHolder session(dirs.data / "accounts" / "2" / "account-1");
        EXPECT_FALSE(run_account_removal(RemovalRequest{dirs, 2, std::nullopt}));
        EXPECT_TRUE(has_key(dirs.data / "accounts" / "2" / "account-1"));
        EXPECT_TRUE(fs::exists(dirs.data / "accounts" / "2" / "account-1" / "session.sealed"));
        EXPECT_TRUE(fs::exists(dirs.cache / "accounts" / "2" / "thumb"));
        EXPECT_TRUE(in_catalog(2));
    }
    // The same request as before now succeeds, which also shows that the refused attempt left
    // nothing half removed.
    EXPECT_TRUE(run_account_removal(RemovalRequest{dirs, 2, std::nullopt}))
        << "the session ended, and its lock with it";
    EXPECT_FALSE(in_catalog(2));
}

// The engine keeps an account's avatars and videos beside its store; they go with it, and what
// merely looks like them, or a link in their place, is handled like any entry of the user's.
TEST_F(AccountRemoval, TheStoresSiblingFoldersGoAndNothingElse) {
    const auto bob = dirs.data / "accounts" / "2";
    pomeli::testing::make_dir(temp / "outside" / "pictures");
    write_file(temp / "outside" / "pictures" / "cat.png", "png");
    struct Entry {
        std::string_view name;
        enum { dir, file, link } kind;
        bool stays;
    };
    // What goes is "account-", a number, then exactly "-avatars" or "-video". The number need not
    // belong to an existing store, as account-7-video shows. An extra letter at the end, a letter
    // or nothing in place of the number, or a prefix before "account" makes the entry stay.
    const Entry entries[] = {
        {"account-1-avatars", Entry::dir, false},   {"account-1-video", Entry::dir, false},
        {"account-7-video", Entry::dir, false},     {"account-1-videos", Entry::dir, true},
        {"account-x-video", Entry::dir, true},      {"account--video", Entry::file, true},
        {"my-account-1-avatars", Entry::dir, true}, {"account-3-avatars", Entry::link, false},
    };
    for (const auto& e : entries) {
        const auto path = bob / e.name;
        switch (e.kind) {
        case Entry::dir:
            pomeli::testing::make_dir(path);
            write_file(path / "inside", "x");
            break;
        case Entry::file:
            write_file(path, "x");
            break;
        case Entry::link:
            // The name matches the pattern, so the link itself must go, while the pictures folder
            // it points to must stay.
            fs::create_directory_symlink(temp / "outside" / "pictures", path);
            break;
        }
    }
    // Taken after the pictures were written, so the comparison at the end covers them too.
    const auto outside = snapshot(temp / "outside");

    ASSERT_TRUE(run_account_removal(RemovalRequest{dirs, 2, std::nullopt}));

    for (const auto& e : entries) {
        SCOPED_TRACE(std::string(e.name));
        // Checks the entry itself without following it, which matters for the link: its target
        // exists either way.
        EXPECT_EQ(fs::exists(fs::symlink_status(bob / e.name)), e.stays);
    }
    EXPECT_EQ(snapshot(temp / "outside"), outside) << "the link was not followed";
    EXPECT_FALSE(in_catalog(2));
}

TEST_F(AccountRemoval, TheThreadWaitsForTheWorkerAndReportsOnce) {
    // The request and this local share their state: sign_out and stop, set by the removal, show up
    // here, and exited, set here, reaches the removal's thread.
    WorkerFlags flags;
    auto pending = start_account_removal(
        RemovalRequest{dirs, 2, flags, std::chrono::milliseconds(60'000)}, true);
    ASSERT_TRUE(pending);
    // Gives the thread time to ask the worker to sign out and stop. As exited is still unset, the
    // removal must be running and the entry still in the catalog.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_TRUE(flags.sign_out.is_set());
    EXPECT_TRUE(flags.stop.is_set());
    EXPECT_EQ(pending->result->state(), RemovalState::running) << "the worker has not exited";
    EXPECT_TRUE(in_catalog(2));
    flags.exited.set();
    std::vector<PendingRemoval> removals{*pending};
    bool last = false;
    // Gives up after about 10 seconds, 400 rounds of 25 ms, so a removal that never finishes fails
    // the test instead of hanging it.
    for (int i = 0; i < 400 && !removals.empty(); ++i) {
        // Takes finished removals out of the list and returns true when one was started as the
        // last account's, as the true passed above says. The |= keeps that answer from whichever
        // round brings it.
        last |= poll_removal_threads(removals);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(removals.empty());
    EXPECT_TRUE(last) << "the last account's removal says so when it finished";
    EXPECT_FALSE(in_catalog(2));
}

} // namespace
} // namespace pomeli
