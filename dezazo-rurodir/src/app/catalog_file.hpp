// accounts.json on disk: reading it, replacing it atomically and durably, and the one
// read-modify-write under a lock that every change of the catalog goes through, so that two
// processes of the program (the window and a child adding an account) never lose each other's
// entries.
#pragma once

#include "dezazo-rurodir/src/app/account_catalog.hpp"
#include "dezazo-rurodir/src/app/program_dirs.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pomeli {

// The configuration directory's accounts.json. A missing file is the empty catalog; a file that
// exists but cannot be used (unreadable, not a regular file, not UTF-8, not a valid catalog) is
// the empty, damaged catalog. Never fails otherwise.
AccountCatalog read_account_catalog(const ProfileDirs& dirs);

// Replaces accounts.json with the catalog: the configuration directory is created (0700) when
// missing, the text goes to a temporary file of this writer's own (created exclusively, 0600)
// beside it, is flushed, renamed over accounts.json, and the directory is flushed, so a reader
// sees the old file or the new one and a crash leaves one of them. A damaged catalog is refused
// with "damaged catalog is not overwritten" and nothing on disk changes. The error is the I/O
// error's text; on any failure the temporary file is removed.
// On its own this is last-writer-wins: a change of what was read goes through `update_catalog`.
std::expected<void, std::string> write_account_catalog(const AccountCatalog& catalog,
                                                       const ProfileDirs& dirs);

struct CatalogUpdate {
    AccountCatalog catalog; // as read and changed: what accounts.json now holds when written
    bool written = false;
};

// Reads accounts.json under an exclusive lock on "accounts.json.lock" beside it, applies
// `change` (true: the catalog changed and must be written) and writes it before the lock is
// released. Every process and thread takes the lock on its own open file, so concurrent updates
// are applied one after the other. `change` runs under the lock: slow work (deleting files,
// keyring calls) belongs before or after it. The error is the text of a failed lock or write.
std::expected<CatalogUpdate, std::string>
update_catalog(const ProfileDirs& dirs, const std::function<bool(AccountCatalog&)>& change);

struct SignedInEntry {
    AccountCatalog catalog; // as it now stands on disk
    std::optional<domain::AccountId> id;
};

// Records `user_id` as the signed-in account of the profile directory (`register_account`,
// under the catalog's lock) and finds its entry: by the directory, else by the user ID. The
// window and the sign-in worker of the same profile both call it; whichever comes second finds
// the entry the first made.
std::expected<SignedInEntry, std::string> register_signed_in(const ProfileDirs& dirs,
                                                             const std::filesystem::path& root,
                                                             std::string_view user_id);

// What a sign-in worker on a profile the catalog does not know yet names its account with:
// `register_signed_in` for that profile, giving the entry's ID, or none when it has none.
std::function<std::optional<domain::AccountId>(const std::string& user_id)>
signed_in_registrar(ProfileDirs dirs, std::filesystem::path root);

} // namespace pomeli
