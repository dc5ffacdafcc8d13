// The catalog's rules and its JSON form.
#include "dezazo-rurodir/src/app/account_catalog.hpp"

#include <nlohmann/json.hpp>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <system_error>

namespace pomeli {
namespace {

using nlohmann::json;

// Both names end up in the stored `dir` of entries, as "profile" or "accounts/7", so changing one
// here would not move entries already written.
constexpr std::string_view default_profile_dir = "profile";
constexpr std::string_view accounts_dir = "accounts";

// The components of a path as text: the root as "/", a leading "." of a relative path kept,
// every other "." and every empty component dropped.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    if (!path.empty() && path.front() == '/') {
        parts.emplace_back("/");
        start = 1;
    }
    // True only for the first component of a relative path: "./a" yields "." and "a", while
    // "a/./b" yields "a" and "b".
    bool leading = start == 0;
    while (start < path.size()) {
        // At the last component find() returns npos; clamping it to the size makes `start` pass
        // the end and stops the loop. "/a//b/" yields "/", "a" and "b".
        const auto end = std::min(path.find('/', start), path.size());
        const auto part = path.substr(start, end - start);
        if (!part.empty() && (part != "." || leading))
            parts.push_back(part);
        leading = false;
        start = end + 1;
    }
    return parts;
}

// A non-negative integer that fits in 64 bits; a fraction, a string or a bool is not one.
std::optional<std::uint64_t> json_u64(const json& value) {
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    // Parsed text holds 5 as unsigned and -0 as signed, so both kinds are needed; -1 fails the
    // sign check.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

// A missing key, a null and a value of another type all read as no text, so a bad label or user ID
// does not damage the catalog, while a bad `id` or `dir` does.
std::optional<std::string> json_text(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::optional<AccountEntry> parse_entry(const json& element, std::uint64_t next_id) {
    if (!element.is_object())
        return std::nullopt;
    const auto id_it = element.find("id");
    const auto dir_it = element.find("dir");
    if (id_it == element.end() || dir_it == element.end() || !dir_it->is_string())
        return std::nullopt;
    const auto id = json_u64(*id_it);
    // With `next_id` 3 the IDs 0 to 2 pass and 3 is refused, since it would be handed out again to
    // the next new account.
    if (!id || *id >= next_id)
        return std::nullopt;
    auto dir = dir_it->get<std::string>();
    if (!is_plain_relative_path(dir))
        return std::nullopt;
    return AccountEntry{.label = json_text(element, "label").value_or(std::string()),
                        .dir = std::move(dir),
                        .user_id = json_text(element, "user_id"),
                        .homeserver = json_text(element, "homeserver"),
                        .id = *id};
}

std::optional<AccountCatalog> parse_catalog(std::string_view text) {
    // The last argument turns exceptions off: malformed text comes back as a discarded value,
    // tested next.
    const json root = json::parse(text, nullptr, false);
    if (root.is_discarded() || !root.is_object())
        return std::nullopt;
    const auto version = root.find("version");
    // An empty optional also differs from 1, so the string "1", the fraction 1.0 and the number 2
    // are all refused here.
    if (version == root.end() || json_u64(*version) != 1u)
        return std::nullopt;
    const auto next = root.find("next_id");
    const auto accounts = root.find("accounts");
    if (next == root.end() || accounts == root.end() || !accounts->is_array())
        return std::nullopt;
    const auto next_id = json_u64(*next);
    if (!next_id)
        return std::nullopt;
    AccountCatalog catalog{.accounts = {}, .next_id = *next_id, .damaged = false};
    for (const auto& element : *accounts) {
        auto entry = parse_entry(element, *next_id);
        if (!entry)
            return std::nullopt;
        // IDs must be unique because lookups stop at the first match, and account removal erases
        // every entry carrying the ID.
        for (const auto& earlier : catalog.accounts)
            if (earlier.id == entry->id)
                return std::nullopt;
        catalog.accounts.push_back(std::move(*entry));
    }
    return catalog;
}

// An absent text is written as null, which json_text reads back as absent, so the difference from
// an empty string survives a round trip.
json optional_text(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

// Every ID stays below `next_id`, so once it holds the largest value no account can be added.
std::optional<domain::AccountId> take_next_id(AccountCatalog& catalog) {
    // Counting on from the largest value would wrap to 0 and break the rule that `next_id` is
    // above every ID.
    if (catalog.next_id == std::numeric_limits<std::uint64_t>::max())
        return std::nullopt;
    return catalog.next_id++;
}

// A directory that can be listed and yields at least one entry; an entry that cannot be read
// still counts, a directory that cannot be listed does not.
bool holds_anything(const std::filesystem::path& dir) {
    const std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(dir.c_str()), ::closedir);
    if (!stream)
        return false;
    for (;;) {
        // readdir returns null both at the end and on an error; only an errno cleared beforehand
        // tells the two apart.
        errno = 0;
        const dirent* entry = ::readdir(stream.get());
        if (entry == nullptr)
            return errno != 0;
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..")
            return true;
    }
}

// Resolves links on disk, so the path has to exist; a missing or unreachable one gives nothing
// instead of throwing.
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
    std::error_code error;
    auto canonical = std::filesystem::canonical(path, error);
    if (error)
        return std::nullopt;
    return canonical;
}

} // namespace

// Apart from the flag this equals a brand-new catalog, so code that changes a catalog must test
// `damaged` and not just emptiness.
AccountCatalog damaged_account_catalog() {
    return AccountCatalog{.accounts = {}, .next_id = 1, .damaged = true};
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    // Purely textual: "a/b/" equals "a//b", but "a/../b" does not equal "b", and "./a" does not
    // equal "a".
    return a.native() == b.native() || components(a.native()) == components(b.native());
}

bool is_plain_relative_path(std::string_view text) {
    if (text.empty())
        return false;
    const auto parts = components(text);
    if (parts.empty())
        return false;
    // components() has already dropped inner "." parts, so "a/./b" passes while "./a", "/a" and
    // "a/../b" fail.
    for (const auto part : parts)
        if (part == "/" || part == "." || part == "..")
            return false;
    return true;
}

AccountCatalog parse_account_catalog(std::string_view text) {
    auto catalog = parse_catalog(text);
    return catalog ? std::move(*catalog) : damaged_account_catalog();
}

// The ordered JSON type keeps the keys in the order they are set here. `damaged` has no key, so a
// damaged catalog would be written as a valid empty one and must not get this far.
std::string account_catalog_json(const AccountCatalog& catalog) {
    nlohmann::ordered_json accounts = nlohmann::ordered_json::array();
    for (const auto& entry : catalog.accounts) {
        nlohmann::ordered_json element;
        element["id"] = entry.id;
        element["user_id"] = optional_text(entry.user_id);
        element["homeserver"] = optional_text(entry.homeserver);
        element["label"] = entry.label;
        element["dir"] = entry.dir;
        accounts.push_back(std::move(element));
    }
    nlohmann::ordered_json root;
    root["version"] = 1;
    root["next_id"] = catalog.next_id;
    root["accounts"] = std::move(accounts);
    // A label that is not valid UTF-8 (a display name cut in the middle of a character) is
    // written with U+FFFD rather than failing the whole file.
    return root.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool register_account(AccountCatalog& catalog, const ProfileDirs& dirs,
                      const std::filesystem::path& profile_dir, std::string_view user_id,
                      std::string_view label) {
    if (catalog.damaged)
        return false;
    for (auto& entry : catalog.accounts) {
        if (!same_path(dirs.data / entry.dir, profile_dir))
            continue;
        // An entry without a user ID counts as different, so this is where an adopted default
        // profile gets its user ID.
        const bool changed = entry.user_id != user_id || entry.label != label;
        entry.user_id = std::string(user_id);
        entry.label = std::string(label);
        return changed;
    }
    const bool is_default = same_path(profile_dir, dirs.data / default_profile_dir);
    // Must run before take_next_id, which moves `next_id` on. With `next_id` 4 only "accounts/4"
    // is accepted, and the new entry then gets ID 4 and that same directory.
    if (!is_default && !same_path(profile_dir, next_account_dir(catalog, dirs)))
        return false;
    // Checked before an ID is taken, so a refusal leaves the catalog unchanged.
    for (const auto& entry : catalog.accounts)
        if (entry.user_id == user_id)
            return false;
    const auto id = take_next_id(catalog);
    if (!id)
        return false;
    catalog.accounts.push_back(
        AccountEntry{.label = std::string(label),
                     .dir = is_default ? std::string(default_profile_dir)
                                       : std::string(accounts_dir) + "/" + std::to_string(*id),
                     .user_id = std::string(user_id),
                     .homeserver = std::nullopt,
                     .id = *id});
    return true;
}

bool adopt_default_profile(AccountCatalog& catalog, const ProfileDirs& dirs) {
    // A damaged catalog is empty too, hence the separate flag test. The disk is looked at last,
    // only when an entry could be added.
    if (catalog.damaged || !catalog.accounts.empty() ||
        !holds_anything(dirs.data / default_profile_dir))
        return false;
    const auto id = take_next_id(catalog);
    if (!id)
        return false;
    // The user ID is still unknown; bootstrap_accounts skips such an entry until register_account
    // fills it in.
    catalog.accounts.push_back(AccountEntry{.label = {},
                                            .dir = std::string(default_profile_dir),
                                            .user_id = std::nullopt,
                                            .homeserver = std::nullopt,
                                            .id = *id});
    return true;
}

std::optional<domain::AccountId> find_account_by_dir(const AccountCatalog& catalog,
                                                     const ProfileDirs& dirs,
                                                     const std::filesystem::path& profile_dir) {
    // Resolved once for all entries; if it fails, only the textual comparison is left.
    const auto canonical = canonical_path(profile_dir);
    for (const auto& entry : catalog.accounts) {
        const auto dir = dirs.data / entry.dir;
        if (same_path(dir, profile_dir))
            return entry.id;
        if (!canonical)
            continue;
        // An entry whose own directory cannot be resolved is passed over, not treated as an error.
        if (const auto entry_canonical = canonical_path(dir);
            entry_canonical && same_path(*entry_canonical, *canonical))
            return entry.id;
    }
    return std::nullopt;
}

// Only looks at `next_id` without using it up, so the answer stays the same until an entry takes
// that ID.
std::filesystem::path next_account_dir(const AccountCatalog& catalog, const ProfileDirs& dirs) {
    return dirs.data / accounts_dir / std::to_string(catalog.next_id);
}

std::optional<std::filesystem::path>
account_cache_dir(const AccountCatalog& catalog, const ProfileDirs& dirs, domain::AccountId id) {
    // The directory comes from the ID, not from the entry's `dir`: a default profile with ID 1
    // caches under "accounts/1". An unknown ID gives nothing, which makes remove_account_files
    // stop before deleting.
    for (const auto& entry : catalog.accounts)
        if (entry.id == id)
            return dirs.cache / accounts_dir / std::to_string(id);
    return std::nullopt;
}

} // namespace pomeli
