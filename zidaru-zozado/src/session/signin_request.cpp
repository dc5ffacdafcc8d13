// Sign-in request validation.
#include "zidaru-zozado/src/session/signin_request.hpp"

#include "zidaru-zozado/src/profile/private_files.hpp"
#include "zidaru-zozado/src/profile/sealed_session.hpp"
#include "zidaru-zozado/src/session/discovery.hpp"

#include <utility>

namespace pomeli::engine {
namespace {

// Never leaves this file: it only carries a keyring sign-in past the passphrase rule.
constexpr std::string_view placeholder_passphrase = "keyring-sign-in!";
// The size counts bytes while the rule counts characters; the two agree because the text is plain
// ASCII, 16 of each. A changed minimum stops the build here instead of letting keyring sign-ins
// fail on a passphrase nobody typed.
static_assert(placeholder_passphrase.size() == min_passphrase_chars);

// Having no extra root is fine, but one that is given must parse. The parsed form is dropped, and
// the request carries the original bytes on.
bool trust_root_usable(const std::optional<TrustRoot>& trust_root) {
    return !trust_root || parse_trust_root(*trust_root).has_value();
}

} // namespace

std::size_t secret_characters(const mx::SecretBuffer& secret) {
    std::size_t count = 0;
    // The top two bits of a continuation byte are 10. For "é", bytes C3 A9, C3 & C0 is C0 and
    // counts, A9 & C0 is 80 and does not, so two bytes make one character.
    for (const std::uint8_t byte : secret.bytes())
        count += (byte & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

std::optional<mx::UserId> parse_user_id(std::string_view text) {
    return mx::UserId::parse(text);
}

SignInResult<NewAccountRequest>
vault_signin_request(std::filesystem::path profile_root, std::uint64_t account_number,
                     std::string_view homeserver, std::string_view user_id,
                     mx::SecretBuffer password, mx::SecretBuffer passphrase,
                     std::optional<TrustRoot> trust_root) {
    // Returning drops `password` and `passphrase`, and a SecretBuffer wipes itself when dropped.
    if (!is_absolute_path(profile_root))
        return sign_in_error(SignInFailure::profile_path_refused);
    if (secret_characters(passphrase) < min_passphrase_chars)
        return sign_in_error(SignInFailure::secret_missing_or_short);
    if (!trust_root_usable(trust_root))
        return sign_in_error(SignInFailure::trust_root_unusable);
    auto url = check_homeserver_url(homeserver);
    if (!url)
        return sign_in_error(SignInFailure::homeserver_refused);
    // The parsed ID serves only as a check; the request keeps the text as it was given.
    if (!parse_user_id(user_id))
        return sign_in_error(SignInFailure::user_id_refused);
    // Members are moved out only after the last rule has passed, so a refusal above still finds
    // both secrets in the parameters.
    return NewAccountRequest{
        .profile_root = std::move(profile_root),
        .account_number = account_number,
        .homeserver = std::move(*url),
        .user_id = std::string(user_id),
        .password = std::move(password),
        .passphrase = std::move(passphrase),
        .trust_root = std::move(trust_root),
    };
}

SignInResult<NewAccountRequest>
keyring_signin_request(std::filesystem::path profile_root, std::uint64_t account_number,
                       std::string_view homeserver, std::string_view user_id,
                       mx::SecretBuffer password, std::optional<TrustRoot> trust_root) {
    // Going through the passphrase variant keeps one set of rules in one order for both kinds of
    // sign-in.
    auto request = vault_signin_request(
        std::move(profile_root), account_number, homeserver, user_id, std::move(password),
        mx::SecretBuffer::copy_of(placeholder_passphrase), std::move(trust_root));
    // The placeholder must go before the request leaves: an empty passphrase is what marks keyring
    // protection, and a constant left here would pass for the user's own.
    if (request)
        request->passphrase.reset();
    return request;
}

// An unlock takes no homeserver or user ID, so only the path, secret and trust root rules apply,
// in the same order as for a new sign-in.
SignInResult<RestoreRequest> restore_request(std::filesystem::path profile_root,
                                             std::uint64_t account_number, mx::SecretBuffer secret,
                                             std::optional<TrustRoot> trust_root) {
    if (!is_absolute_path(profile_root))
        return sign_in_error(SignInFailure::profile_path_refused);
    if (secret_characters(secret) < min_passphrase_chars)
        return sign_in_error(SignInFailure::secret_missing_or_short);
    if (!trust_root_usable(trust_root))
        return sign_in_error(SignInFailure::trust_root_unusable);
    return RestoreRequest{
        .profile_root = std::move(profile_root),
        .account_number = account_number,
        .secret = std::move(secret),
        .trust_root = std::move(trust_root),
    };
}

} // namespace pomeli::engine
