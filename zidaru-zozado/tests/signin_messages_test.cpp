// Sign-in requests keep their secrets only in wiping buffers, and wiping reaches every one.
#include "zidaru-zozado/src/channel/signin_messages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <type_traits>

namespace pomeli::engine {
namespace {

// Fills four kinds of request with secrets, wipes them and looks into the buffers; a last test
// fixes the event numbers. The asserts keep requests and setup results from being copied, so no
// second copy of a secret can slip past a wipe. The kinds are variant alternatives, which is why
// each check picks out its own.
static_assert(!std::is_copy_constructible_v<SignInRequest>);
static_assert(!std::is_copy_constructible_v<RecoverySetupResult>);

mx::SecretBuffer secret(std::string_view text) {
    return mx::SecretBuffer::copy_of(text);
}

// Emptying alone could leave the old bytes behind the new end, so the whole capacity is checked
// for zeros.
bool wiped(const mx::SecretBuffer& buffer) {
    return buffer.empty() && std::all_of(buffer.data(), buffer.data() + buffer.capacity(),
                                         [](std::uint8_t b) { return b == 0; });
}

TEST(SignInRequestTest, WipingClearsEverySecretOfEveryKind) {
    SignInRequest both = signin_request::SignInWithPassphrase{
        "https://example.org", "@u:example.org", secret("password"), secret("a long passphrase!")};
    wipe_signin_request(both);
    const auto& b = std::get<signin_request::SignInWithPassphrase>(both);
    EXPECT_TRUE(wiped(b.password));
    EXPECT_TRUE(wiped(b.passphrase));
    // The user ID is no secret and survives the wipe.
    EXPECT_EQ(b.user_id, "@u:example.org");

    SignInRequest keyring =
        signin_request::SignInWithKeyring{"https://example.org", "@u:example.org", secret("pw")};
    wipe_signin_request(keyring);
    EXPECT_TRUE(wiped(std::get<signin_request::SignInWithKeyring>(keyring).password));

    SignInRequest unlock = signin_request::UnlockWithPassphrase{secret("a long passphrase!")};
    wipe_signin_request(unlock);
    EXPECT_TRUE(wiped(std::get<signin_request::UnlockWithPassphrase>(unlock).passphrase));

    SignInRequest key = signin_request::RecoveryKey{secret("EsTc 1234 abcd")};
    wipe_signin_request(key);
    EXPECT_TRUE(wiped(std::get<signin_request::RecoveryKey>(key).recovery_key));
}

// Kinds count from 0 in variant order, so moving an alternative or putting one in the middle
// changes the numbers after it.
TEST(SignInEventTest, TheKindByteIsTheVariantOrder) {
    EXPECT_EQ(signin_event_kind(signin_event::Status{}), 0);
    EXPECT_EQ(signin_event_kind(signin_event::SignedIn{}), 1);
    EXPECT_EQ(signin_event_kind(signin_event::RecoveryStage{}), 2);
    EXPECT_EQ(signin_event_kind(signin_event::Failed{}), 3);
}

} // namespace
} // namespace pomeli::engine
