// Wiping sign-in requests and reading sign-in event kinds.
#include "zidaru-zozado/src/channel/signin_messages.hpp"

namespace pomeli::engine {

void wipe_signin_request(SignInRequest& request) noexcept {
    // Members are matched by name at compile time: SignInWithPassphrase clears two buffers,
    // UnlockWithKeyring none. A secret under another name needs its own branch.
    std::visit(
        [](auto& r) {
            if constexpr (requires { r.password; })
                r.password.clear();
            if constexpr (requires { r.passphrase; })
                r.passphrase.clear();
            if constexpr (requires { r.recovery_key; })
                r.recovery_key.clear();
        },
        request);
}

std::uint8_t signin_event_kind(const SignInEvent& event) {
    // Follows the order of alternatives in SignInEvent, so reordering them changes the byte.
    return static_cast<std::uint8_t>(event.index());
}

} // namespace pomeli::engine
