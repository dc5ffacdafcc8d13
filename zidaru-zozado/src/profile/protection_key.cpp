// Making, reading and copying store protection keys.
#include "zidaru-zozado/src/profile/protection_key.hpp"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace pomeli::engine {
namespace {

// Obtains the text keys that protect account stores and moves them in and out of the keyring.
// KeyringKeySource only forwards to the free functions, so its calls hold no state and the work is
// the same whichever way it is entered. Legacy copying goes through qualifying_pairs, which asks
// legacy_key_only about each account directory; the count and the copy therefore select by the
// same test. Secrets travel in mx::SecretBuffer, and every failure is returned as a value.
constexpr std::size_t key_bytes = 32;
// Keys made here are 64 bytes long, but the same bound is applied to typed keys and to keys stored
// under another application name, so it leaves room for longer ones.
constexpr std::size_t longest_key = 4096;
constexpr std::string_view account_dir_prefix = "account-";

bool read_urandom(std::span<std::uint8_t> out) {
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::size_t filled = 0;
    while (filled < out.size()) {
        const ssize_t got = ::read(fd, out.data() + filled, out.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        // End of file and real errors leave the loop instead of returning, so the descriptor is
        // still closed; the size comparison at the end then reports the short fill as a failure.
        if (got <= 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    return filled == out.size();
}

bool fill_random(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0 && errno == EINTR)
            continue;
        // ENOSYS means the kernel has no getrandom. The fallback fills the whole span from its
        // start, so bytes already gathered here need no accounting.
        if (got < 0 && errno == ENOSYS)
            return read_urandom(out);
        if (got <= 0)
            return false;
        filled += static_cast<std::size_t>(got);
    }
    return true;
}

// With an explicit length, g_utf8_validate also refuses embedded zero bytes, so text that passes
// can be handled as a C string without being cut short.
bool is_utf8(std::string_view text) {
    return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

using DirPair = std::pair<std::filesystem::path, std::filesystem::path>;

// Pairs every "account-*" directory of the current root with the same name under the earlier
// root, in name order, keeping those whose key exists only under the earlier name.
std::vector<DirPair> qualifying_pairs(const std::filesystem::path& earlier_root,
                                      const std::filesystem::path& current_root) {
    std::vector<std::string> names;
    std::error_code error;
    std::filesystem::directory_iterator entries(current_root, error);
    if (error)
        return {};
    for (auto end = std::filesystem::directory_iterator(); entries != end;
         entries.increment(error)) {
        const std::string name = entries->path().filename().native();
        std::error_code kind_error;
        if (is_utf8(name) && name.starts_with(account_dir_prefix) &&
            std::filesystem::is_directory(entries->path(), kind_error))
            names.push_back(name);
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if
    // finished. This check tells the two apart and drops the partial list.
    if (error)
        return {};
    // Directory iteration has no defined order; sorting makes the copying order repeatable. The
    // comparison is by bytes, so "account-10" comes before "account-2".
    std::sort(names.begin(), names.end());
    std::vector<DirPair> pairs;
    for (const auto& name : names) {
        DirPair pair{earlier_root / name, current_root / name};
        if (legacy_key_only(pair.first, pair.second))
            pairs.push_back(std::move(pair));
    }
    return pairs;
}

} // namespace

std::expected<mx::SecretBuffer, KeyringFailure>
KeyringKeySource::create_key(const std::filesystem::path& account_dir,
                             KeyringDeadline deadline) const {
    return create_protection_key(account_dir, deadline);
}

std::expected<mx::SecretBuffer, KeyringFailure>
KeyringKeySource::read_key(const std::filesystem::path& account_dir,
                           KeyringDeadline deadline) const {
    return read_current_protection_key(account_dir, deadline);
}

KeyringResult KeyringKeySource::delete_keys(std::uint64_t account_number,
                                            const std::filesystem::path& account_dir,
                                            KeyringDeadline deadline) const {
    return delete_account_keyring_items(account_number, account_dir, deadline);
}

std::expected<mx::SecretBuffer, KeyringFailure>
create_protection_key(const std::filesystem::path& account_dir, KeyringDeadline deadline) {
    mx::SecretBuffer raw(key_bytes);
    raw.resize(key_bytes);
    if (!fill_random(raw.mutable_bytes()))
        return std::unexpected(KeyringFailure::unusable);
    // Written straight into the key's own buffer, so no digit of it lingers elsewhere.
    constexpr std::string_view digits = "0123456789abcdef";
    mx::SecretBuffer key(2 * key_bytes);
    key.resize(2 * key_bytes);
    std::uint8_t* out = key.data();
    // The high four bits come first: byte 0x3f becomes '3' then 'f'. Two characters per byte fill
    // exactly the 64 bytes reserved above.
    for (const std::uint8_t byte : raw.bytes()) {
        *out++ = static_cast<std::uint8_t>(digits[byte >> 4]);
        *out++ = static_cast<std::uint8_t>(digits[byte & 0x0f]);
    }
    raw.clear();
    // The key is handed out only after the keyring has accepted it, so a caller cannot protect a
    // store with a key that was never saved.
    auto stored = keyring_store(account_dir, key.bytes(), deadline);
    if (!stored)
        return std::unexpected(stored.error());
    return key;
}

std::expected<mx::SecretBuffer, KeyringFailure>
read_current_protection_key(const std::filesystem::path& account_dir, KeyringDeadline deadline) {
    return read_protection_key(keyring_application, account_dir, deadline);
}

std::expected<mx::SecretBuffer, KeyringFailure>
read_protection_key(std::string_view application, const std::filesystem::path& account_dir,
                    KeyringDeadline deadline) {
    auto found = keyring_lookup(application, account_dir, deadline);
    if (!found)
        return std::unexpected(found.error());
    if (found->empty() || found->size() > longest_key || !is_utf8(found->view()))
        return std::unexpected(KeyringFailure::ambiguous);
    return mx::SecretBuffer::copy_of(found->bytes());
}

std::expected<mx::SecretBuffer, KeyringFailure> take_protection_key(mx::SecretBuffer key) {
    if (key.empty() || key.size() > longest_key) {
        key.clear();
        return std::unexpected(KeyringFailure::no_item);
    }
    return key;
}

bool legacy_key_only(const std::filesystem::path& earlier_dir,
                     const std::filesystem::path& current_dir) {
    if (!read_protection_key(legacy_keyring_application, earlier_dir))
        return false;
    auto current = read_protection_key(keyring_application, current_dir);
    // Only no_item proves that the key is absent. A locked keyring or an ambiguous item gives
    // false, so the copy never runs on a guess.
    return !current && current.error() == KeyringFailure::no_item;
}

// Zero also comes back when the current root cannot be listed, since qualifying_pairs then returns
// an empty list.
std::size_t has_legacy_profile_key(const std::filesystem::path& earlier_root,
                                   const std::filesystem::path& current_root) {
    return qualifying_pairs(earlier_root, current_root).size();
}

std::expected<std::size_t, KeyringFailure>
copy_legacy_profile_keys(const std::filesystem::path& earlier_root,
                         const std::filesystem::path& current_root) {
    const auto pairs = qualifying_pairs(earlier_root, current_root);
    for (const auto& [earlier_dir, current_dir] : pairs) {
        // The secret is looked up again here because the pairs hold only paths. Stopping at a
        // failure keeps the copies already made: if the second of three fails, the first stays,
        // and a later run finds its current key present and passes over it.
        auto secret = keyring_lookup(legacy_keyring_application, earlier_dir);
        if (!secret)
            return std::unexpected(secret.error());
        auto stored = keyring_store(current_dir, secret->bytes());
        if (!stored)
            return std::unexpected(stored.error());
    }
    return pairs.size();
}

} // namespace pomeli::engine
