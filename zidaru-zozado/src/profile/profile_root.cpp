// Opening and locking a profile root, tidying what a dead process left half done (an update of
// `active-account`, a sign-in cut short), and writing the root's marker files.
#include "zidaru-zozado/src/profile/profile_root.hpp"

#include "zidaru-zozado/src/profile/account_store.hpp"
#include "zidaru-zozado/src/profile/keyring.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

namespace pomeli::engine {

std::filesystem::path account_dir_path(const std::filesystem::path& root, std::uint64_t number) {
    return root / ("account-" + std::to_string(number));
}

std::optional<std::uint64_t> parse_account_number(std::string_view text) {
    std::uint64_t number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    if (number < 1 || number > max_account_number)
        return std::nullopt;
    // Writing it back must give the same bytes: no sign, no leading zero, no line end.
    if (std::to_string(number) != text)
        return std::nullopt;
    return number;
}

StoreResult no_sealed_sessions(const std::filesystem::path& root) {
    for (std::uint64_t number = 1; number <= max_account_number; ++number) {
        auto info = lstat_path(account_dir_path(root, number) / "session.sealed");
        if (info || info.error() != ENOENT)
            return std::unexpected(StoreFailure::bad_state);
    }
    return {};
}

namespace {

StoreResult check_lock_file(const std::filesystem::path& path) {
    auto info = lstat_path(path);
    if (!info)
        return info.error() == ENOENT ? StoreResult{} : std::unexpected(StoreFailure::bad_state);
    if (!has_mode(*info, S_IFREG, 0600) || info->st_nlink != 1 || info->st_size != 0)
        return std::unexpected(StoreFailure::bad_state);
    return {};
}

// The bytes of a small marker file whose checks were made by the caller; empty on failure.
std::string read_marker(const std::filesystem::path& path, std::size_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd)
        return {};
    std::string content(limit + 1, '\0');
    ssize_t got = 0;
    do {
        got = ::read(fd.get(), content.data(), content.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0 || static_cast<std::size_t>(got) > limit)
        return {};
    content.resize(static_cast<std::size_t>(got));
    return content;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// `active-account` is written under `active-account.pending`, linked into place, and the pending
// name removed. A process that died on the way leaves the pending name behind, and refusing the
// root for that would keep the account out for good. We hold the root's lock, so no writer is
// alive: a pending name beside `active-account` is only a leftover and goes; a pending file
// without `active-account` is finished when it holds a complete number whose account has its
// sealed session (that is the moment it was written), and goes otherwise. Anything that is not a
// regular file under that name was not left by us and is refused.
StoreResult settle_pending_active_account(const std::filesystem::path& root) {
    const auto pending = root / active_account_pending_name;
    const auto active = root / active_account_name;
    auto pending_info = lstat_path(pending);
    if (!pending_info)
        return pending_info.error() == ENOENT ? StoreResult{}
                                              : std::unexpected(StoreFailure::bad_state);
    if (!S_ISREG(pending_info->st_mode))
        return std::unexpected(StoreFailure::bad_state);

    auto active_info = lstat_path(active);
    if (!active_info && active_info.error() != ENOENT)
        return std::unexpected(StoreFailure::bad_state);
    if (active_info && !S_ISREG(active_info->st_mode))
        return std::unexpected(StoreFailure::bad_state);

    if (!active_info) {
        auto text = read_private_file(pending, 3);
        auto number = text ? parse_account_number(*text) : std::nullopt;
        auto sealed = number ? lstat_path(account_dir_path(root, *number) / "session.sealed")
                             : std::unexpected(ENOENT);
        if (sealed && S_ISREG(sealed->st_mode)) {
            if (::link(pending.c_str(), active.c_str()) != 0)
                return std::unexpected(StoreFailure::bad_state);
        } else if (!no_sealed_sessions(root)) {
            // Dropping the pending name would not make this root usable: leave it as it is.
            return std::unexpected(StoreFailure::bad_state);
        }
    } else if (same_file(*pending_info, *active_info)) {
        // Died between the link and the removal: the file is complete, only its second name is
        // left. It is checked as the private file it becomes once that name is gone.
        if (!has_mode(*active_info, S_IFREG, 0600) || active_info->st_nlink != 2 ||
            active_info->st_size > 3 || !parse_account_number(read_marker(active, 3)))
            return std::unexpected(StoreFailure::bad_state);
    } else {
        // A pending file that never got linked: `active-account` is never replaced, so it could
        // not have taken effect. Removed only when the active account itself is sound.
        auto text = read_private_file(active, 3);
        if (!text || !parse_account_number(*text) || pending_info->st_nlink != 1)
            return std::unexpected(StoreFailure::bad_state);
    }
    if (::unlink(pending.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(StoreFailure::bad_state);
    if (!flush_dir(root))
        return std::unexpected(StoreFailure::bad_state);
    return {};
}

KeyringDeadline profile_keyring_deadline() {
    return std::chrono::steady_clock::now() + profile_keyring_timeout;
}

bool holds_sealed_session(const std::filesystem::path& account_dir) {
    auto sealed = lstat_path(account_dir / sealed_session_name);
    return sealed || sealed.error() != ENOENT;
}

// An account set aside keeps what the user may still want from it: it is no half-made one.
bool set_aside_account(const std::filesystem::path& account_dir) {
    auto aside = lstat_path(account_dir / set_aside_session_name);
    return aside || aside.error() != ENOENT;
}

// A sign-in stopped while suspended leaves its account directory without a sealed session, and
// nothing else would ever remove it: such directories would pile up toward the 128 names. One
// that somebody holds locked is in use (a keyring job that outlived its wait) and stays. Its
// keyring items go first, by path, so that no key is left behind for a directory that is gone.
void remove_half_made_accounts(const std::filesystem::path& root,
                               std::optional<std::uint64_t> active) {
    for (std::uint64_t number = 1; number <= max_account_number; ++number) {
        if (number == active)
            continue;
        const auto dir = account_dir_path(root, number);
        auto info = lstat_path(dir);
        if (!info || !S_ISDIR(info->st_mode) || holds_sealed_session(dir) || set_aside_account(dir))
            continue;
        auto lock = lock_account_dir(dir);
        if (!lock)
            continue;
        (void)delete_keyring_items(dir, profile_keyring_deadline());
        std::error_code ignored;
        for (const auto& path : {dir, avatar_dir_path(dir), video_dir_path(dir)})
            std::filesystem::remove_all(path, ignored);
    }
}

// The number of the root's only account with a sealed session; none when there is none or more
// than one, since then no single account can be the one the sign-in meant.
std::optional<std::uint64_t> lone_sealed_account(const std::filesystem::path& root) {
    std::optional<std::uint64_t> sealed;
    for (std::uint64_t number = 1; number <= max_account_number; ++number) {
        if (!holds_sealed_session(account_dir_path(root, number)))
            continue;
        if (sealed)
            return std::nullopt;
        sealed = number;
    }
    return sealed;
}

// A crash between sealing a new account's session and writing the markers leaves a sealed
// account that no marker names. When it is the root's only sealed account and nothing else is
// half written, it is what the sign-in would have made active: finish that. Its protection
// comes from the keyring: an item filed for its directory means keyring protection. A keyring
// that cannot answer now leaves the root as it is, refused, for the next open to try again.
StoreResult adopt_lone_sealed_account(const std::filesystem::path& root) {
    auto active = lstat_path(root / active_account_name);
    if (active || active.error() != ENOENT)
        return {};
    const auto sealed = lone_sealed_account(root);
    if (!sealed)
        return {};
    auto marker = lstat_path(root / protection_mode_name);
    if (!marker && marker.error() != ENOENT)
        return {};
    if (!marker) {
        auto item = keyring_lookup(keyring_application, account_dir_path(root, *sealed),
                                   profile_keyring_deadline());
        if (!item &&
            (item.error() == KeyringFailure::unusable || item.error() == KeyringFailure::locked))
            return {};
        // Several items or a malformed one still say the account was signed in with the keyring.
        if (item || item.error() == KeyringFailure::ambiguous) {
            if (auto written = write_protection_marker(root); !written)
                return written;
        }
    }
    return write_active_account(root, *sealed);
}

// A marker file as we make it (private, regular, one link) whose bytes are not what we write: a
// disk or a hand damaged it. Modes, links and types that are not ours stay refusals.
bool damaged_marker(const std::filesystem::path& path, std::uint64_t limit,
                    const std::function<bool(std::string_view)>& valid) {
    auto info = lstat_path(path);
    if (!info || !has_mode(*info, S_IFREG, 0600) || info->st_nlink != 1)
        return false;
    if (static_cast<std::uint64_t>(info->st_size) > limit)
        return true;
    auto text = read_private_file(path, limit);
    return text && !valid(*text);
}

// Renames a file to the first free "<name><suffix>", "<name><suffix>-2", ...; nothing is
// overwritten. A missing file is nothing to move.
StoreResult set_aside(const std::filesystem::path& root, std::string_view name,
                      std::string_view suffix = ".damaged") {
    const std::string file(name);
    for (int n = 1; n <= 100; ++n) {
        const std::string aside =
            file + std::string(suffix) + (n == 1 ? "" : "-" + std::to_string(n));
        if (::renameat2(AT_FDCWD, (root / file).c_str(), AT_FDCWD, (root / aside).c_str(),
                        RENAME_NOREPLACE) == 0)
            return {};
        if (errno == ENOENT)
            return {};
        if (errno != EEXIST)
            break;
    }
    return std::unexpected(StoreFailure::bad_state);
}

// A damaged marker would keep the profile out for good, though a root with a single sealed
// account says what the markers held: that account, protected the way the keyring's items say.
// The damaged files are set aside and written again by the adoption below, as after a crash.
// With several sealed accounts, or a keyring that cannot answer now, nothing moves and the root
// stays refused.
StoreResult set_aside_damaged_markers(const std::filesystem::path& root) {
    const bool active_damaged = damaged_marker(root / active_account_name, 3, [](auto text) {
        return parse_account_number(text).has_value();
    });
    const bool mode_damaged =
        damaged_marker(root / protection_mode_name, keyring_protection_marker.size(),
                       [](auto text) { return text == keyring_protection_marker; });
    if (!active_damaged && !mode_damaged)
        return {};
    const auto sealed = lone_sealed_account(root);
    if (!sealed)
        return {};
    if (!active_damaged) {
        // The adoption writes both markers; a sound `active-account` must agree with it.
        auto named = lstat_path(root / active_account_name);
        if (named) {
            auto text = read_private_file(root / active_account_name, 3);
            if (!text || parse_account_number(*text) != sealed)
                return {};
        } else if (named.error() != ENOENT) {
            return {};
        }
    }
    if (mode_damaged) {
        auto item = keyring_lookup(keyring_application, account_dir_path(root, *sealed),
                                   profile_keyring_deadline());
        if (!item &&
            (item.error() == KeyringFailure::unusable || item.error() == KeyringFailure::locked))
            return {};
        if (auto moved = set_aside(root, protection_mode_name); !moved)
            return moved;
    }
    if (auto moved = set_aside(root, active_account_name); !moved)
        return moved;
    if (!flush_dir(root))
        return std::unexpected(StoreFailure::bad_state);
    return {};
}

std::expected<std::optional<std::uint64_t>, StoreFailure>
read_active_account(const std::filesystem::path& root) {
    const auto path = root / active_account_name;
    auto info = lstat_path(path);
    if (!info) {
        if (info.error() != ENOENT)
            return std::unexpected(StoreFailure::bad_state);
        if (auto none = no_sealed_sessions(root); !none)
            return std::unexpected(none.error());
        return std::nullopt;
    }
    auto text = read_private_file(path, 3);
    if (!text)
        return std::unexpected(StoreFailure::bad_state);
    auto number = parse_account_number(*text);
    if (!number)
        return std::unexpected(StoreFailure::bad_state);
    return number;
}

std::expected<ProtectionMode, StoreFailure> read_protection(const std::filesystem::path& root) {
    const auto path = root / protection_mode_name;
    auto info = lstat_path(path);
    if (!info) {
        if (info.error() != ENOENT)
            return std::unexpected(StoreFailure::bad_state);
        return ProtectionMode::Passphrase;
    }
    auto text = read_private_file(path, keyring_protection_marker.size());
    if (!text || *text != keyring_protection_marker)
        return std::unexpected(StoreFailure::bad_state);
    return ProtectionMode::Keyring;
}

} // namespace

std::expected<ProfileRoot, StoreFailure> open_profile_root(std::filesystem::path root) {
    if (!is_absolute_path(root))
        return std::unexpected(StoreFailure::root_unusable);

    auto first = lstat_path(root);
    if (!first) {
        if (first.error() != ENOENT)
            return std::unexpected(StoreFailure::bad_state);
        if (!make_private_dir(root))
            return std::unexpected(StoreFailure::bad_state);
    }
    auto info = lstat_path(root);
    if (!info || !has_mode(*info, S_IFDIR, 0700) || !is_canonical_path(root))
        return std::unexpected(StoreFailure::root_unusable);

    const auto lock_path = root / profile_lock_name;
    if (auto checked = check_lock_file(lock_path); !checked)
        return std::unexpected(checked.error());
    auto lock = open_lock_file(lock_path);
    if (!lock)
        return std::unexpected(StoreFailure::bad_state);
    // The lock belongs to the open file description: a second open in this same process makes a
    // new description and is refused like another process would be.
    if (::flock(lock->get(), LOCK_EX | LOCK_NB) != 0)
        return std::unexpected(StoreFailure::profile_locked);
    // From here on returning drops `lock`, which closes it and so releases the lock.

    if (auto settled = settle_pending_active_account(root); !settled)
        return std::unexpected(settled.error());
    // With an `active-account` that cannot be read nothing is tidied: the root is refused below.
    if (auto named = lstat_path(root / active_account_name); !named && named.error() == ENOENT) {
        remove_half_made_accounts(root, std::nullopt);
    } else if (auto text = read_private_file(root / active_account_name, 3); text) {
        if (auto number = parse_account_number(*text))
            remove_half_made_accounts(root, number);
    }
    if (auto moved = set_aside_damaged_markers(root); !moved)
        return std::unexpected(moved.error());
    if (auto adopted = adopt_lone_sealed_account(root); !adopted)
        return std::unexpected(adopted.error());
    auto active = read_active_account(root);
    if (!active)
        return std::unexpected(active.error());
    auto protection = read_protection(root);
    if (!protection)
        return std::unexpected(protection.error());

    return ProfileRoot{
        .active_account = *active,
        .path = std::move(root),
        .lock = std::move(*lock),
        .protection = *protection,
    };
}

namespace {

// Creates `name` in `root` exclusively with 0600, writes `content` completely and flushes it.
StoreResult create_flushed_file(const std::filesystem::path& path, std::string_view content) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return std::unexpected(StoreFailure::bad_state);
    const auto bytes =
        std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    // Exactly 0600 whatever the umask, or the next open would refuse the file.
    if (::fchmod(fd.get(), 0600) != 0 || !write_all(fd.get(), bytes) || !flush_fd(fd.get()))
        return std::unexpected(StoreFailure::bad_state);
    return {};
}

} // namespace

StoreResult write_protection_marker(const std::filesystem::path& root) {
    return create_flushed_file(root / protection_mode_name, keyring_protection_marker);
}

StoreResult set_account_aside(ProfileRoot& root) {
    if (!root.active_account)
        return std::unexpected(StoreFailure::bad_state);
    const auto dir = account_dir_path(root.path, *root.active_account);
    // The marker goes first: cut off before the session's rename, the root holds a lone sealed
    // account again, which the next open adopts and this same check sets aside once more.
    if (auto moved = set_aside(root.path, active_account_name, set_aside_suffix); !moved)
        return moved;
    if (!flush_dir(root.path))
        return std::unexpected(StoreFailure::bad_state);
    if (::renameat2(AT_FDCWD, (dir / sealed_session_name).c_str(), AT_FDCWD,
                    (dir / set_aside_session_name).c_str(), RENAME_NOREPLACE) != 0 ||
        !flush_dir(dir))
        return std::unexpected(StoreFailure::bad_state);
    root.active_account.reset();
    return {};
}

StoreResult write_active_account(const std::filesystem::path& root, std::uint64_t number) {
    const auto pending = root / active_account_pending_name;
    const auto active = root / active_account_name;
    if (auto written = create_flushed_file(pending, std::to_string(number)); !written)
        return written;
    // A link, unlike a rename, never replaces: an `active-account` that appeared meanwhile stays.
    if (::link(pending.c_str(), active.c_str()) != 0)
        return std::unexpected(StoreFailure::bad_state);
    if (::unlink(pending.c_str()) != 0 || !flush_dir(root))
        return std::unexpected(StoreFailure::bad_state);
    return {};
}

} // namespace pomeli::engine
