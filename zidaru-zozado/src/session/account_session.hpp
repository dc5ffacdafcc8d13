// What a successful sign-in or unlock hands to the session: the locked account store, its
// number and the signed-in client; and the (code, detail) pair every failed sign-in step
// reports to the sign-in view.
#pragma once

#include "matrix-domain/src/room_key.hpp"
#include "zidaru-zozado/src/channel/signin_messages.hpp"
#include "zidaru-zozado/src/profile/account_store.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

namespace pomeli::mx {
class Client;
}

namespace pomeli::engine {

struct AccountSession {
    AccountSession() = default;
    AccountSession(AccountStore store, std::uint64_t account_number,
                   std::shared_ptr<mx::Client> client)
        : store(std::move(store)), account_number(account_number), client(std::move(client)) {}
    AccountSession(AccountSession&&) noexcept = default;
    AccountSession& operator=(AccountSession&& other) noexcept;
    // The client goes first: its store connections must be closed before the directory's
    // `.lock` is released, or another process could open the stores beside them.
    ~AccountSession();

    // Shuts the client down (stores closed, session forgotten in memory) and drops this share.
    void release_client();

    AccountStore store;
    std::uint64_t account_number = 0;
    // Empty once signed out.
    std::shared_ptr<mx::Client> client;
    // The local account ID found for the account by its start-up, for a worker started before
    // the account had one (a new sign-in names its user only at the end); none: the start
    // record's.
    std::optional<domain::AccountId> account_id;
};

struct SignInError {
    SignInFailure code = SignInFailure::sign_in_failed;
    std::uint8_t detail = 0;
    friend bool operator==(const SignInError&, const SignInError&) = default;
};

template <class T> using SignInResult = std::expected<T, SignInError>;

inline std::unexpected<SignInError> sign_in_error(SignInFailure code, std::uint8_t detail = 0) {
    return std::unexpected(SignInError{code, detail});
}

} // namespace pomeli::engine
