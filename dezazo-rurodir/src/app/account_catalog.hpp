// The account catalog: the accounts the program keeps side by side, each with its local
// account ID, its profile directory under the data directory, its Matrix user ID and label;
// the rules by which a profile directory becomes an account, and the file format of
// accounts.json. Plain functions on values; the file itself is read and written by
// catalog_file.hpp.
#pragma once

#include "dezazo-rurodir/src/app/program_dirs.hpp"
#include "matrix-domain/src/room_key.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli {

struct AccountEntry {
    std::string label; // the display name when registered, possibly empty
    // Relative to the data directory: "profile" for the default profile, else "accounts/ID".
    std::string dir;
    std::optional<std::string> user_id;
    std::optional<std::string> homeserver; // carried through, never set here
    domain::AccountId id = 0;
};

struct AccountCatalog {
    std::vector<AccountEntry> accounts; // in file order; new entries are appended
    std::uint64_t next_id = 1;          // above every entry's id
    // accounts.json existed but could not be used. Such a catalog is empty and refuses every
    // change, so the accounts the file names are never written over.
    bool damaged = false;
};

// The catalog of a damaged accounts.json.
AccountCatalog damaged_account_catalog();

// Same bytes, or the same components: repeated and trailing separators and inner "." do not
// count. Nothing is resolved on disk.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Not empty, not absolute, no leading "." and no ".." anywhere: the rule an entry's `dir`
// meets, so that no catalog entry names a directory outside the data directory.
bool is_plain_relative_path(std::string_view text);

// The catalog a file's text holds; any fault makes the whole catalog damaged.
AccountCatalog parse_account_catalog(std::string_view text);
// The file's text: one compact JSON object, no trailing newline.
std::string account_catalog_json(const AccountCatalog& catalog);

// Records a signed-in account. An existing entry for the directory takes the new user ID and
// label; else the directory must be the default profile or `next_account_dir`, and no other
// entry may have the user ID. True when the catalog changed and should be written.
bool register_account(AccountCatalog& catalog, const ProfileDirs& dirs,
                      const std::filesystem::path& profile_dir, std::string_view user_id,
                      std::string_view label);

// Gives the default profile an entry when the catalog is still empty and the profile
// directory holds anything. True when an entry was added.
bool adopt_default_profile(AccountCatalog& catalog, const ProfileDirs& dirs);

// The first entry whose directory is `profile_dir`, compared as paths and then as canonical
// paths on disk (a profile root given through a link finds its entry).
std::optional<domain::AccountId> find_account_by_dir(const AccountCatalog& catalog,
                                                     const ProfileDirs& dirs,
                                                     const std::filesystem::path& profile_dir);

std::filesystem::path next_account_dir(const AccountCatalog& catalog, const ProfileDirs& dirs);

// The cache directory of the account with that ID (also for the default profile's account).
std::optional<std::filesystem::path>
account_cache_dir(const AccountCatalog& catalog, const ProfileDirs& dirs, domain::AccountId id);

} // namespace pomeli
