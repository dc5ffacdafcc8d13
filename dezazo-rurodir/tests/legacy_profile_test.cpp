// Earlier profile adoption over real directories: the candidate places, when a place counts as
// free, which candidates can be adopted, and the move with its refusals.
#include "dezazo-rurodir/src/app/legacy_profile.hpp"

#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pomeli {
namespace {

namespace fs = std::filesystem;

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so the text is on disk before the next call looks at it. An empty text still creates the
// file. The stream makes no directories and reports nothing here when it can't open, so the parent
// directory has to exist first.
void write_text(const fs::path& path, std::string_view text) {
    std::ofstream(path) << text;
}

TEST(LegacyProfilePlaces, HomeCandidateIsYorvProfile) {
    EXPECT_EQ(legacy_profile_in_home("/home/anna"), fs::path("/home/anna/Yorv/profile"));
}

// The candidate is found by swapping the last name of the data directory for the earlier one and
// adding "profile". Only the exact spelling "Pomeli" gives "Yorv"; other names, "POMELI" included,
// give "yorv". A trailing slash or dot is dropped first, so "/srv/pomeli/." gives
// "/srv/yorv/profile". A path that ends in no usable name gives no candidate.
TEST(LegacyProfilePlaces, DataDirectoryCandidateIsTheEarlierSibling) {
    struct Case {
        std::string_view name;
        fs::path data_dir;
        std::optional<fs::path> want;
    };
    // The byte 0xFF can't occur in UTF-8. That literal is split in two because a hex escape takes
    // in every hex digit that follows, and the "e" of "eli" is one.
    const Case cases[] = {
        {"usual data directory", "/home/anna/.local/share/pomeli",
         fs::path("/home/anna/.local/share/yorv/profile")},
        {"capitalised name", "/srv/Pomeli", fs::path("/srv/Yorv/profile")},
        {"other case is not the capitalised name", "/srv/POMELI", fs::path("/srv/yorv/profile")},
        {"any other name", "/srv/dati", fs::path("/srv/yorv/profile")},
        {"trailing slash", "/srv/pomeli/", fs::path("/srv/yorv/profile")},
        {"trailing dot", "/srv/pomeli/.", fs::path("/srv/yorv/profile")},
        {"directly under the root", "/pomeli", fs::path("/yorv/profile")},
        {"relative single name", "pomeli", fs::path("yorv/profile")},
        {"the root", "/", std::nullopt},
        {"ends in parent", "/srv/pomeli/..", std::nullopt},
        {"current directory", ".", std::nullopt},
        {"name not UTF-8",
         "/srv/pom\xFF"
         "eli",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Paths compare component by component without touching the disk, so none of these
        // directories has to exist. A trailing slash left on the result would make it unequal.
        EXPECT_EQ(legacy_profile_root(c.data_dir), c.want);
    }
}

TEST(ProfilePlaceFree, OnlyNothingOrAnEmptyDirectoryIsFree) {
    struct Case {
        std::string_view name;
        // Receives a path where nothing exists yet, inside a directory that does, and either
        // builds the state under test there or leaves it alone.
        std::function<void(const fs::path&)> make;
        bool want;
    };
    // A link is judged by what it leads to: one to an empty directory is free, one to a directory
    // holding account-1 is not. The dangling link is free because "nowhere" is relative to the
    // directory holding the link, where nothing has that name.
    const Case cases[] = {
        {"nothing there", [](const fs::path&) {}, true},
        {"empty directory", [](const fs::path& p) { fs::create_directory(p); }, true},
        {"directory holding a hidden file",
         [](const fs::path& p) {
             fs::create_directory(p);
             // A hidden file of zero bytes is enough to make the place occupied, so the check must
             // not skip dot names or look at sizes.
             write_text(p / ".lock", "");
         },
         false},
        {"directory holding an empty directory",
         [](const fs::path& p) { fs::create_directories(p / "account-1"); }, false},
        {"regular file", [](const fs::path& p) { write_text(p, "x"); }, false},
        {"link to an empty directory",
         [](const fs::path& p) {
             fs::create_directory(p.parent_path() / "real");
             fs::create_directory_symlink(p.parent_path() / "real", p);
         },
         true},
        {"link to a full directory",
         [](const fs::path& p) {
             fs::create_directories(p.parent_path() / "real/account-1");
             fs::create_directory_symlink(p.parent_path() / "real", p);
         },
         false},
        {"dangling link", [](const fs::path& p) { fs::create_symlink("nowhere", p); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop so that each case starts from an empty directory. The cases
        // reuse the names "profile" and "real", and creating a link where something already stands
        // would throw.
        testing::TempDir dir;
        const auto place = dir / "profile";
        c.make(place);
        EXPECT_EQ(profile_place_free(place), c.want);
    }
}

// Two conditions have to hold together: the candidate is itself a directory, and the "profile"
// entry under the data directory is free by the same rule as above. A data directory that doesn't
// exist yet counts as free.
TEST(CanAdoptLegacyProfile, NeedsARealDirectoryAndAFreePlace) {
    struct Case {
        std::string_view name;
        std::function<void(const fs::path& candidate, const fs::path& data_dir)> make;
        bool want;
    };
    // Makes the candidate directory along with the account directory in it. The cases hold this
    // lambda by reference, so it has to outlive the table.
    const auto earlier_profile = [](const fs::path& candidate) {
        fs::create_directories(candidate / "account-1");
    };
    const Case cases[] = {
        {"directory, data directory not made yet",
         [&](const fs::path& c, const fs::path&) { earlier_profile(c); }, true},
        {"directory, empty profile place",
         [&](const fs::path& c, const fs::path& d) {
             earlier_profile(c);
             fs::create_directories(d / "profile");
         },
         true},
        {"directory, profile place in use",
         [&](const fs::path& c, const fs::path& d) {
             earlier_profile(c);
             fs::create_directories(d / "profile/account-1");
         },
         false},
        {"directory, a file at the profile place",
         [&](const fs::path& c, const fs::path& d) {
             earlier_profile(c);
             // The data directory is made by hand because the loop leaves it missing and
             // write_text would not create it.
             fs::create_directories(d);
             write_text(d / "profile", "");
         },
         false},
        {"missing", [](const fs::path&, const fs::path&) {}, false},
        {"regular file",
         [](const fs::path& c, const fs::path&) {
             fs::create_directories(c.parent_path());
             write_text(c, "");
         },
         false},
        {"link to a directory",
         [&](const fs::path& c, const fs::path&) {
             // The link's target would be adoptable under its own path, so the refusal comes from
             // the link alone. This is stricter than the rule for the profile place, where links
             // are followed.
             earlier_profile(c.parent_path() / "real");
             fs::create_directory_symlink(c.parent_path() / "real", c);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const auto candidate = dir / "home/Yorv/profile";
        // Only the parent is made. The candidate stays absent, which the "missing" case relies on,
        // and the link case needs the parent to hold both the link and its target.
        fs::create_directories(candidate.parent_path());
        const auto data_dir = dir / "home/.local/share/pomeli";
        c.make(candidate, data_dir);
        EXPECT_EQ(can_adopt_legacy_profile(candidate, data_dir), c.want);
    }
}

// Gives each test a filled earlier profile and a data directory with no "profile" entry, which is
// the state in which a move succeeds. The tests then change one thing each.
class MoveLegacyProfile : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(earlier / "account-1");
        write_text(earlier / "account-1/session.sealed", "sealed");
        fs::create_directories(data_dir);
    }

    // Has to stay above the two paths: members are initialised in the order of their declaration,
    // and both paths are built from it.
    testing::TempDir dir;
    const fs::path earlier = dir / "home/Yorv/profile";
    const fs::path data_dir = dir / "home/.local/share/pomeli";
};

TEST_F(MoveLegacyProfile, MovesTheWholeProfileIntoAFreePlace) {
    for (const bool empty_directory_there : {false, true}) {
        SCOPED_TRACE(empty_directory_there ? "empty directory replaced" : "nothing there");
        // The first round finds nothing at the destination and the second an empty directory,
        // which the move must replace instead of nesting the profile inside it.
        if (empty_directory_there)
            fs::create_directory(data_dir / "profile");
        ASSERT_TRUE(move_legacy_profile(earlier, data_dir).has_value());
        EXPECT_FALSE(fs::exists(earlier));
        std::string sealed;
        // If the file didn't arrive, the read leaves the string empty and the comparison below
        // fails, so no separate existence check is needed.
        std::ifstream(data_dir / "profile/account-1/session.sealed") >> sealed;
        EXPECT_EQ(sealed, "sealed");
        // Back where it was, for the second round.
        fs::rename(data_dir / "profile", earlier);
    }
}

TEST_F(MoveLegacyProfile, AnOccupiedPlaceIsRefusedAndNothingMoves) {
    const std::function<void()> occupy[] = {
        [&] { fs::create_directories(data_dir / "profile/account-1"); },
        [&] {
            // The hidden file is the only entry, so this case fails if dot names are left out when
            // deciding whether the place is empty.
            fs::create_directories(data_dir / "profile");
            write_text(data_dir / "profile/.hidden", "");
        },
        [&] { write_text(data_dir / "profile", "file"); },
    };
    for (const auto& make : occupy) {
        // Clears the previous occupant; on the first round there is nothing to remove, which is
        // not an error. Without it the hidden-file case would still contain account-1, and the
        // last case would try to write a file over a directory.
        fs::remove_all(data_dir / "profile");
        make();
        const auto moved = move_legacy_profile(earlier, data_dir);
        ASSERT_FALSE(moved.has_value());
        EXPECT_EQ(moved.error(), LegacyProfileError::profile_already_present);
        EXPECT_EQ(moved.error().message(), "profile already present");
        // The same error also has to match the portable condition, so a caller can test for "file
        // exists" without knowing the profile's own error values.
        EXPECT_EQ(moved.error(), std::errc::file_exists);
        EXPECT_TRUE(fs::exists(earlier / "account-1/session.sealed"));
    }
}

TEST_F(MoveLegacyProfile, ALinkToAProfileIsRefusedAndLeftAsItWas) {
    const auto link = dir / "home/yorv-link";
    fs::create_directory_symlink(earlier, link);
    const auto moved = move_legacy_profile(link, data_dir);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error(), LegacyProfileError::profile_is_symlink);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(earlier / "account-1/session.sealed"));
    // symlink_status looks at the entry itself. A plain exists() follows links and would report a
    // dangling link at the destination as nothing there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(data_dir / "profile")));
}

TEST_F(MoveLegacyProfile, TheRenameErrorComesBackUnchanged) {
    {
        SCOPED_TRACE("earlier profile gone");
        // The parent directory exists and only the last name is missing, so the error concerns the
        // source.
        const auto moved = move_legacy_profile(dir / "home/Yorv/missing", data_dir);
        ASSERT_FALSE(moved.has_value());
        EXPECT_EQ(moved.error(), std::errc::no_such_file_or_directory);
    }
    {
        SCOPED_TRACE("data directory not made");
        // The source is fine here but the destination's parent is missing. The move must not
        // create it, and the error is the same as for a missing source, so the code alone doesn't
        // tell the two apart.
        const auto moved = move_legacy_profile(earlier, dir / "home/nowhere/pomeli");
        ASSERT_FALSE(moved.has_value());
        EXPECT_EQ(moved.error(), std::errc::no_such_file_or_directory);
        EXPECT_TRUE(fs::exists(earlier / "account-1/session.sealed"));
    }
}

} // namespace
} // namespace pomeli
